// File: stores/sign_in.hpp
// The program's side of a Shopify or Etsy sign-in brokered by the marketplace service: a
// one-time verifier and its challenge, a listener on 127.0.0.1 for the browser's return with
// a grant or an error code, the small page the browser gets, the grant redeemed for the
// store's tokens, and one sentence for the seller per failure and code.
//
// The verifier and the grant are secrets: they never reach an error text, a log or stderr.
//
// Threads: everything here is safe to call from any thread. A listener is served by one
// thread at a time; the wait reads the cancel flag without a lock. `shop_domain_pattern` is
// compiled once on first use and shared.
#pragma once

#include "vd-core/upload/client.hpp"
#include "vd-core/util/clock.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/regex.hpp"
#include "vd-core/util/result.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vd::stores {

// The domain under which Shopify gives every store its address (14 characters).
inline constexpr std::string_view SHOP_DOMAIN_SUFFIX = ".myshopify.com";

inline constexpr std::string_view SHOPIFY_DONE_PATH = "/shopify/done";
inline constexpr std::string_view ETSY_DONE_PATH = "/etsy/done";

// The answer to every request of the browser: status text, body length in bytes, body.
inline constexpr std::string_view ANSWER_TEMPLATE =
    "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}";

// The pages (one line of HTML each).
inline constexpr std::string_view SUCCESS_PAGE =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Veldramart Uploader</title>"
    "<style>body{font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem;"
    "color:#1f2937}</style></head><body><h1>You're Connected</h1><p>Go back to the Veldramart Uploader. "
    "You can close this tab.</p></body></html>";
inline constexpr std::string_view SHOPIFY_FAILURE_PAGE =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Veldramart Uploader</title>"
    "<style>body{font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem;"
    "color:#1f2937}</style></head><body><h1>Shopify Didn't Connect</h1><p>Go back to the Veldramart "
    "Uploader to see what to do next. You can close this tab.</p></body></html>";
inline constexpr std::string_view ETSY_FAILURE_PAGE =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Veldramart Uploader</title>"
    "<style>body{font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem;"
    "color:#1f2937}</style></head><body><h1>Etsy Didn't Connect</h1><p>Go back to the Veldramart "
    "Uploader to see what to do next. You can close this tab.</p></body></html>";

// ---- verifier and challenge

struct SignInChallenge {
    std::string verifier;   // 43 characters of URL-safe Base64; stays on this computer
    std::string challenge;  // base64url(SHA-256(verifier)), sent in the connect address
};

// 32 bytes from the system's random source.
[[nodiscard]] Result<SignInChallenge, std::string> make_sign_in_challenge();
// The S256 challenge of a verifier.
[[nodiscard]] std::string challenge_of_verifier(std::string_view verifier);

// ---- the loopback listener

// Owns a listening socket on 127.0.0.1; closes it when it goes.
class LoopbackListener {
public:
    LoopbackListener(int socket, std::uint16_t port) : m_socket(socket), m_port(port) {}
    ~LoopbackListener();
    LoopbackListener(LoopbackListener&& other) noexcept;
    LoopbackListener& operator=(LoopbackListener&& other) noexcept;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    [[nodiscard]] int socket() const { return m_socket; }
    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    int m_socket = -1;
    std::uint16_t m_port = 0;
};

// Port chosen by the system. Failure texts name Shopify; the Etsy command replaces the name.
[[nodiscard]] Result<LoopbackListener, std::string> open_loopback_listener();

// The time seams and limits of one wait.
struct SignInWait {
    const util::Clock* clock = &util::system_clock();
    util::Sleeper* sleeper = &util::system_sleeper();
    std::chrono::nanoseconds deadline = std::chrono::seconds(900);
    std::chrono::nanoseconds poll = std::chrono::milliseconds(150);
    // What one connection may take, in all, to send its first line (real time).
    std::chrono::nanoseconds read_budget = std::chrono::seconds(5);
};

