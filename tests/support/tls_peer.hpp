// File: tests/support/tls_peer.hpp
// An HTTPS peer on 127.0.0.1 (random port) with a certificate made at test time for the
// names given, so a client that trusts `ca_file()` and sends those names to this port
// (`connect_to`) talks TLS to it under the real names.
//
// Threads: the handler runs on the server's threads.
#pragma once

#include "tests/support/temp_folder.hpp"

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vd::test {

class LocalServer;

class TlsPeer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    TlsPeer(const std::vector<std::string>& names, Handler handler);
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    [[nodiscard]] int port() const;
    [[nodiscard]] std::string ca_file() const;
    // curl's "NAME:443:127.0.0.1:PORT" for each name.
    [[nodiscard]] std::vector<std::string> connect_to() const;

private:
    TempFolder m_folder{"vd-tls"};
    std::vector<std::string> m_names;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::unique_ptr<LocalServer> m_local;
};

}  // namespace vd::test
