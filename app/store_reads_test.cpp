#include "app/store_reads.hpp"

#include "app/account.hpp"
#include "app/service.hpp"
#include "app/store_sign_ins.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/fake_marketplace_etsy.hpp"
#include "vd-core/drafts/draft_file.hpp"
#include "tests/support/recording_events.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/tls_peer.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <gtest/gtest.h>


#include "vd-core/stores/sign_in.hpp"
#include "vd-core/upload/client.hpp"

namespace vd::app {
namespace {

namespace fs = std::filesystem;

using Events = test::RecordingEvents;

TEST(StoreReadHelpers, StoreNamesAndCurrencies) {
    EXPECT_EQ(usable_store_name(std::string(" Ms K ")), " Ms K ");
    EXPECT_EQ(usable_store_name(std::string("  ")), std::nullopt);
    EXPECT_EQ(usable_store_name(std::nullopt), std::nullopt);
    EXPECT_EQ(shop_currency(std::string("USD")), std::nullopt);
    EXPECT_EQ(shop_currency(std::string("")), std::nullopt);
    EXPECT_EQ(shop_currency(std::nullopt), std::nullopt);
    EXPECT_EQ(shop_currency(std::string("CAD")), "CAD");
    EXPECT_EQ(shop_currency(std::string("usd")), "usd");
    EXPECT_EQ(failed_pictures_note(1, "Shopify"),
              "1 picture couldn't be downloaded from Shopify. Choose another picture where a cover is missing.");
    EXPECT_EQ(failed_pictures_note(3, "Etsy"),
              "3 pictures couldn't be downloaded from Etsy. Choose another picture where a cover is missing.");
}

TEST(StoreReadHelpers, PictureStepSendsAnEventPerAddress) {
    test::TlsPeer peer({"i.etsystatic.com"}, [](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/bad.jpg") {
            res.status = 404;
            return;
        }
        res.set_content("JPEG" + req.path, "image/jpeg");
    });
    stores::StoreReadEnv env;
    env.ca_file = peer.ca_file();
    env.connect_to = peer.connect_to();
    test::TempFolder temp{"vd-pictures"};
    const std::vector<std::string> first{"https://i.etsystatic.com/a.jpg", "https://i.etsystatic.com/bad.jpg"};
    const std::vector<std::string> none;
    const std::vector<std::string> second{"https://i.etsystatic.com/b.jpg", "https://elsewhere.example/c.jpg"};
    const std::vector<PictureItem> items{{"1", first}, {"2", none}, {"3", second}};
    Events events;
    const auto got =
        download_store_pictures(items, temp.path() / "pictures", stores::etsy_picture_url_pattern(), "shopify-progress",
                                events, env);
    EXPECT_EQ(got.failed, 2u);
    ASSERT_EQ(got.pictures.size(), 2u);
    EXPECT_EQ(got.pictures.at("1").size(), 1u);
    EXPECT_EQ(got.pictures.at("3").size(), 1u);
    const auto seen = events.seen();
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, "shopify-progress");
        EXPECT_EQ(seen[i].second, fmt::format(R"({{"step":"pictures","done":{},"total":4}})", i + 1));
    }
}

TEST(StoreReads, FailInStepOrderBeforeTheStoreIsRead) {
    test::TempFolder temp{"vd-reads"};
    temp.write("a-file", "x");
    fs::create_directories(temp.path() / "files");
    const std::string files = (temp.path() / "files").string();
    Events events;
    const stores::StoreReadEnv env = stores::release();
    DataFolderLookup lookup = [&]() -> Result<fs::path, std::string> { return temp.path() / "data"; };

    const struct {
        bool key;
        std::string files;
        std::string shopify;
        std::string etsy;
    } cases[] = {
        {true, (temp.path() / "a-file").string(), "That folder could not be opened.", "That folder could not be opened."},
        {false, (temp.path() / "missing").string(), "That folder could not be opened.",
         "That folder could not be opened."},
        {false, files, std::string(NO_SAVED_KEY_TEXT), std::string(NO_SAVED_KEY_TEXT)},
        {true, files, "Connect Shopify first.", "Connect Etsy first."},
    };
    for (const auto& c : cases) {
        auto memory = std::make_shared<MemorySecretStore>();
        if (c.key) memory->put(API_KEY_ACCOUNT, "vdk_test_key");
        PasswordStore store(memory);
        const StoreReadContext context{store, util::system_clock(), events, lookup, env};
        const auto shopify = shopify_read(context, c.files, std::nullopt);
        ASSERT_FALSE(shopify) << c.shopify;
        EXPECT_EQ(shopify.error(), c.shopify);
        const auto etsy = etsy_read(context, c.files, std::string("Ms K"));
        ASSERT_FALSE(etsy) << c.etsy;
        EXPECT_EQ(etsy.error(), c.etsy);
    }
    EXPECT_TRUE(events.seen().empty());
    EXPECT_FALSE(fs::exists(temp.path() / "data"));
}

