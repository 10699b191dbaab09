#include "vd-core/stores/shopify.hpp"

#include "tests/support/fake_marketplace.hpp"
#include "tests/support/fake_shopify.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vd::stores {
namespace {

using namespace std::chrono_literals;
using test::FakeShopify;
using test::ShopifyAnswer;
using test::shopify_product_node;

const std::string TOKEN = "shpat-test";

std::string page(const Json& nodes, bool more, const Json& cursor, const std::string& name = "Shop",
                 const std::string& currency = "CAD") {
    return util::dump_compact(Json{{"data",
                                    {{"shop", {{"name", name}, {"currencyCode", currency}}},
                                     {"products",
                                      {{"pageInfo", {{"hasNextPage", more}, {"endCursor", cursor}}}, {"nodes", nodes}}}}}});
}

std::vector<Json> products(int count) {
    std::vector<Json> nodes;
    for (int i = 1; i <= count; ++i) nodes.push_back(shopify_product_node(i, "Product " + std::to_string(i)));
    return nodes;
}

class ShopifyRead : public ::testing::Test {
protected:
    test::ScopedEnv proxies;
    FakeShopify shop{TOKEN};
    util::FakeSleeper sleeper;
    StoreReadEnv env = [this] {
        StoreReadEnv e;
        e.sleeper = &sleeper;
        e.allow_loopback_store = true;
        return e;
    }();
    std::vector<std::pair<std::string, std::uint64_t>> reports;

    Result<ShopifyCatalog, StoreReadError> read(const std::string& suffix = "", const std::string& token = TOKEN) {
        return read_shopify_products(shop.base_url() + suffix, token,
                                     [this](std::string_view step, std::uint64_t done) {
                                         reports.emplace_back(std::string(step), done);
                                     },
                                     env);
    }
    std::string failure_text(const Result<ShopifyCatalog, StoreReadError>& result) {
        return result ? std::string("(read)") : result.error().text;
    }
};

TEST(ShopifyQuery, IsTheFixedText) { EXPECT_EQ(SHOPIFY_PRODUCTS_QUERY.size(), 439u); }

TEST_F(ShopifyRead, EmptyStoreIsOneRequest) {
    shop.set_shop("Empty Shop", "EUR");
    const auto catalog = read("//");
    ASSERT_TRUE(catalog) << catalog.error().text;
    EXPECT_EQ(catalog->shop_name, "Empty Shop");
    EXPECT_EQ(catalog->currency_code, "EUR");
    EXPECT_TRUE(catalog->products.empty());
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::uint64_t>>{{"products", 0}}));
    const auto log = shop.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].after, Json(nullptr));
    EXPECT_EQ(log[0].body, util::dump_compact(Json{{"query", std::string(SHOPIFY_PRODUCTS_QUERY)},
                                                   {"variables", {{"after", nullptr}}}}));
}

TEST_F(ShopifyRead, PagesByCursor) {
    shop.set_products(products(25));
    ASSERT_EQ(read()->products.size(), 25u);
    EXPECT_EQ(shop.log().size(), 1u);

    FakeShopify bigger{TOKEN};
    bigger.set_products(products(30));
    reports.clear();
    const auto catalog = read_shopify_products(bigger.base_url(), TOKEN,
                                               [this](std::string_view step, std::uint64_t done) {
                                                   reports.emplace_back(std::string(step), done);
                                               },
                                               env);
    ASSERT_TRUE(catalog);
    ASSERT_EQ(catalog->products.size(), 30u);
    EXPECT_EQ(catalog->products[29].id, "30");
    const auto log = bigger.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].after, Json(nullptr));
    EXPECT_EQ(log[1].after, Json("c1"));
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::uint64_t>>{{"products", 25}, {"products", 30}}));
}

TEST_F(ShopifyRead, EndsOnARepeatedCursorAndTakesALaterShopName) {
    shop.script({200, page(Json::array({shopify_product_node(1, "A")}), true, "c1", "", "")});
    shop.script({200, page(Json::array({shopify_product_node(2, "B")}), true, "c1", "Named", "GBP")});
    const auto catalog = read();
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->products.size(), 2u);
    EXPECT_EQ(catalog->shop_name, "Named");
    EXPECT_EQ(catalog->currency_code, "GBP");
    EXPECT_EQ(shop.log().size(), 2u);

    // "data": null ends the read; a missing end cursor too.
    shop.script({200, page(Json::array({shopify_product_node(4, "D")}), true, nullptr)});
    EXPECT_EQ(read()->products.size(), 1u);
    shop.script({200, R"({"data":null})"});
    EXPECT_TRUE(read()->products.empty());
}

