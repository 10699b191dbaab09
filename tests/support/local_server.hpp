// File: tests/support/local_server.hpp
// Runs a cpp-httplib server on 127.0.0.1 (random port) on its own thread, for the small fake
// peers. The server's routes are set before it starts. Threads: start and stop from one thread.
#pragma once

#include <httplib.h>

#include <thread>

namespace vd::test {

class LocalServer {
public:
    // Binds and serves at once; port() is -1 when binding failed.
    explicit LocalServer(httplib::Server& server);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    [[nodiscard]] int port() const { return m_port; }

private:
    httplib::Server& m_server;
    std::thread m_thread;
    int m_port = -1;
};

}  // namespace vd::test
