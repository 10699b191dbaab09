#include "vd-core/stores/etsy.hpp"

#include "tests/support/fake_marketplace.hpp"
#include "tests/support/fake_marketplace_etsy.hpp"
#include "tests/support/folder_tree.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vd::stores {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeMarketplace;

// ---- fields

TEST(EtsyFields, Ids) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"12345", "12345"}, {"\"12345\"", "12345"}, {"\"012\"", "012"}, {"0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"\"12a45\"", std::nullopt}, {"\"\"", std::nullopt}, {"-5", std::nullopt}, {"12.0", std::nullopt},
        {"1e2", std::nullopt}, {"null", std::nullopt}, {"[1]", std::nullopt}, {"\" 12\"", std::nullopt},
    };
    for (const auto& [json, id] : cases) {
        EXPECT_EQ(json_id_text(Json::parse(json)), id) << json;
    }
}

TEST(EtsyFields, Listings) {
    struct Case {
        std::string item;
        std::optional<std::int64_t> price;
        std::string type;
    };
    const std::vector<Case> cases = {
        {R"({"listing_id":1,"price":{"amount":1999,"divisor":100}})", 1999, ""},
        {R"({"listing_id":1,"price":{"amount":1,"divisor":3}})", 33, ""},
        {R"({"listing_id":1,"price":{"amount":5,"divisor":1000}})", 1, ""},
        {R"({"listing_id":1,"price":{"amount":-1999,"divisor":100}})", -1998, ""},  // truncated toward zero
        {R"({"listing_id":1,"price":{"amount":1999,"divisor":0}})", std::nullopt, ""},
        {R"({"listing_id":1,"price":{"amount":19.99,"divisor":100}})", std::nullopt, ""},
        {R"({"listing_id":1,"price":{"amount":"1999","divisor":100}})", std::nullopt, ""},
        {R"({"listing_id":1,"price":{"amount":92233720368547759,"divisor":1}})", std::nullopt, ""},
        {R"({"listing_id":1,"price":{"amount":9223372036854775807,"divisor":100}})", std::nullopt, ""},
        {R"({"listing_id":1,"listing_type":"","type":"download"})", std::nullopt, "download"},
        {R"({"listing_id":1,"listing_type":"Physical","type":"download"})", std::nullopt, "Physical"},
        {R"({"listing_id":1,"listing_type":7,"type":""})", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        std::vector<EtsyListing> listings;
        read_etsy_listing(Json::parse(c.item), listings);
        ASSERT_EQ(listings.size(), 1u) << c.item;
        EXPECT_EQ(listings[0].price_cents, c.price) << c.item;
        EXPECT_EQ(listings[0].listing_type, c.type) << c.item;
    }

    Json images = Json::array();
    for (int rank : {3, 1, 2, 12, 11, 10, 9, 8, 7, 6, 5, 4}) {
        images.push_back(Json{{"rank", rank}, {"url_fullxfull", "r" + std::to_string(rank)}});
    }
    images.push_back(Json{{"rank", 1}, {"url_fullxfull", "r1-second"}});
    images.push_back(Json{{"rank", 0}});
    images.push_back(Json{{"url_fullxfull", "no-rank"}});
    const Json item = {{"listing_id", "77"},
                       {"title", "<b>Fractions</b> &amp; more"},
                       {"description", "  as sent  "},
                       {"state", "active"},
                       {"url", "https://www.etsy.com/listing/77"},
                       {"tags", Json::array({"Math", 5, "Art"})},
                       {"price", {{"amount", 450}, {"divisor", 100}, {"currency_code", "USD"}}},
                       {"images", images}};
    std::vector<EtsyListing> listings;
    read_etsy_listing(item, listings);
    read_etsy_listing(Json{{"listing_id", "x"}, {"images", images}}, listings);  // no id: nothing
    ASSERT_EQ(listings.size(), 1u);
    const EtsyListing& l = listings[0];
    EXPECT_EQ(l.title, "Fractions & more");
    EXPECT_EQ(l.description, "  as sent  ");
    EXPECT_EQ(l.tags, (std::vector<std::string>{"Math", "Art"}));
    EXPECT_EQ(l.currency_code, "USD");
    EXPECT_EQ(l.images, (std::vector<std::string>{"r1", "r1-second", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"}));

    const auto files = read_listing_files(Json::parse(
        R"({"results":[{"rank":2,"filename":"b.pdf","size_bytes":18446744073709551615},{"filename":"none.pdf"},
                       {"rank":1,"filename":"a.pdf","size_bytes":-3},{"rank":1,"size_bytes":5},{"rank":1,"filename":"c.pdf","size_bytes":1.5}]})"));
    EXPECT_EQ(files, (std::vector<EtsyFile>{{"a.pdf", 0}, {"c.pdf", 0}, {"b.pdf", 18446744073709551615u}, {"none.pdf", 0}}));
    EXPECT_TRUE(read_listing_files(Json::parse(R"({"results":{}})")).empty());
}

TEST(EtsyFields, Reviews) {
    std::vector<EtsyReview> reviews;
    for (const char* item : {
             R"({"listing_id":1,"rating":5,"review":"Great","transaction_id":"9","create_timestamp":10,"created_timestamp":20})",
             R"({"listing_id":"2","rating":-1,"created_timestamp":20,"transaction_id":"x"})",
             R"({"listing_id":3,"rating":4,"create_timestamp":10.5,"created_timestamp":2.0})",
             R"({"listing_id":4,"rating":4.0})",
             R"({"rating":4})",
         }) {
        read_etsy_review(Json::parse(item), reviews);
    }
    EXPECT_EQ(reviews, (std::vector<EtsyReview>{{"1", "9", 5, "Great", 10},
                                                {"2", std::nullopt, -1, "", 20},
                                                {"3", std::nullopt, 4, "", std::nullopt}}));
}

TEST(EtsyFields, RetryAfter) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"3", 3}, {" +120\t", 120}, {"0", 0}, {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt}, {"3\x7f", std::nullopt}, {"1.5", std::nullopt},
    };
    for (const auto& [value, seconds] : cases) {
        EXPECT_EQ(retry_after_seconds(value), seconds) << value;
    }
}