TEST_F(ShopifyRead, ProductNodes) {
    Json video_first = shopify_product_node(5, "Media");
    Json media = Json::array({Json{{"preview", "video"}}});
    for (int i = 2; i <= 12; ++i) media.push_back(Json{{"image", {{"url", "https://cdn.shopify.com/" + std::to_string(i)}}}});
    video_first["media"]["nodes"] = media;
    Json bare = {{"id", "77"}};
    Json odd = shopify_product_node(8, "Odd");
    odd["tags"] = Json::array({"a", 3, nullptr, "b"});
    odd["onlineStoreUrl"] = "";
    odd["isGiftCard"] = true;
    odd["variants"]["nodes"][0]["price"] = 12;
    odd["variants"]["nodes"][0]["inventoryItem"]["requiresShipping"] = true;
    Json halves = shopify_product_node(9, "Halves");
    halves["variants"]["nodes"][0]["price"] = 12.5;
    Json huge = shopify_product_node(10, "Huge");
    huge["variants"]["nodes"][0]["price"] = 1e21;
    const Json nodes = Json::array({Json{{"id", "gid://shopify/Product/"}}, Json{{"id", "gid://shopify/Product/12a"}},
                                    Json{{"id", ""}}, Json{{"title", "no id"}}, Json{{"id", 5}}, video_first, bare, odd,
                                    halves, huge});
    shop.script({200, page(nodes, false, nullptr)});
    const auto catalog = read();
    ASSERT_TRUE(catalog);
    ASSERT_EQ(catalog->products.size(), 5u);
    EXPECT_EQ(reports.back().second, 5u);

    const ShopifyProduct& with_media = catalog->products[0];
    EXPECT_EQ(with_media.id, "5");
    ASSERT_EQ(with_media.images.size(), 10u);
    EXPECT_EQ(with_media.images.front(), "https://cdn.shopify.com/2");
    EXPECT_EQ(with_media.images.back(), "https://cdn.shopify.com/11");
    EXPECT_EQ(with_media.price, "4.50");

    ShopifyProduct expected_bare;
    expected_bare.id = "77";
    EXPECT_EQ(catalog->products[1], expected_bare);

    const ShopifyProduct& o = catalog->products[2];
    EXPECT_EQ(o.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(o.online_store_url, "");
    EXPECT_TRUE(o.is_gift_card);
    EXPECT_TRUE(o.requires_shipping);
    EXPECT_EQ(o.price, "12");
    EXPECT_EQ(o.description_html, "<p>Odd</p>");
    EXPECT_EQ(catalog->products[3].price, "12.5");
    EXPECT_EQ(catalog->products[4].price, "1000000000000000000000");
}

TEST_F(ShopifyRead, ThrottlingWaitsAndGivesUpOnTheNinthSending) {
    shop.script({429, "{}"}, 9);
    EXPECT_EQ(failure_text(read()), "Shopify answered HTTP 429.");
    EXPECT_EQ(sleeper.sleeps(), 8u);
    EXPECT_EQ(sleeper.total_slept(), 72s);  // 2 + 4 + ... + 16
    EXPECT_EQ(shop.log().size(), 9u);

    // Each page counts its own retries.
    FakeShopify paged{TOKEN};
    paged.set_products(products(30));
    paged.script({429, ""}, 8);
    const auto catalog = read_shopify_products(paged.base_url(), TOKEN, {}, env);
    ASSERT_TRUE(catalog) << catalog.error().text;
    EXPECT_EQ(catalog->products.size(), 30u);

    const std::string throttled =
        R"({"errors":[{"message":"Busy"},{"message":"Throttled","extensions":{"code":"THROTTLED"}}]})";
    shop.script({200, throttled}, 9);
    EXPECT_EQ(failure_text(read()), "Shopify refused the product list: Busy");
    shop.script({500, throttled}, 9);
    EXPECT_EQ(failure_text(read()), "Shopify answered HTTP 500.");
    shop.script({200, R"({"errors":[{"extensions":{"code":"throttled"}}]})"});
    EXPECT_EQ(failure_text(read()), "Shopify refused the product list: ");
}

TEST_F(ShopifyRead, Failures) {
    const std::string long_message(250, 'm');
    struct Case {
        ShopifyAnswer answer;
        std::optional<std::string> text;  // none: SignInRejected
    };
    const std::vector<Case> cases = {
        {{200, R"({"errors":[]})"}, "Shopify refused the product list: "},
        {{200, R"({"errors":"oops","data":{}})"}, "Shopify refused the product list: "},
        {{200, R"({"errors":[{"message":")" + long_message + R"("}]})"},
         "Shopify refused the product list: " + std::string(200, 'm')},
        {{500, page(Json::array(), false, nullptr)}, "Shopify answered HTTP 500."},
        {{302, ""}, "Shopify answered HTTP 302."},
        {{403, page(Json::array(), false, nullptr)}, std::nullopt},
        {{401, ""}, std::nullopt},
        {{200, ""}, "Shopify sent an answer this app cannot read."},
        {{200, "<html>"}, "Shopify sent an answer this app cannot read."},
        {{200, "[1]"}, "Shopify sent an answer this app cannot read."},
        {{200, "{\"data\":{}," + std::string(2000, ' ') + "}"}, "Shopify sent an answer this app cannot read."},
    };
    env.shopify_body_limit = 1000;
    for (const Case& c : cases) {
        shop.script(c.answer);
        const auto result = read();
        ASSERT_FALSE(result) << c.answer.body.substr(0, 40);
        if (c.text) {
            EXPECT_EQ(result.error(), StoreReadError::failed(*c.text)) << c.answer.body.substr(0, 40);
        } else {
            EXPECT_EQ(result.error(), StoreReadError::sign_in_rejected());
        }
    }
    EXPECT_EQ(read("", "wrong-token").error(), StoreReadError::sign_in_rejected());
    EXPECT_EQ(sleeper.sleeps(), 0u);
}

TEST_F(ShopifyRead, TheTokenStaysWithTheStore) {
    // Across the 200-character cut.
    shop.script({200, R"({"errors":[{"message":")" + std::string(195, 'x') + TOKEN + R"("}]})"});
    const std::string cut = failure_text(read());
    EXPECT_EQ(cut.find("shpat"), std::string::npos) << cut;
    EXPECT_NE(cut.find("[red"), std::string::npos) << cut;

    // A transport text that names it.
    const auto unreachable = read_shopify_products("http://127.0.0.1:1", "127.0.0.1", {}, env);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().text.rfind("Could not reach Shopify: ", 0), 0u);
    EXPECT_NE(unreachable.error().text.find("[redacted]"), std::string::npos) << unreachable.error().text;
    EXPECT_EQ(unreachable.error().text.find("127.0.0.1"), std::string::npos) << unreachable.error().text;

    // Redirects: same origin keeps the token, another origin never sees it.
    const std::string path = "/admin/api/2026-10/graphql.json";
    shop.script({307, "", {{"Location", path}}});
    EXPECT_TRUE(read());
    FakeShopify elsewhere{TOKEN};
    shop.script({308, "", {{"Location", elsewhere.base_url() + path}}});
    EXPECT_EQ(read().error(), StoreReadError::sign_in_rejected());
    ASSERT_EQ(elsewhere.log().size(), 1u);
    EXPECT_EQ(elsewhere.log()[0].token, std::nullopt);
    EXPECT_EQ(elsewhere.log()[0].after, Json(nullptr));  // the body went along
    const auto home = shop.log();
    EXPECT_EQ(home[1].token, TOKEN);

    shop.script({302, "", {{"Location", path}}}, 4);
    EXPECT_EQ(failure_text(read()).rfind("Could not reach Shopify: more than 3 redirects", 0), 0u);
}

TEST_F(ShopifyRead, AThrowingProgressCallbackCannotFailTheRead) {
    shop.set_products(products(3));
    const auto catalog =
        read_shopify_products(shop.base_url(), TOKEN, [](std::string_view, std::uint64_t) { throw std::runtime_error("x"); }, env);
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->products.size(), 3u);
}

}  // namespace
}  // namespace vd::stores
