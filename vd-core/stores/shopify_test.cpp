#include "vd-core/stores/shopify.hpp"

#include "tests/support/fake_marketplace.hpp"
#include "tests/support/fake_shopify.hpp"
#include "tests/support/folder_tree.hpp"
#include "tests/support/temp_folder.hpp"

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

// ---- products to drafts ----

ShopifyProduct store_product(std::string id, std::string handle, std::string title) {
    ShopifyProduct product;
    product.id = std::move(id);
    product.handle = std::move(handle);
    product.title = std::move(title);
    product.status = "ACTIVE";
    return product;
}

drafts::ProductDraft only_product(const drafts::FolderDraft& draft) {
    EXPECT_EQ(draft.products.size(), 1u);
    return draft.products.at(0);
}

TEST(ShopifyDrafts, LeftOutRulesAndMatchedFiles) {
    test::TempFolder root;
    test::make_tree(root.path(), {{"fraction-cards.pdf", "abc", {}, 1'600'000'000},
                                  {"pack/gift.pdf", "x", {}, {}},
                                  {"telling time.zip", "xy", {}, {}},
                                  {"decimal notes.pdf", "", {}, {}}});
    std::vector<ShopifyProduct> products = {
        store_product("1", "gift", "Gift"),                   // gift card, ships and archived
        store_product("2", "fraction-cards", "Fractions"),    // archived, matched by handle
        store_product("3", "", "Telling Time"),               // "draft" status, matched by title
        store_product("4", "decimals", "Decimal Place Value"),  // only a weak candidate
    };
    products[0].is_gift_card = true;
    products[0].requires_shipping = true;
    products[0].status = "archived";
    products[1].status = "ARCHIVED";
    products[2].status = "draft";
    const drafts::FolderDraft draft = shopify_products_to_drafts(root.path(), "x.myshopify.com", "Shop", products, {});
    ASSERT_EQ(draft.products.size(), 4u);
    const auto& gift = draft.products[0];
    EXPECT_FALSE(gift.include);
    EXPECT_EQ(gift.note, "This is a gift card on Shopify, so it starts left out.");
    const auto& archived = draft.products[1];
    EXPECT_FALSE(archived.include);
    EXPECT_EQ(archived.note, "This product is archived on Shopify, so it starts left out.");
    EXPECT_EQ(archived.sold_file, "fraction-cards.pdf");
    EXPECT_EQ(archived.sold_choices.at(0), (drafts::FileChoice{"fraction-cards.pdf", 3, 1'600'000'000}));
    const auto& draft_status = draft.products[2];
    EXPECT_TRUE(draft_status.include);
    EXPECT_FALSE(draft_status.note);
    EXPECT_EQ(draft_status.folder, "3");
    EXPECT_EQ(draft_status.sold_file, "telling time.zip");
    const auto& weak = draft.products[3];
    EXPECT_FALSE(weak.include);
    EXPECT_EQ(weak.note, "We couldn't find a file named like this product. Choose the file you sell.");
    EXPECT_FALSE(weak.sold_file);
    ASSERT_EQ(weak.sold_choices.size(), 1u);
    EXPECT_EQ(weak.sold_choices[0].path, "decimal notes.pdf");

    EXPECT_EQ(draft.root, root.path());
    EXPECT_EQ(draft.store_name, "Shop");
    EXPECT_EQ(draft.origin, "x.myshopify.com");
    EXPECT_EQ(draft.source, "shopify");
    EXPECT_EQ(draft.default_price_cents, 0);
    EXPECT_TRUE(draft.reviews.empty() && draft.skipped.empty() && !draft.banner);

    const drafts::FolderDraft none = shopify_products_to_drafts(root.path(), "x", "", {}, {});
    EXPECT_TRUE(none.products.empty());
    EXPECT_EQ(none.source, "shopify");
}

TEST(ShopifyDrafts, TextFields) {
    test::TempFolder root;
    ShopifyProduct product = store_product("9", "h", "  Cats & Dogs 3rd grade ");
    product.description_html = " \n ";
    product.price = "12.50";
    product.product_type = " Bundle ";
    product.tags = {"fractions", "History"};
    const auto one = only_product(shopify_products_to_drafts(root.path(), "o", "s", {product}, {}));
    EXPECT_EQ(one.title, "Cats & Dogs 3rd grade");
    EXPECT_EQ(one.description, "<p>Cats &amp; Dogs 3rd grade</p>");
    EXPECT_EQ(one.price_cents, 1250);
    EXPECT_EQ(one.subject, "History");
    EXPECT_EQ(one.subject_folder, "Bundle");
    EXPECT_EQ(one.grades, (std::vector<std::string>{"3"}));
    EXPECT_FALSE(one.resource_type);

    product.description_html = "  <p>Hi</p>\n";
    product.price = "$3";
    product.product_type = "math";
    product.tags = {"History"};
    const auto two = only_product(shopify_products_to_drafts(root.path(), "o", "s", {product}, {}));
    EXPECT_EQ(two.description, "<p>Hi</p>");
    EXPECT_FALSE(two.price_cents);
    EXPECT_EQ(two.subject, "Math");
    EXPECT_EQ(two.subject_folder, "math");

    product.product_type = "";
    product.tags = {"Bundle"};
    product.price.reset();
    const auto three = only_product(shopify_products_to_drafts(root.path(), "o", "s", {product}, {}));
    EXPECT_EQ(three.subject, "");
    EXPECT_FALSE(three.subject_folder);
    EXPECT_FALSE(three.price_cents);
}

TEST(ShopifyDrafts, ResourceTypesInTableOrder) {
    const std::filesystem::path root = "/nowhere-at-all";
    struct Case {
        std::string type;
        std::vector<std::string> tags;
        std::optional<std::string> resource_type;
    };
    const Case cases[] = {
        {" worksheets ", {}, "Worksheets"},
        {"Bundle", {"task cards"}, "Task Cards"},
        {"games", {"worksheets"}, "Worksheets"},
        {"", {" task cards"}, std::nullopt},  // tags are compared as they are
        {"", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        ShopifyProduct product = store_product("1", "h", "T");
        product.product_type = c.type;
        product.tags = c.tags;
        EXPECT_EQ(only_product(shopify_products_to_drafts(root, "o", "s", {product}, {})).resource_type,
                  c.resource_type)
            << c.type;
    }
}

TEST(ShopifyDrafts, Pictures) {
    test::TempFolder root;
    PictureMap pictures;
    for (int i = 1; i <= 7; ++i) pictures["7"].push_back("/cache/p" + std::to_string(i) + ".jpg");
    pictures["1"] = {root.path() / "inside.png"};
    pictures["0"] = {};
    const std::vector<ShopifyProduct> products = {store_product("7", "a", "A"), store_product("1", "b", "B"),
                                                  store_product("0", "c", "C"), store_product("x", "d", "D")};
    const drafts::FolderDraft draft = shopify_products_to_drafts(root.path(), "o", "s", products, pictures);
    EXPECT_EQ(draft.products[0].cover, "/cache/p1.jpg");
    EXPECT_EQ(draft.products[0].previews, (std::vector<std::string>{"/cache/p2.jpg", "/cache/p3.jpg", "/cache/p4.jpg",
                                                                    "/cache/p5.jpg", "/cache/p6.jpg"}));
    EXPECT_EQ(draft.products[0].pictures.size(), 7u);
    EXPECT_EQ(draft.products[1].cover, "inside.png");
    EXPECT_TRUE(draft.products[1].previews.empty());
    EXPECT_EQ(draft.products[1].pictures, (std::vector<std::string>{"inside.png"}));
    for (const std::size_t p : {2u, 3u}) {
        EXPECT_FALSE(draft.products[p].cover);
        EXPECT_TRUE(draft.products[p].previews.empty() && draft.products[p].pictures.empty());
    }
}

}  // namespace
}  // namespace vd::stores
