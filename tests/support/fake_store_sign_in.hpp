// File: tests/support/fake_store_sign_in.hpp
// A store sign-in made on the fake marketplace as the connect page makes it: the grant from
// "/{store}/connect" (with a fresh challenge), redeemed with its verifier and the fake's paid
// key. Blocks on the fake; any thread.
#pragma once

#include "tests/support/fake_marketplace.hpp"
#include "vd-core/stores/sign_in.hpp"
#include "vd-core/util/result.hpp"

#include <string>

namespace vd::test {

[[nodiscard]] Result<stores::ShopifyTokens, std::string> fake_shopify_sign_in(const FakeMarketplace& fake,
                                                                             const std::string& shop);
[[nodiscard]] Result<stores::EtsyTokens, std::string> fake_etsy_sign_in(const FakeMarketplace& fake);

}  // namespace vd::test
