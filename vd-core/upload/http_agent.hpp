// File: upload/http_agent.hpp
// A small HTTP agent over libcurl: GET, POST with a text body, and PUT with a streamed body
// of announced length. Redirects are never followed, error statuses come back as answers,
// TLS verification is always on, curl is never verbose (it would print the key header),
// and 100-continue is switched off. A request is sent once: curl's own resend, when a reused
// connection closes before any answer byte, is stopped and reported as a transport failure.
// Proxies come from the environment, read when the agent is built: ALL_PROXY, all_proxy,
// HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy (first non-empty wins, whatever the URL's
// scheme), with the exceptions of NO_PROXY or no_proxy.
//
// A plain-HTTP request (only to this computer, see is_loopback_http_address) goes through the
// proxy only when the proxy is on this computer too, so the key never crosses a network in clear.
//
// Limits: a connect limit, an optional limit on the whole request, and a no-progress limit
// (no byte moved in either direction for that long ends the request), because curl has no
// limit on a single read or write.
//
// Threads: an agent may be used from several threads at once; each request takes a curl
// handle from a small pool, so idle connections are kept between requests.
#pragma once

#include "vd-core/util/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vd::upload {

inline constexpr std::string_view USER_AGENT = "veldramart-uploader/0.1.0";

struct AgentSettings {
    std::string user_agent{USER_AGENT};
    // Whole request: connect, send, answer and body. None for no limit.
    std::optional<std::chrono::milliseconds> request_limit;
    std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
    // No byte read or written for this long ends the request.
    std::chrono::milliseconds no_progress_limit{std::chrono::seconds(300)};
    // Plain "http://" URLs are refused (before connecting) unless this is set.
    bool allow_plain_http = false;
    // Tests only: a certificate file to trust, and curl's "HOST:PORT:TO-HOST:TO-PORT"
    // entries that send a name to another address. Empty: the system's trust, real names.
    std::string ca_file;
    std::vector<std::string> connect_to;
};

// True when `address` begins with exactly "http://127.0.0.1" or "http://localhost" (bytes,
// case-sensitive), followed by its end, ":" or "/", with no "@" before the next "/"
// ("http://localhost:1@elsewhere" names the host after the "@").
[[nodiscard]] bool is_loopback_http_address(std::string_view address);

// A header with an empty or blank value is sent as "Name:" with nothing after it.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
    std::uint16_t status = 0;
    std::string body;  // empty when `body_failed`
    // Reading the body failed: larger than the cap, or the connection broke after the
    // answer's head had arrived.
    bool body_failed = false;
    std::string body_error;  // what went wrong, when `body_failed`
    HttpHeaders headers;     // of the final answer, in order
    std::string redirect_url;  // where a redirect points, resolved against the URL ("" when none)

    // The first header of that name, letter case ignored.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HttpFailure {
    enum class Kind : std::uint8_t {
        Transport,     // no connection, name not found, TLS, refused scheme, broken before an answer
        TimedOut,      // a time limit was reached
        BodySource,    // the read callback of a streamed body failed
        BadRequest,    // the request itself cannot be sent (a header holds a line break)
    };
    Kind kind = Kind::Transport;
    std::string message;  // the transport's description; never holds header values
};

// Fills `buffer` with up to `size` bytes of the streamed body. Returns the number of bytes
// (0 at the end), or nullopt when the source failed.
using BodyReader = std::function<std::optional<std::size_t>(char* buffer, std::size_t size)>;

class HttpAgent {
public:
    explicit HttpAgent(AgentSettings settings = {});
    ~HttpAgent();
    HttpAgent(HttpAgent&&) noexcept;
    HttpAgent& operator=(HttpAgent&&) noexcept;
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    [[nodiscard]] const AgentSettings& settings() const;
    // The proxy and its exceptions as read from the environment ("" when none).
    [[nodiscard]] const std::string& proxy() const;
    [[nodiscard]] const std::string& no_proxy() const;

    // `body_cap`: the most answer bytes kept; a longer body sets `body_failed`. A cap of 0
    // stops reading at the first body byte (the head alone is wanted).
    [[nodiscard]] Result<HttpAnswer, HttpFailure> get(std::string_view url, const HttpHeaders& headers,
                                                      std::size_t body_cap) const;
    [[nodiscard]] Result<HttpAnswer, HttpFailure> post(std::string_view url, const HttpHeaders& headers,
                                                       std::string_view body, std::size_t body_cap) const;
    // Streams exactly `length` bytes from `reader` (never asks it for more); a reader that
    // fails or ends early is a BodySource failure. Curl announces the length itself unless
    // `headers` carry a Content-Length.
    [[nodiscard]] Result<HttpAnswer, HttpFailure> put(std::string_view url, const HttpHeaders& headers,
                                                      std::uint64_t length, const BodyReader& reader,
                                                      std::size_t body_cap) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vd::upload