// Serves the listener until a GET of `expected_path` arrives; answers every other request
// with 404 and goes on. Returns the grant, or the sentence for the seller. "/etsy/done"
// makes every text and the failure page name Etsy. `cancel` is read before each accept.
[[nodiscard]] Result<std::string, std::string> wait_for_sign_in_redirect(const LoopbackListener& listener,
                                                                          std::string_view expected_path,
                                                                          const std::atomic<bool>& cancel,
                                                                          const SignInWait& wait = {});

// ---- query texts

using QueryMap = std::unordered_map<std::string, std::string>;

// Pieces split at "&", each "key=value" percent-decoded; a later key replaces an earlier one.
[[nodiscard]] QueryMap parse_query(std::string_view query);
[[nodiscard]] std::optional<std::string> query_value(const QueryMap& map, std::string_view key);
// Inserts or replaces; returns the value the key held before.
std::optional<std::string> map_insert_text(QueryMap& map, std::string key, std::string value);
[[nodiscard]] std::string unknown_code();
// "+" is a space, "%XX" a byte; the result's invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string percent_decode(std::string_view text);
// Every byte but A-Z a-z 0-9 "-" "_" "." "~" as "%XX" (upper-case digits).
[[nodiscard]] std::string percent_encode(std::string_view text);

// ---- writing to the browser's connection

// Sends every byte (no SIGPIPE); fails when the peer takes none.
[[nodiscard]] Result<void, std::string> socket_write_all(int socket, std::string_view bytes);
[[nodiscard]] Result<void, std::string> socket_write_str(int socket, std::string_view text);
[[nodiscard]] Result<void, std::string> socket_write_char(int socket, char c);
template <typename... Args>
[[nodiscard]] Result<void, std::string> socket_write_fmt(int socket, fmt::format_string<Args...> format,
                                                         Args&&... args) {
    return socket_write_all(socket, fmt::format(format, std::forward<Args>(args)...));
}
// One answer in ANSWER_TEMPLATE; a failure to send is ignored.
void send_redirect_page(int socket, std::string_view status, std::string_view body);

// ---- store domain

// The typed store name as the store's full domain ("my-store" -> "my-store.myshopify.com"),
// or none when it is not a Shopify store name.
[[nodiscard]] std::optional<std::string> normalize_shop_domain(std::string_view typed);
[[nodiscard]] const util::Regex& shop_domain_pattern();

// ---- tokens

struct ShopifyTokens {
    std::string shop;
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_at;          // Unix seconds
    std::optional<std::int64_t> refresh_expires_at;  // Unix seconds

    bool operator==(const ShopifyTokens&) const = default;
};

struct EtsyTokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_at;  // Unix seconds
    std::optional<std::string> shop;         // filled in later by the application layer

    bool operator==(const EtsyTokens&) const = default;
};

// Read a redeem or refresh answer of the service; lifetimes are counted from `clock`.
[[nodiscard]] Result<ShopifyTokens, std::string> read_shopify_tokens(const Json& answer,
                                                                     const util::Clock& clock = util::system_clock());
[[nodiscard]] Result<EtsyTokens, std::string> read_etsy_tokens(const Json& answer,
                                                               const util::Clock& clock = util::system_clock());

// POST "/shopify/redeem" or "/etsy/redeem" with {"grant", "verifier"}.
[[nodiscard]] Result<ShopifyTokens, std::string> redeem_shopify_grant(
    const upload::ApiClient& client, std::string_view grant, std::string_view verifier,
    const util::Clock& clock = util::system_clock());
[[nodiscard]] Result<EtsyTokens, std::string> redeem_etsy_grant(const upload::ApiClient& client,
                                                                std::string_view grant, std::string_view verifier,
                                                                const util::Clock& clock = util::system_clock());

// ---- texts

[[nodiscard]] std::string shopify_service_error_text(const upload::ApiError& error);
[[nodiscard]] std::string etsy_service_error_text(const upload::ApiError& error);
[[nodiscard]] std::string shopify_connect_error_text(std::string_view code);
[[nodiscard]] std::string etsy_connect_error_text(std::string_view code);

}  // namespace vd::stores
