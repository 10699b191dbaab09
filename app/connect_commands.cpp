#include "app/connect_commands.hpp"

#include "app/service.hpp"
#include "app/store_sign_ins.hpp"

#include <fmt/format.h>

namespace vd::app {

namespace {

// Every "Shopify" of a shared sign-in text made "Etsy".
std::string as_etsy(std::string text) {
    constexpr std::string_view from = "Shopify";
    constexpr std::string_view to = "Etsy";
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

Result<void, std::string> open_page(LinkOpener& opener, const std::string& url) {
    if (auto opened = opener.open(url); !opened) {
        return fail(fmt::format("Your web browser could not be opened ({}).", opened.error()));
    }
    return {};
}

}  // namespace

std::string shop_name_text() {
    std::string text = "Type your Shopify store name, the part before ";
    text += stores::SHOP_DOMAIN_SUFFIX;
    text += ".";
    return text;
}

std::string connect_page_address(std::string_view base, std::optional<std::string_view> shop,
                                 std::string_view challenge, std::uint16_t port) {
    if (shop) {
        return fmt::format("{}/shopify/connect?shop={}&challenge={}&port={}", base, stores::percent_encode(*shop),
                           stores::percent_encode(challenge), port);
    }
    return fmt::format("{}/etsy/connect?challenge={}&port={}", base, challenge, port);
}

Result<std::string, std::string> shopify_connect(PasswordStore& store, std::atomic<bool>& cancel,
                                                 const ConnectEnv& env, std::string_view typed) {
    const auto domain = stores::normalize_shop_domain(typed);
    if (!domain) {
        return fail(shop_name_text());
    }
    cancel.exchange(false);
    const upload::ApiClient client = VD_TRY(client_from_saved_key(store));
    const stores::SignInChallenge challenge = VD_TRY(stores::make_sign_in_challenge());
    // The listener closes when it goes out of scope, on every path.
    const stores::LoopbackListener listener = VD_TRY(stores::open_loopback_listener());
    VD_TRY(open_page(env.opener,
                     connect_page_address(client.base_url, *domain, challenge.challenge, listener.port())));
    const std::string grant =
        VD_TRY(stores::wait_for_sign_in_redirect(listener, stores::SHOPIFY_DONE_PATH, cancel, env.wait));
    stores::ShopifyTokens tokens =
        VD_TRY(stores::redeem_shopify_grant(client, grant, challenge.verifier, *env.wait.clock));
    VD_TRY(save_shopify_tokens(store, tokens));
    return std::move(tokens.shop);
}

Result<void, std::string> etsy_connect(PasswordStore& store, std::atomic<bool>& cancel, const ConnectEnv& env) {
    cancel.exchange(false);
    const upload::ApiClient client = VD_TRY(client_from_saved_key(store));
    const stores::SignInChallenge challenge = VD_TRY(stores::make_sign_in_challenge());
    auto listener = stores::open_loopback_listener();
    if (!listener) {
        return fail(as_etsy(std::move(listener).error()));
    }
    VD_TRY(open_page(env.opener, connect_page_address(client.base_url, std::nullopt, challenge.challenge,
                                                      listener->port())));
    auto grant = stores::wait_for_sign_in_redirect(*listener, stores::ETSY_DONE_PATH, cancel, env.wait);
    if (!grant) {
        return fail(as_etsy(std::move(grant).error()));
    }
    const stores::EtsyTokens tokens =
        VD_TRY(stores::redeem_etsy_grant(client, *grant, challenge.verifier, *env.wait.clock));
    return save_etsy_tokens(store, tokens);
}

void shopify_cancel(std::atomic<bool>& cancel) {
    cancel.exchange(true);
}

}  // namespace vd::app
