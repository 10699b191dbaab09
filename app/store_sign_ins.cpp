#include "app/store_sign_ins.hpp"

#include "vd-core/util/json.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace vd::app {

namespace {

using stores::EtsyTokens;
using stores::ShopifyTokens;

Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json optional_time(const std::optional<std::int64_t>& value) {
    return value ? Json(*value) : Json(nullptr);
}

std::optional<Json> parse_stored(std::string_view text) {
    util::JsonParseOptions options;
    options.refuse_bom = true;
    options.refuse_duplicate_keys = true;
    auto parsed = util::parse_json(text, options);
    // The parser's error quotes what it read last, which may be a token: dropped unread.
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

const Json* find_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Required text: false when missing or not a text.
bool read_text(const Json& object, const char* key, std::string& out) {
    const Json* value = find_member(object, key);
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    out = value->get<std::string>();
    return true;
}

// Optional text: missing or null reads as absent; any other non-text fails.
bool read_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
    const Json* value = find_member(object, key);
    if (value == nullptr || value->is_null()) {
        out.reset();
        return true;
    }
    if (!value->is_string()) {
        return false;
    }
    out = value->get<std::string>();
    return true;
}

// Optional signed 64-bit time: floats and unsigned values above INT64_MAX fail.
bool read_optional_time(const Json& object, const char* key, std::optional<std::int64_t>& out) {
    const Json* value = find_member(object, key);
    if (value == nullptr || value->is_null()) {
        out.reset();
        return true;
    }
    if (value->is_number_unsigned()) {
        const auto raw = value->get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return false;
        }
        out = static_cast<std::int64_t>(raw);
        return true;
    }
    if (value->is_number_integer()) {
        out = value->get<std::int64_t>();
        return true;
    }
    return false;
}

Result<PasswordEntry, std::string> open_entry(PasswordStore& store, std::string_view account) {
    auto entry = password_entry(store, account);
    if (!entry) {
        return fail(password_store_not_available_text(entry.error()));
    }
    return std::move(*entry);
}

std::optional<std::string> load_text(PasswordStore& store, std::string_view account) {
    auto entry = password_entry(store, account);
    if (!entry) {
        return std::nullopt;
    }
    auto text = entry->read();
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

Result<void, std::string> save_text(PasswordStore& store, std::string_view account, std::string_view kind,
                                    const std::string& text) {
    const PasswordEntry entry = VD_TRY(open_entry(store, account));
    if (auto written = entry.write(text); !written) {
        return fail(fmt::format("Your {} sign-in could not be saved on this computer: {}", kind, written.error().text));
    }
    return {};
}

Result<void, std::string> disconnect(PasswordStore& store, std::string_view account) {
    const PasswordEntry entry = VD_TRY(open_entry(store, account));
    auto removed = entry.remove();
    if (!removed && !removed.error().is_no_such_entry()) {
        return fail(removed.error().text);
    }
    return {};
}

// The shortest token start worth hiding where the client cut a long text.
constexpr std::size_t CUT_PREFIX_MIN = 4;

// Every secret replaced by "[redacted]"; a text the client cut short ("...") that ends in the
// first characters of a secret has those replaced too.
std::string redact_tokens(std::string text, const std::vector<std::string_view>& secrets) {
    for (const auto secret : secrets) {
        text = upload::redact_api_key(text, secret);
    }
    constexpr std::string_view ellipsis = "...";
    if (!text.ends_with(ellipsis)) {
        return text;
    }
    const std::string_view head = std::string_view(text).substr(0, text.size() - ellipsis.size());
    for (const auto secret : secrets) {
        for (std::size_t k = std::min(secret.size(), head.size()); k >= CUT_PREFIX_MIN; --k) {
            if (head.ends_with(secret.substr(0, k))) {
                text = std::string(head.substr(0, head.size() - k)) + "[redacted]" + std::string(ellipsis);
                return text;
            }
        }
    }
    return text;
}

// The marketplace's part of an error is the only place a token can come back in.
upload::ApiError redacted_error(upload::ApiError error, const std::vector<std::string_view>& secrets) {
    error.message = redact_tokens(std::move(error.message), secrets);
    return error;
}

std::vector<std::string_view> secrets_of(const std::string& access, const std::optional<std::string>& refresh) {
    std::vector<std::string_view> out{access};
    if (refresh) {
        out.emplace_back(*refresh);
    }
    return out;
}

// POST `path` with `body`, 200 only, a JSON object answer.
Result<Json, upload::ApiError> post_refresh(const upload::ApiClient& client, std::string_view path, const Json& body) {
    auto answer = upload::send_api_request(client, "POST", path, body, {200});
    if (!answer) {
        return fail(std::move(answer).error());
    }
    return upload::expect_json_object(answer->body);
}

}  // namespace

