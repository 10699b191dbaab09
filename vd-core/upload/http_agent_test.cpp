#include "vd-core/upload/http_agent.hpp"

#include "tests/support/fake_marketplace.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace vd::upload {
namespace {

using test::RawCaptureListener;
using test::ScopedEnv;

AgentSettings local_settings() {
    AgentSettings settings;
    settings.allow_plain_http = true;
    return settings;
}

BodyReader reader_over(const std::string& bytes, std::size_t& at) {
    return [&bytes, &at](char* buffer, std::size_t size) -> std::optional<std::size_t> {
        const std::size_t n = std::min(size, bytes.size() - at);
        std::copy_n(bytes.data() + at, n, buffer);
        at += n;
        return n;
    };
}

// Answers one request by sending `head` a byte at a time, `gap` apart, then `rest` at once;
// with `hang` it sends nothing after the head and holds the connection until told to stop.
class TricklingServer {
public:
    TricklingServer(std::string head, std::string rest, std::chrono::milliseconds gap, bool hang)
        : m_listener(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener, 1), 0);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::jthread([this, head = std::move(head), rest = std::move(rest), gap,
                                 hang](std::stop_token stop) {
            const int peer = ::accept(m_listener, nullptr, nullptr);
            if (peer < 0) return;
            const int one = 1;
            ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char request[4096];
            (void)::recv(peer, request, sizeof request, 0);
            for (const char byte : head) {
                if (stop.stop_requested() || ::send(peer, &byte, 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(gap);
            }
            if (!hang) {
                (void)::send(peer, rest.data(), rest.size(), MSG_NOSIGNAL);
            }
            // The client ends the exchange: wait until it closes or the test ends.
            while (!stop.stop_requested() && ::recv(peer, request, sizeof request, MSG_DONTWAIT) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ::close(peer);
        });
    }
    ~TricklingServer() {
        m_thread.request_stop();
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/x"; }

private:
    int m_listener;
    int m_port = 0;
    std::jthread m_thread;
};

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

TEST(HttpAgent, StreamsAPutOfAnnouncedLength) {
    ScopedEnv env;
    RawCaptureListener listener;
    const HttpAgent agent(local_settings());
    std::string bytes;
    for (int i = 0; i < 200000; ++i) {
        bytes += static_cast<char>('a' + i % 26);
    }
    std::size_t at = 0;
    auto answer = agent.put(listener.base_url() + "/up", {{"X-K", "v"}, {"Content-Length", std::to_string(bytes.size())}},
                            bytes.size(), reader_over(bytes, at), 1024);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{}");
    ASSERT_EQ(listener.requests().size(), 1u);
    const std::string raw = listener.requests()[0];
    EXPECT_EQ(raw.rfind("PUT /up HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(count_of(raw, "Content-Length:"), 1u);
    EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(raw.find("Expect"), std::string::npos);
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), bytes);
}

TEST(HttpAgent, AReaderThatFailsOrEndsEarlyIsABodySourceFailure) {
    ScopedEnv env;
    RawCaptureListener listener;
    const HttpAgent agent(local_settings());
    const BodyReader failing = [](char*, std::size_t) -> std::optional<std::size_t> { return std::nullopt; };
    auto failed = agent.put(listener.base_url() + "/up", {}, 10, failing, 1024);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HttpFailure::Kind::BodySource);

    const std::string short_body = "abc";
    std::size_t at = 0;
    auto early = agent.put(listener.base_url() + "/up", {}, 10, reader_over(short_body, at), 1024);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, HttpFailure::Kind::BodySource);
}

TEST(HttpAgent, AnAnswerOverTheCapKeepsItsStatus) {
    ScopedEnv env;
    RawCaptureListener listener;
    listener.set_response("HTTP/1.1 201 Created\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
    const HttpAgent agent(local_settings());
    const std::vector<std::pair<std::size_t, bool>> cases = {{10, false}, {9, true}, {0, true}};
    for (const auto& [cap, failed] : cases) {
        auto answer = agent.get(listener.base_url() + "/x", {}, cap);
        ASSERT_TRUE(answer) << cap;
        EXPECT_EQ(answer->status, 201) << cap;
        EXPECT_EQ(answer->body_failed, failed) << cap;
        EXPECT_EQ(answer->body, failed ? "" : "0123456789") << cap;
    }
}

// The head trickles in for longer than the no-progress limit, but no line of it takes that long.
TEST(HttpAgent, AnswerHeadBytesCountAsProgress) {
    ScopedEnv env;
    AgentSettings settings = local_settings();
    settings.no_progress_limit = std::chrono::milliseconds(250);
    const HttpAgent agent(settings);
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 12; ++i) head += "X-" + std::to_string(i % 10) + ": 1\r\n";

    TricklingServer slow(head + "Content-Length: 2\r\nConnection: close\r\n\r\n", "{}",
                         std::chrono::milliseconds(5), false);
    auto answer = agent.get(slow.url(), {}, 1024);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{}");

    TricklingServer stopped(head, "", std::chrono::milliseconds(5), true);
    auto cut = agent.get(stopped.url(), {}, 1024);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, HttpFailure::Kind::TimedOut);
    EXPECT_NE(cut.error().message.find("no data moved"), std::string::npos) << cut.error().message;
}

TEST(HttpAgent, RefusesPlainHttpUnlessAllowed) {
    ScopedEnv env;
    RawCaptureListener listener;
    const HttpAgent agent{AgentSettings{}};
    auto refused = agent.get(listener.base_url() + "/x", {}, 1024);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpFailure::Kind::Transport);
    EXPECT_FALSE(refused.error().message.empty());
    EXPECT_EQ(listener.connections(), 0u);

    // A control byte in the address: curl leaves its own buffer empty.
    auto malformed = HttpAgent(local_settings()).get("http://127.0.0.1:9/a b", {}, 1024);
    ASSERT_FALSE(malformed);
    EXPECT_FALSE(malformed.error().message.empty());
}

}  // namespace
}  // namespace vd::upload