// ---- over the fake proxy

class EtsyRead : public ::testing::Test {
protected:
    test::ScopedEnv proxies;
    FakeMarketplace fake;
    upload::ApiClient client = upload::new_api_client(fake.base_url(), test::FAKE_PAID_KEY);
    util::FakeSleeper sleeper;
    std::vector<std::chrono::nanoseconds> waits;
    StoreReadEnv env = [this] {
        StoreReadEnv e;
        e.sleeper = &sleeper;
        sleeper.on_sleep([this](std::chrono::nanoseconds d) { waits.push_back(d); });
        return e;
    }();
    std::vector<std::pair<std::string, std::uint64_t>> reports;

    Result<EtsyShop, StoreReadError> read(const upload::ApiClient& with, const std::string& token = test::FAKE_ETSY_TOKEN) {
        return read_etsy_shop(with, token,
                              [this](std::string_view step, std::uint64_t done) {
                                  reports.emplace_back(std::string(step), done);
                              },
                              env);
    }
    Result<EtsyShop, StoreReadError> read() { return read(client); }
    std::string text_of(const Result<EtsyShop, StoreReadError>& result) {
        return result ? std::string("(read)") : result.error().text;
    }
};

TEST_F(EtsyRead, TheDefaultShop) {
    const auto shop = read();
    ASSERT_TRUE(shop) << shop.error().text;
    EXPECT_EQ(shop->shop_id, "12345");
    EXPECT_EQ(shop->shop_name, "Test Shop");
    EXPECT_EQ(shop->currency_code, "USD");
    ASSERT_EQ(shop->listings.size(), 3u);  // 101 once, though active and expired
    EXPECT_EQ(shop->listings[0].listing_id, "101");
    EXPECT_EQ(shop->listings[0].state, "active");
    EXPECT_EQ(shop->listings[0].files, (std::vector<EtsyFile>{{"fractions-a.pdf", 100}, {"fractions-b.pdf", 200}}));
    EXPECT_EQ(shop->listings[0].price_cents, 450);
    EXPECT_TRUE(shop->listings[2].files.empty());  // physical
    ASSERT_EQ(shop->reviews.size(), 2u);
    EXPECT_EQ(shop->reviews[0].transaction_id, "9001");
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::uint64_t>>{
                           {"listings", 2}, {"listings", 2}, {"listings", 3}, {"listings", 4},
                           {"files", 500}, {"files", 1000}, {"reviews", 2}}));

    const auto log = fake.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].target, "/etsy/api/v3/application/users/me");
    EXPECT_EQ(log[0].header("X-Veldramart-Api-Key"), test::FAKE_PAID_KEY);
    EXPECT_EQ(log[0].header("Accept"), "application/json");
    EXPECT_EQ(log[0].header("X-Etsy-Token"), test::FAKE_ETSY_TOKEN);
    EXPECT_EQ(log[2].target, "/etsy/api/v3/application/shops/12345/listings?state=active&includes=Images&limit=100&offset=0");
    EXPECT_EQ(log.back().target, "/etsy/api/v3/application/shops/12345/reviews?limit=100&offset=0");
    EXPECT_EQ(fake.requests("GET", "/etsy/api/v3/application/shops/12345/listings/103/files").size(), 0u);
    EXPECT_EQ(waits.size(), log.size());  // 250 ms before every request, nothing else
    for (const auto wait : waits) EXPECT_EQ(wait, 250ms);
}