std::string password_store_not_available_text(std::string_view store_text) {
    return fmt::format("This computer's password store is not available: {}", store_text);
}

std::string shopify_tokens_json(const ShopifyTokens& tokens) {
    Json out = Json::object();
    out["shop"] = tokens.shop;
    out["access_token"] = tokens.access_token;
    out["refresh_token"] = optional_text(tokens.refresh_token);
    out["expires_at"] = optional_time(tokens.expires_at);
    out["refresh_expires_at"] = optional_time(tokens.refresh_expires_at);
    return util::dump_compact(out);
}

std::string etsy_tokens_json(const EtsyTokens& tokens) {
    Json out = Json::object();
    out["access_token"] = tokens.access_token;
    out["refresh_token"] = optional_text(tokens.refresh_token);
    out["expires_at"] = optional_time(tokens.expires_at);
    out["shop"] = optional_text(tokens.shop);
    return util::dump_compact(out);
}

std::optional<ShopifyTokens> read_stored_shopify_tokens(std::string_view text) {
    const auto object = parse_stored(text);
    if (!object) {
        return std::nullopt;
    }
    ShopifyTokens tokens;
    if (!read_text(*object, "shop", tokens.shop) || !read_text(*object, "access_token", tokens.access_token) ||
        !read_optional_text(*object, "refresh_token", tokens.refresh_token) ||
        !read_optional_time(*object, "expires_at", tokens.expires_at) ||
        !read_optional_time(*object, "refresh_expires_at", tokens.refresh_expires_at)) {
        return std::nullopt;
    }
    // The access token is only ever sent to a checked store host.
    const auto domain = stores::normalize_shop_domain(tokens.shop);
    if (!domain || *domain != tokens.shop) {
        return std::nullopt;
    }
    return tokens;
}

std::optional<EtsyTokens> read_stored_etsy_tokens(std::string_view text) {
    const auto object = parse_stored(text);
    if (!object) {
        return std::nullopt;
    }
    EtsyTokens tokens;
    if (!read_text(*object, "access_token", tokens.access_token) ||
        !read_optional_text(*object, "refresh_token", tokens.refresh_token) ||
        !read_optional_time(*object, "expires_at", tokens.expires_at) ||
        !read_optional_text(*object, "shop", tokens.shop)) {
        return std::nullopt;
    }
    return tokens;
}

std::optional<ShopifyTokens> load_shopify_tokens(PasswordStore& store) {
    const auto text = load_text(store, SHOPIFY_SIGN_IN_ACCOUNT);
    return text ? read_stored_shopify_tokens(*text) : std::nullopt;
}

std::optional<EtsyTokens> load_etsy_tokens(PasswordStore& store) {
    const auto text = load_text(store, ETSY_SIGN_IN_ACCOUNT);
    return text ? read_stored_etsy_tokens(*text) : std::nullopt;
}

Result<void, std::string> save_shopify_tokens(PasswordStore& store, const ShopifyTokens& tokens) {
    return save_text(store, SHOPIFY_SIGN_IN_ACCOUNT, "Shopify", shopify_tokens_json(tokens));
}

Result<void, std::string> save_etsy_tokens(PasswordStore& store, const EtsyTokens& tokens) {
    return save_text(store, ETSY_SIGN_IN_ACCOUNT, "Etsy", etsy_tokens_json(tokens));
}

bool renewal_due(std::int64_t now, std::int64_t expires_at) {
    return static_cast<__int128>(now) >= static_cast<__int128>(expires_at) - RENEW_AHEAD_SECONDS;
}

