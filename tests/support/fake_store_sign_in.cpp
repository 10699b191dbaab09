#include "tests/support/fake_store_sign_in.hpp"

#include "vd-core/upload/client.hpp"

#include <httplib.h>

namespace vd::test {
namespace {

struct Grant {
    std::string grant;
    std::string verifier;
};

Result<Grant, std::string> connect_grant(const FakeMarketplace& fake, const std::string& query) {
    auto challenge = stores::make_sign_in_challenge();
    if (!challenge) return fail(std::string("no challenge"));
    httplib::Client http(fake.base_url());
    const auto page = http.Get(query + "challenge=" + stores::percent_encode(challenge->challenge) + "&port=1");
    if (!page) return fail(std::string("the connect page did not answer"));
    const std::string location = page->get_header_value("Location");
    const auto at = location.find("grant=");
    if (at == std::string::npos) return fail("no grant in " + location);
    return Grant{location.substr(at + 6), challenge->verifier};
}

}  // namespace

Result<stores::ShopifyTokens, std::string> fake_shopify_sign_in(const FakeMarketplace& fake, const std::string& shop) {
    const Grant grant = VD_TRY(connect_grant(fake, "/shopify/connect?shop=" + stores::percent_encode(shop) + "&"));
    return stores::redeem_shopify_grant(upload::new_api_client(fake.base_url(), FAKE_PAID_KEY), grant.grant,
                                        grant.verifier);
}

Result<stores::EtsyTokens, std::string> fake_etsy_sign_in(const FakeMarketplace& fake) {
    const Grant grant = VD_TRY(connect_grant(fake, "/etsy/connect?"));
    return stores::redeem_etsy_grant(upload::new_api_client(fake.base_url(), FAKE_PAID_KEY), grant.grant,
                                     grant.verifier);
}

}  // namespace vd::test
