// File: app/store_sign_ins.hpp
// The Shopify and Etsy sign-ins kept in the password store: their stored form (a compact
// JSON object, read back strictly), loading and saving them, renewing an access token that
// is about to run out through the marketplace service, and the small status and disconnect
// commands. An entry that cannot be read as a sign-in counts as no sign-in everywhere.
//
// Tokens are secrets: no token reaches an error text, a log line or stderr. Load failures
// are dropped without a word; a renewal's error text has every old and new token replaced by
// "[redacted]".
//
// Threads: every function may be called from any thread. Status and disconnect run on the
// main thread, the ensure and save operations on pool threads. No lock of ours guards the
// entries: the password store orders single writes, so a renewal's save may follow a
// disconnect and write the entry again.
#pragma once

#include "app/password_store.hpp"
#include "vd-core/stores/sign_in.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/util/clock.hpp"
#include "vd-core/util/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vd::app {

inline constexpr std::string_view SHOPIFY_SIGN_IN_ACCOUNT = "shopify-sign-in";
inline constexpr std::string_view ETSY_SIGN_IN_ACCOUNT = "etsy-sign-in";

inline constexpr std::string_view CONNECT_SHOPIFY_FIRST_TEXT = "Connect Shopify first.";
inline constexpr std::string_view CONNECT_ETSY_FIRST_TEXT = "Connect Etsy first.";
inline constexpr std::string_view SHOPIFY_RUN_OUT_TEXT = "Your Shopify sign-in has run out. Connect Shopify again.";

// How long before `expires_at` an access token is renewed, in seconds.
inline constexpr std::int64_t RENEW_AHEAD_SECONDS = 60;

struct ShopifyStatus {
    std::optional<std::string> shop;
    bool operator==(const ShopifyStatus&) const = default;
};

struct EtsyStatus {
    bool connected = false;
    std::optional<std::string> shop;
    bool operator==(const EtsyStatus&) const = default;
};

// "This computer's password store is not available: {}".
[[nodiscard]] std::string password_store_not_available_text(std::string_view store_text);

// ---- stored form

// Compact JSON, every member in record order, absent values as null.
[[nodiscard]] std::string shopify_tokens_json(const stores::ShopifyTokens& tokens);
[[nodiscard]] std::string etsy_tokens_json(const stores::EtsyTokens& tokens);

// None when the text is not exactly one such object (no BOM, no repeated member at any
// depth, nothing after it, times signed 64-bit integers, a Shopify `shop` that is already a
// checked store domain). Unknown members are ignored.
[[nodiscard]] std::optional<stores::ShopifyTokens> read_stored_shopify_tokens(std::string_view text);
[[nodiscard]] std::optional<stores::EtsyTokens> read_stored_etsy_tokens(std::string_view text);

// ---- entries

// None on every failure (no store, no entry, a read error, an unreadable text).
[[nodiscard]] std::optional<stores::ShopifyTokens> load_shopify_tokens(PasswordStore& store);
[[nodiscard]] std::optional<stores::EtsyTokens> load_etsy_tokens(PasswordStore& store);

[[nodiscard]] Result<void, std::string> save_shopify_tokens(PasswordStore& store, const stores::ShopifyTokens& tokens);
[[nodiscard]] Result<void, std::string> save_etsy_tokens(PasswordStore& store, const stores::EtsyTokens& tokens);

// True when a token that runs out at `expires_at` is due for renewal at `now` (never
// overflows: INT64_MIN is always due, INT64_MAX never).
[[nodiscard]] bool renewal_due(std::int64_t now, std::int64_t expires_at);

// The saved sign-in, renewed first (POST "/shopify/refresh" or "/etsy/refresh" with the
// client) when it is due or `force` is set, and saved again. A failed renewal leaves the
// entry as it was.
[[nodiscard]] Result<stores::ShopifyTokens, std::string> ensure_shopify_tokens(
    PasswordStore& store, const upload::ApiClient& client, bool force,
    const util::Clock& clock = util::system_clock());
[[nodiscard]] Result<stores::EtsyTokens, std::string> ensure_etsy_tokens(
    PasswordStore& store, const upload::ApiClient& client, bool force,
    const util::Clock& clock = util::system_clock());

// ---- commands

[[nodiscard]] ShopifyStatus shopify_status(PasswordStore& store);
[[nodiscard]] EtsyStatus etsy_status(PasswordStore& store);
// {"shop":…} and {"connected":…,"shop":…}, compact.
[[nodiscard]] std::string shopify_status_json(const ShopifyStatus& status);
[[nodiscard]] std::string etsy_status_json(const EtsyStatus& status);

// Deletes the entry (nothing saved is a success); another failure answers the store's text.
[[nodiscard]] Result<void, std::string> shopify_disconnect(PasswordStore& store);
[[nodiscard]] Result<void, std::string> etsy_disconnect(PasswordStore& store);

}  // namespace vd::app