TEST_F(EtsyRead, ShopIds) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"12345", true}, {"\"12345\"", true}, {"\"12a45\"", false}, {"\"\"", false}, {"-5", false}, {"12.0", false}};
    for (const auto& [shop_id, found] : cases) {
        Json data = test::default_etsy_data();
        data["me"]["shop_id"] = Json::parse(shop_id);
        fake.set_etsy_data(data);
        const auto shop = read();
        if (found) {
            ASSERT_TRUE(shop) << shop_id;
            EXPECT_EQ(shop->shop_id, "12345");
        } else {
            EXPECT_EQ(text_of(shop), "This Etsy account has no shop. Sign in with the account that owns your shop.")
                << shop_id;
        }
    }
}

TEST_F(EtsyRead, PagesAndFileReports) {
    Json data = test::default_etsy_data();
    Json active = Json::array();
    for (int i = 1; i <= 150; ++i) {
        active.push_back(Json{{"listing_id", i}, {"title", "L"}, {"listing_type", i <= 3 ? "download" : "physical"}});
    }
    data["listings"] = {{"active", active}};
    data["reviews"] = Json::array();
    fake.set_etsy_data(data);
    const auto shop = read();
    ASSERT_TRUE(shop) << shop.error().text;
    EXPECT_EQ(shop->listings.size(), 150u);
    const auto pages = fake.requests("GET", "/etsy/api/v3/application/shops/12345/listings");
    ASSERT_EQ(pages.size(), 5u);
    EXPECT_TRUE(pages[0].target.ends_with("state=active&includes=Images&limit=100&offset=0"));
    EXPECT_TRUE(pages[1].target.ends_with("state=active&includes=Images&limit=100&offset=100"));
    EXPECT_TRUE(pages[2].target.ends_with("state=draft&includes=Images&limit=100&offset=0"));
    std::vector<std::uint64_t> files;
    for (const auto& [step, done] : reports) {
        if (step == "files") files.push_back(done);
    }
    EXPECT_EQ(files, (std::vector<std::uint64_t>{333, 666, 1000}));

    for (auto& item : active) item["listing_type"] = "physical";
    data["listings"] = {{"active", active}};
    fake.set_etsy_data(data);
    fake.clear_log();
    reports.clear();
    ASSERT_TRUE(read());
    for (const auto& request : fake.log()) EXPECT_FALSE(request.path.ends_with("/files")) << request.path;
    for (const auto& [step, done] : reports) EXPECT_NE(step, "files");

    // An empty page ends the paging whatever its count says.
    fake.override_route("GET", "/etsy/api/v3/application/shops/12345/reviews", {200, R"({"count":50,"results":[]})"});
    fake.clear_log();
    ASSERT_TRUE(read());
    EXPECT_EQ(fake.requests("GET", "/etsy/api/v3/application/shops/12345/reviews").size(), 1u);
}

