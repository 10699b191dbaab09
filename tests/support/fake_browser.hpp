// File: tests/support/fake_browser.hpp
// A raw TCP client that plays the seller's web browser against a loopback listener: it sends
// any bytes (a whole request, a bad line, nothing, a byte at a time), reads to the end, and
// tells a clean end of the stream from a reset. `browser_open` GETs an address and follows
// one redirect to 127.0.0.1, as a browser sent back from the marketplace's connect page.
//
// Threads: a connection belongs to one thread; the free functions may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vd::test {

enum class StreamEnd : std::uint8_t {
    Clean,      // the peer closed after its last byte
    Reset,      // the connection was reset
    StillOpen,  // nothing ended it within the time allowed
};

struct BrowserReply {
    std::string bytes;  // everything read
    StreamEnd end = StreamEnd::StillOpen;
    bool connected = false;
};

class RawConnection {
public:
    RawConnection(const std::string& host, int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    [[nodiscard]] bool connected() const { return m_socket >= 0; }
    [[nodiscard]] int connect_error() const { return m_error; }  // errno of a failed connect
    // False when the peer no longer takes bytes.
    bool send(std::string_view bytes);
    // Whatever arrives within `wait` (empty when nothing does); does not wait for the end.
    [[nodiscard]] std::string read_available(std::chrono::milliseconds wait);
    [[nodiscard]] BrowserReply read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    int m_socket = -1;
    int m_error = 0;
};

// Connects to 127.0.0.1:port, sends `request` (one byte every `gap` when gap is above zero,
// stopping once the peer answers or closes) and reads to the end.
[[nodiscard]] BrowserReply raw_exchange(int port, std::string_view request,
                                        std::chrono::milliseconds gap = std::chrono::milliseconds(0));

// GET of an "http://127.0.0.1:PORT/..." address; a 3xx answer whose Location is again on
// 127.0.0.1 is followed once. Returns the last answer.
[[nodiscard]] BrowserReply browser_open(std::string_view url);

}  // namespace vd::test
