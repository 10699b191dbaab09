// File: app/connect_commands.hpp
// Connecting a Shopify store or an Etsy shop through the marketplace service: the connect
// page is opened in the browser with a challenge and the port of a listener on 127.0.0.1,
// the browser comes back there with a one-time grant, and the grant is redeemed with the
// verifier for the store's tokens, which are then saved. One cancel flag serves both: a
// connect clears it before it waits, `shopify_cancel` sets it. A failed or stopped connect
// leaves the saved sign-in as it was.
//
// The verifier and the grant never leave the program except in the redeem request.
//
// Threads: the connect commands block (up to the wait's deadline) and run on pool threads;
// `shopify_cancel` runs on the main thread. The flag is changed by atomic swaps only.
#pragma once

#include "app/link_opener.hpp"
#include "app/password_store.hpp"
#include "vd-core/stores/sign_in.hpp"
#include "vd-core/util/result.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vd::app {

struct ConnectEnv {
    LinkOpener& opener;
    stores::SignInWait wait;
};

// "Type your Shopify store name, the part before .myshopify.com."
[[nodiscard]] std::string shop_name_text();

// The service's connect page: the Shopify form when `shop` is given (shop and challenge
// percent-encoded), else the Etsy form. `base` has no trailing "/".
[[nodiscard]] std::string connect_page_address(std::string_view base, std::optional<std::string_view> shop,
                                               std::string_view challenge, std::uint16_t port);

// The store's domain as the marketplace gave it back, or the seller's sentence.
[[nodiscard]] Result<std::string, std::string> shopify_connect(PasswordStore& store, std::atomic<bool>& cancel,
                                                               const ConnectEnv& env, std::string_view typed);
[[nodiscard]] Result<void, std::string> etsy_connect(PasswordStore& store, std::atomic<bool>& cancel,
                                                     const ConnectEnv& env);
void shopify_cancel(std::atomic<bool>& cancel);

}  // namespace vd::app