TEST_F(EtsyRead, RateLimitsAndOutagesAreWaitedOut) {
    const std::string me = "/etsy/api/v3/application/users/me";
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::chrono::nanoseconds> waits;  // after the first 250 ms
    };
    const std::vector<Case> cases = {
        {{{"Retry-After", "3"}}, {3s}},
        {{{"retry-after", "120"}}, {60s}},
        {{{"Retry-After", "0"}}, {}},
        {{{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, {2s}},
        {{}, {2s}},
    };
    for (const Case& c : cases) {
        fake.clear_scripts();
        fake.override_route("GET", me, FakeAnswer(429, "{}", "application/json", c.headers), 1);
        waits.clear();
        const auto got = etsy_api_get(client, test::FAKE_ETSY_TOKEN, "/v3/application/users/me", env);
        ASSERT_TRUE(got) << got.error().text;
        std::vector<std::chrono::nanoseconds> expected = {250ms};
        expected.insert(expected.end(), c.waits.begin(), c.waits.end());
        expected.push_back(250ms);
        EXPECT_EQ(waits, expected);
    }

    fake.clear_scripts();
    fake.override_route("GET", me, {503, ""});
    fake.clear_log();
    waits.clear();
    const auto down = etsy_api_get(client, test::FAKE_ETSY_TOKEN, "/v3/application/users/me", env);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().text, "Veldramart can't connect to Etsy right now. Try again later.");
    EXPECT_EQ(fake.requests("GET", me).size(), 7u);
    EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{250ms, 2s, 250ms, 4s, 250ms, 6s, 250ms, 8s, 250ms, 10s,
                                                            250ms, 12s, 250ms}));

    fake.clear_scripts();
    fake.override_route("GET", me, {429, R"({"error":"Too many"})"});
    EXPECT_EQ(etsy_api_get(client, test::FAKE_ETSY_TOKEN, "/v3/application/users/me", env).error().text,
              "Etsy answered HTTP 429: Too many");
}

TEST_F(EtsyRead, Statuses) {
    const std::string shop_path = "/etsy/api/v3/application/shops/12345";
    struct Case {
        FakeAnswer answer;
        std::optional<std::string> text;  // none: SignInRejected
    };
    const std::vector<Case> cases = {
        {{401, R"({"error":"invalid_api_key"})"}, "Veldramart did not recognise that API key."},
        {{401, R"({"error":"expired token"})"}, std::nullopt},
        {{403, "{}"}, "That API key is not allowed to upload. Uploading needs a Paid plan."},
        {{404, R"({"error":"Shop gone"})"}, "Etsy answered HTTP 404: Shop gone"},
        {{404, "<html><body>Not here</body></html>", "text/html"}, "Etsy answered HTTP 404."},
        {{302, ""}, "Etsy answered HTTP 302."},
        {{500, "\xff\xfe broken"}, "Etsy answered HTTP 500."},
        {{200, "not json"}, "Etsy sent an answer this app cannot read."},
        {{200, ""}, "Etsy sent an answer this app cannot read."},
    };
    for (const Case& c : cases) {
        fake.clear_scripts();
        fake.override_route("GET", shop_path, c.answer);
        const auto shop = read();
        ASSERT_FALSE(shop) << c.answer.body;
        if (c.text) {
            EXPECT_EQ(shop.error(), StoreReadError::failed(*c.text)) << c.answer.body;
        } else {
            EXPECT_EQ(shop.error(), StoreReadError::sign_in_rejected()) << c.answer.body;
        }
    }
    fake.clear_scripts();
    EXPECT_EQ(read(client, "wrong-token").error(), StoreReadError::sign_in_rejected());
    EXPECT_EQ(text_of(read(upload::new_api_client(fake.base_url(), "unknown-key"))),
              "Veldramart did not recognise that API key.");
    EXPECT_EQ(text_of(read(upload::new_api_client(fake.base_url(), test::FAKE_FREE_KEY))),
              "That API key is not allowed to upload. Uploading needs a Paid plan.");
}