Result<ShopifyTokens, std::string> ensure_shopify_tokens(PasswordStore& store, const upload::ApiClient& client,
                                                         bool force, const util::Clock& clock) {
    auto saved = load_shopify_tokens(store);
    if (!saved) {
        return fail(std::string(CONNECT_SHOPIFY_FIRST_TEXT));
    }
    const std::int64_t now = clock.unix_seconds();
    if (!force && (!saved->expires_at || !renewal_due(now, *saved->expires_at))) {
        return std::move(*saved);
    }
    if (!saved->refresh_token || (saved->refresh_expires_at && now >= *saved->refresh_expires_at)) {
        return fail(std::string(SHOPIFY_RUN_OUT_TEXT));
    }
    Json body = Json::object();
    body["shop"] = saved->shop;
    body["refresh_token"] = *saved->refresh_token;
    auto answer = post_refresh(client, "/shopify/refresh", body);
    if (!answer) {
        return fail(stores::shopify_service_error_text(
            redacted_error(answer.error(), secrets_of(saved->access_token, saved->refresh_token))));
    }
    auto fresh = stores::read_shopify_tokens(*answer, clock);
    if (!fresh) {
        return fail(std::move(fresh).error());
    }
    ShopifyTokens renewed = std::move(*fresh);
    if (!renewed.refresh_token) {
        renewed.refresh_token = saved->refresh_token;
    }
    if (auto written = save_shopify_tokens(store, renewed); !written) {
        return fail(std::move(written).error());
    }
    return renewed;
}

Result<EtsyTokens, std::string> ensure_etsy_tokens(PasswordStore& store, const upload::ApiClient& client, bool force,
                                                   const util::Clock& clock) {
    auto saved = load_etsy_tokens(store);
    if (!saved) {
        return fail(std::string(CONNECT_ETSY_FIRST_TEXT));
    }
    const std::int64_t now = clock.unix_seconds();
    if (!force && (!saved->expires_at || !renewal_due(now, *saved->expires_at))) {
        return std::move(*saved);
    }
    if (!saved->refresh_token) {
        return fail(stores::etsy_connect_error_text("reconnect_etsy"));
    }
    Json body = Json::object();
    body["refresh_token"] = *saved->refresh_token;
    auto answer = post_refresh(client, "/etsy/refresh", body);
    if (!answer) {
        return fail(stores::etsy_service_error_text(
            redacted_error(answer.error(), secrets_of(saved->access_token, saved->refresh_token))));
    }
    auto fresh = stores::read_etsy_tokens(*answer, clock);
    if (!fresh) {
        return fail(std::move(fresh).error());
    }
    EtsyTokens renewed = std::move(*fresh);
    if (!renewed.refresh_token) {
        renewed.refresh_token = saved->refresh_token;
    }
    renewed.shop = saved->shop;
    if (auto written = save_etsy_tokens(store, renewed); !written) {
        return fail(std::move(written).error());
    }
    return renewed;
}

ShopifyStatus shopify_status(PasswordStore& store) {
    auto tokens = load_shopify_tokens(store);
    return ShopifyStatus{tokens ? std::optional<std::string>(std::move(tokens->shop)) : std::nullopt};
}

EtsyStatus etsy_status(PasswordStore& store) {
    auto tokens = load_etsy_tokens(store);
    if (!tokens) {
        return EtsyStatus{};
    }
    return EtsyStatus{true, std::move(tokens->shop)};
}

std::string shopify_status_json(const ShopifyStatus& status) {
    Json out = Json::object();
    out["shop"] = optional_text(status.shop);
    return util::dump_compact(out);
}

std::string etsy_status_json(const EtsyStatus& status) {
    Json out = Json::object();
    out["connected"] = status.connected;
    out["shop"] = optional_text(status.shop);
    return util::dump_compact(out);
}

Result<void, std::string> shopify_disconnect(PasswordStore& store) {
    return disconnect(store, SHOPIFY_SIGN_IN_ACCOUNT);
}

Result<void, std::string> etsy_disconnect(PasswordStore& store) {
    return disconnect(store, ETSY_SIGN_IN_ACCOUNT);
}

}  // namespace vd::app