// A signed-in Etsy shop on the fake marketplace; pictures on a local TLS peer.
class EtsyShopRead : public ::testing::Test {
protected:
    test::ScopedEnv scoped;
    test::FakeMarketplace fake;
    test::TempFolder temp{"vd-etsy-read"};
    std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
    PasswordStore store{memory};
    Events events;
    test::TlsPeer pictures{{"i.etsystatic.com"}, [](const httplib::Request& req, httplib::Response& res) {
                               if (req.path.starts_with("/102/")) {
                                   res.status = 404;
                                   return;
                               }
                               res.set_content("JPEG", "image/jpeg");
                           }};
    stores::StoreReadEnv env;
    DataFolderLookup lookup = [this]() -> Result<fs::path, std::string> { return temp.path() / "data"; };
    std::string files;
    stores::EtsyTokens tokens;

    void SetUp() override {
        scoped.set(std::string(GATEWAY_URL_VARIABLE), fake.base_url());
        env.ca_file = pictures.ca_file();
        env.connect_to = pictures.connect_to();
        fs::create_directories(temp.path() / "files");
        files = (temp.path() / "files").string();
        memory->put(API_KEY_ACCOUNT, test::FAKE_PAID_KEY);
        // Connect: the grant from the connect page's redirect, redeemed with its verifier.
        const auto challenge = stores::make_sign_in_challenge().value();
        httplib::Client http(fake.base_url());
        const auto page = http.Get("/etsy/connect?challenge=" + stores::percent_encode(challenge.challenge) +
                                   "&port=1");
        ASSERT_TRUE(page);
        const std::string location = page->get_header_value("Location");
        const auto at = location.find("grant=");
        ASSERT_NE(at, std::string::npos) << location;
        const auto client = upload::new_api_client(fake.base_url(), test::FAKE_PAID_KEY);
        tokens = stores::redeem_etsy_grant(client, location.substr(at + 6), challenge.verifier).value();
        ASSERT_TRUE(save_etsy_tokens(store, tokens));
    }

    Result<std::string, std::string> read(const std::optional<std::string>& name = std::nullopt) {
        const StoreReadContext context{store, util::system_clock(), events, lookup, env};
        return etsy_read(context, files, name);
    }

    void expect_no_token_in(const std::string& text) const {
        EXPECT_EQ(text.find(tokens.access_token), std::string::npos);
        EXPECT_EQ(text.find(*tokens.refresh_token), std::string::npos);
        EXPECT_EQ(text.find(test::FAKE_PAID_KEY), std::string::npos);
    }
};

TEST_F(EtsyShopRead, ARefusedTokenIsRenewedOnceAndTheRenewedOneIsKept) {
    // The shop takes only the token the first renewal will hand out.
    fake.set_etsy_token("etsy-access-3");
    const auto answer = read(std::string(" Ms K "));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(fake.requests("POST", "/etsy/refresh").size(), 1u);
    const auto kept = load_etsy_tokens(store);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->access_token, "etsy-access-3");
    EXPECT_EQ(kept->shop, "Test Shop");

    const Json result = util::parse_json(*answer).value();
    EXPECT_EQ(result["draft"]["store_name"], " Ms K ");
    EXPECT_TRUE(result["currency"].is_null());
    const Json& notes = result["notes"];
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes[0], "We found 2 reviews from your Etsy shop. They come with your products.");
    EXPECT_EQ(notes.back(),
              "1 picture couldn't be downloaded from Etsy. Choose another picture where a cover is missing.");
    EXPECT_TRUE(fs::exists(temp.path() / "data" / "etsy-sets" / "test-shop" / "pictures"));
    EXPECT_TRUE(fs::exists(temp.path() / "data" / "etsy-sets" / "test-shop" / drafts::DRAFT_FILE_NAME));

    // Every listing step comes before the pictures, and nothing carries a token.
    bool pictures_seen = false;
    for (const auto& [name, payload] : events.seen()) {
        EXPECT_EQ(name, "etsy-progress");
        const bool picture = payload.find("\"pictures\"") != std::string::npos;
        EXPECT_TRUE(picture || !pictures_seen) << payload;
        pictures_seen = pictures_seen || picture;
        expect_no_token_in(payload);
    }
    EXPECT_TRUE(pictures_seen);
    expect_no_token_in(*answer);
}

TEST_F(EtsyShopRead, RefusedTwiceAsksToConnectAgain) {
    fake.set_etsy_token("never-handed-out");
    const auto answer = read();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Your Etsy sign-in has run out. Connect Etsy again.");
    EXPECT_EQ(fake.requests("POST", "/etsy/refresh").size(), 1u);
    EXPECT_FALSE(fs::exists(temp.path() / "data"));
}

TEST_F(EtsyShopRead, NoDataFolderAndAnEmptyShop) {
    lookup = []() -> Result<fs::path, std::string> { return fail(std::string("no home folder was found")); };
    fake.set_etsy_token(tokens.access_token);
    auto answer = read();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "This computer has no folder for app data: no home folder was found");

    Json data = test::default_etsy_data();
    for (auto& [state, list] : data["listings"].items()) list = Json::array();
    fake.set_etsy_data(data);
    answer = read();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "We didn't find any listings in your Etsy shop.");
}

}  // namespace
}  // namespace vd::app