TEST_F(EtsyRead, NoTextHoldsKeyOrToken) {
    const std::string key = "key-0123456789abcdef";
    const std::string token = "tok-0123456789abcdef";
    fake.add_key(key);
    fake.set_etsy_token(token);
    const upload::ApiClient own = upload::new_api_client(fake.base_url(), key);
    fake.override_route("GET", "/etsy/api/v3/application/users/me",
                        {500, Json{{"error", "bad " + key + " and " + token + " " + std::string(170, 'z') + token}}.dump()});
    const std::string text = text_of(read(own, token));
    EXPECT_EQ(text.rfind("Etsy answered HTTP 500: bad [redacted] and [redacted]", 0), 0u) << text;
    EXPECT_EQ(text.find("0123"), std::string::npos) << text;

    // A transport failure that names the key and the token.
    const auto unreachable = read(upload::new_api_client("http://127.0.0.1:1", "127.0.0.1"), "127.0.0.1");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().text.rfind("Could not reach Veldramart: ", 0), 0u) << unreachable.error().text;
    EXPECT_EQ(unreachable.error().text.find("127.0.0.1"), std::string::npos) << unreachable.error().text;
}

// ---- listings to drafts

EtsyListing etsy_listing(std::string id, std::string title, std::string state = "active",
                         std::vector<EtsyFile> files = {}) {
    EtsyListing listing;
    listing.listing_id = std::move(id);
    listing.title = std::move(title);
    listing.state = std::move(state);
    listing.listing_type = "download";
    listing.files = std::move(files);
    return listing;
}

TEST(EtsyDrafts, LeftOutRulesAndMatchedFiles) {
    test::TempFolder root;
    test::make_tree(root.path(), {{"alpha.pdf", "1", {}, {}}, {"beta.pdf", "22", {}, {}},
                                  {"gamma.pdf", "333", {}, {}}, {"delta.pdf", "4444", {}, {}}});
    std::vector<EtsyListing> listings = {
        etsy_listing("1", "Alpha", "expired"),
        etsy_listing("2", "Alpha"),
        etsy_listing("3", "Beta", "draft", {{"beta.pdf", 2}}),
        etsy_listing("4", "Gamma", "active", {{"g1.pdf", 0}, {"g2.pdf", 0}}),
        etsy_listing("5", "Missing", "active", {{"a.pdf", 9}, {"b.zip", 8}}),
        etsy_listing("6", "Delta", "expired"),
        etsy_listing("7", "Nothing", "inactive"),
    };
    listings[0].listing_type = "physical";
    const EtsyDrafts result = etsy_listings_to_drafts(root.path(), {"42", "Shop"}, listings, {}, {});
    const auto& p = result.draft.products;
    ASSERT_EQ(p.size(), 7u);
    struct Expect {
        bool include;
        std::optional<std::string> sold_file;
        std::optional<std::string> note;
    };
    const Expect expected[] = {
        {false, "alpha.pdf",
         "Etsy ships this as a physical item, so it starts left out. Veldramart sells downloads only."},
        {false, std::nullopt, "We couldn't find the file for this listing. Choose the file you sell."},
        {true, "beta.pdf", std::nullopt},
        {true, "gamma.pdf",
         "This listing has 2 files on Etsy. Veldramart sells one file per product, so zip them together or choose one."},
        {false, std::nullopt, "We couldn't find a.pdf, b.zip in your folder. Choose the file you sell."},
        {false, "delta.pdf", "This listing is expired on Etsy, so it starts left out."},
        {false, std::nullopt, "This listing is inactive on Etsy, so it starts left out."},
    };
    for (std::size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i].include, expected[i].include) << i;
        EXPECT_EQ(p[i].sold_file, expected[i].sold_file) << i;
        EXPECT_EQ(p[i].note, expected[i].note) << i;
        EXPECT_EQ(p[i].folder, listings[i].listing_id);
        EXPECT_EQ(p[i].source_id, listings[i].listing_id);
    }
    EXPECT_EQ(p[1].sold_choices.at(0).path, "alpha.pdf");  // offered, but held by the physical listing
    EXPECT_EQ(result.draft.source, "etsy");
    EXPECT_EQ(result.draft.store_name, "Shop");
    EXPECT_EQ(result.draft.origin, "Shop");
}

