#include "tests/support/fake_browser.hpp"

#include "vd-core/util/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace vd::test {

namespace {

using Steady = std::chrono::steady_clock;

int millis_until(Steady::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

struct Address {
    int port = 0;
    std::string target;
};

// "http://127.0.0.1:PORT/rest" only.
std::optional<Address> loopback_address(std::string_view url) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) {
        return std::nullopt;
    }
    url.remove_prefix(prefix.size());
    Address address;
    std::size_t digits = 0;
    while (digits < url.size() && url[digits] >= '0' && url[digits] <= '9' && digits < 5) {
        address.port = address.port * 10 + (url[digits] - '0');
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    address.target = std::string(url.substr(digits));
    if (address.target.empty()) {
        address.target = "/";
    }
    return address;
}

std::optional<std::string> location_of(const std::string& answer) {
    const auto head_end = answer.find("\r\n\r\n");
    const std::string head = util::ascii_lower(answer.substr(0, head_end));
    const auto at = head.find("\r\nlocation:");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto value_start = at + 11;
    const auto value_end = answer.find("\r\n", value_start);
    return std::string(util::trim(answer.substr(value_start, value_end - value_start)));
}

}  // namespace

RawConnection::RawConnection(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_error = errno;
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        m_error = errno;
        ::close(fd);
        return;
    }
    m_socket = fd;
}

RawConnection::~RawConnection() {
    if (m_socket >= 0) {
        ::close(m_socket);
    }
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string RawConnection::read_available(std::chrono::milliseconds wait) {
    std::string out;
    pollfd entry{m_socket, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) {
        return out;
    }
    char buffer[4096];
    const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
        out.assign(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

BrowserReply RawConnection::read_to_end(std::chrono::milliseconds limit) {
    BrowserReply reply;
    reply.connected = connected();
    if (!connected()) {
        return reply;
    }
    const auto until = Steady::now() + limit;
    char buffer[4096];
    while (true) {
        const int wait = millis_until(until);
        if (wait == 0) {
            reply.end = StreamEnd::StillOpen;
            return reply;
        }
        pollfd entry{m_socket, POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (got > 0) {
            reply.bytes.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        reply.end = got == 0 ? StreamEnd::Clean : StreamEnd::Reset;
        return reply;
    }
}

BrowserReply raw_exchange(int port, std::string_view request, std::chrono::milliseconds gap) {
    RawConnection connection("127.0.0.1", port);
    if (!connection.connected()) {
        return {};
    }
    if (gap.count() <= 0) {
        connection.send(request);
        return connection.read_to_end();
    }
    std::string early;
    for (const char c : request) {
        if (!connection.send(std::string_view(&c, 1))) {
            break;
        }
        early = connection.read_available(gap);
        if (!early.empty()) {
            break;
        }
    }
    BrowserReply reply = connection.read_to_end();
    reply.bytes.insert(0, early);
    return reply;
}

BrowserReply browser_open(std::string_view url) {
    std::string next(url);
    BrowserReply reply;
    for (int hop = 0; hop < 2; ++hop) {
        const auto address = loopback_address(next);
        if (!address) {
            return reply;
        }
        reply = raw_exchange(address->port, "GET " + address->target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                std::to_string(address->port) +
                                                "\r\nAccept: text/html\r\nConnection: close\r\n\r\n");
        const bool redirect = reply.bytes.starts_with("HTTP/1.1 3") || reply.bytes.starts_with("HTTP/1.0 3");
        const auto location = redirect ? location_of(reply.bytes) : std::nullopt;
        if (!location) {
            return reply;
        }
        next = *location;
    }
    return reply;
}

}  // namespace vd::test