TEST(EtsyDrafts, TextFieldsAndPictures) {
    EtsyListing a = etsy_listing("a", "  Fractions 3rd grade ");
    a.description = "First line\r\nSecond line\r\n\r\n\r\n  Cats & dogs <3 \n\n \n";
    a.tags = {"Math", "worksheets"};
    a.price_cents = 1299;
    EtsyListing b = etsy_listing("b", " Tom & Jerry ");
    b.description = " \r\n\r\n ";
    b.tags = {"Digital download", "Games", "science"};
    EtsyListing c = etsy_listing("c", "");
    PictureMap pictures;
    for (int i = 1; i <= 7; ++i) pictures["a"].push_back("/pics/" + std::to_string(i) + ".jpg");
    pictures["b"] = {"/pics/only.jpg"};
    const EtsyDrafts result = etsy_listings_to_drafts("/nowhere-at-all", {"42", ""}, {a, b, c}, {}, pictures);
    const auto& p = result.draft.products;
    EXPECT_EQ(p[0].title, "Fractions 3rd grade");
    EXPECT_EQ(p[0].description, "<p>First line<br>Second line</p><p>Cats &amp; dogs &lt;3</p>");
    EXPECT_EQ(p[0].subject, "Math");
    EXPECT_EQ(p[0].resource_type, "Worksheets");
    EXPECT_EQ(p[0].grades, (std::vector<std::string>{"3"}));
    EXPECT_EQ(p[0].price_cents, 1299);
    EXPECT_FALSE(p[0].subject_folder);
    EXPECT_EQ(p[0].cover, "/pics/1.jpg");
    EXPECT_EQ(p[0].previews, (std::vector<std::string>{"/pics/2.jpg", "/pics/3.jpg", "/pics/4.jpg", "/pics/5.jpg",
                                                       "/pics/6.jpg"}));
    EXPECT_EQ(p[0].pictures.size(), 7u);
    EXPECT_EQ(p[1].description, "<p>Tom &amp; Jerry</p>");
    EXPECT_EQ(p[1].resource_type, "Digital Download");
    EXPECT_EQ(p[1].subject, "Science");
    EXPECT_EQ(p[1].cover, "/pics/only.jpg");
    EXPECT_TRUE(p[1].previews.empty());
    EXPECT_FALSE(p[1].price_cents);
    EXPECT_EQ(p[2].description, "<p></p>");
    EXPECT_EQ(p[2].subject, "");
    EXPECT_FALSE(p[2].resource_type || p[2].cover);
    EXPECT_EQ(result.draft.store_name, "");
    EXPECT_EQ(result.draft.origin, "42");
}

TEST(EtsyDrafts, Reviews) {
    std::string chars_5000;
    for (int i = 0; i < 5000; ++i) chars_5000 += "\xC3\xA9";
    const std::vector<EtsyReview> reviews = {
        {"gone", "1", 5, "Great words", 0},
        {"gone", std::nullopt, 0, "", std::nullopt},
        {"x", std::nullopt, 5, "<p><br></p>", 0},
        {"x", std::nullopt, 0, "Fine", 0},
        {"x", std::nullopt, 6, "Fine", 0},
        {"x", std::nullopt, 4, "<b>" + chars_5000 + "</b>", -1},
        {"x", std::nullopt, 4, chars_5000 + "e", 0},
        {"x", "77", 1, " So &amp; so ", 253'402'300'800},
    };
    const EtsyDrafts result = etsy_listings_to_drafts("/nowhere-at-all", {"42", "S"}, {etsy_listing("x", "X")},
                                                      reviews, {});
    EXPECT_EQ(result.skipped_reviews, (SkippedReviewCounts{3, 2, 1}));
    ASSERT_EQ(result.draft.reviews.size(), 2u);
    const drafts::ReviewDraft& first = result.draft.reviews[0];
    EXPECT_EQ(first.source_id, "x");
    EXPECT_EQ(first.rating, 4);
    EXPECT_EQ(first.body, chars_5000);
    EXPECT_EQ(first.reviewer, "Teacher");
    EXPECT_EQ(first.reviewed_on, "1969-12-31T23:59:59Z");
    EXPECT_FALSE(first.review_source_id || first.title || first.reply || first.listing_url);
    const drafts::ReviewDraft& second = result.draft.reviews[1];
    EXPECT_EQ(second.body, "So & so");
    EXPECT_FALSE(second.reviewed_on);
    EXPECT_EQ(second.review_source_id, "etsy-77");

    const EtsyDrafts no_listings = etsy_listings_to_drafts("/nowhere-at-all", {"42", "S"}, {}, reviews, {});
    EXPECT_EQ(no_listings.skipped_reviews, (SkippedReviewCounts{0, 8, 0}));
    EXPECT_TRUE(no_listings.draft.products.empty() && no_listings.draft.reviews.empty());
}

TEST(EtsyDrafts, UtcTimestamps) {
    const std::vector<std::pair<std::int64_t, std::optional<std::string>>> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {1'709'647'629, "2024-03-05T14:07:09Z"},
        {951'782'400, "2000-02-29T00:00:00Z"},
        {-2'208'988'801, "1899-12-31T23:59:59Z"},
        {-62'167'219'200, "0000-01-01T00:00:00Z"},
        {253'402'300'799, "9999-12-31T23:59:59Z"},
        {-62'167'219'201, std::nullopt},
        {253'402'300'800, std::nullopt},
        {std::numeric_limits<std::int64_t>::min(), std::nullopt},
        {std::numeric_limits<std::int64_t>::max(), std::nullopt},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(utc_timestamp_text(seconds), text) << seconds;
}

TEST(EtsyDrafts, SkippedReviewSentences) {
    EXPECT_EQ(summarize_skipped_etsy_reviews({1, 0, 3}),
              (std::vector<std::string>{
                  "1 review has stars but no words, so it stays behind. Veldramart reviews need words.",
                  "3 reviews are longer than Veldramart allows, so they stay behind."}));
    EXPECT_EQ(summarize_skipped_etsy_reviews({0, 1, 0}),
              (std::vector<std::string>{"1 review is for listings that are gone from your shop, so it stays behind."}));
    EXPECT_EQ(summarize_skipped_etsy_reviews({2, 3, 1}).at(1),
              "3 reviews are for listings that are gone from your shop, so they stay behind.");
    EXPECT_TRUE(summarize_skipped_etsy_reviews({0, 0, 0}).empty());
}

}  // namespace
}  // namespace vd::stores
