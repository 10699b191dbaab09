#include "app/store_reads.hpp"

#include "app/account.hpp"
#include "app/service.hpp"
#include "app/store_sign_ins.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/fake_marketplace_etsy.hpp"
#include "vd-core/drafts/draft_file.hpp"
#include "tests/support/fake_picture_host.hpp"
#include "tests/support/fake_store_sign_in.hpp"
#include "tests/support/fake_shopify.hpp"
#include "tests/support/recording_events.hpp"
#include "tests/support/shopify_front.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/tls_peer.hpp"
#include "vd-core/util/files.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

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
        auto signed_in = test::fake_etsy_sign_in(fake);
        ASSERT_TRUE(signed_in) << signed_in.error();
        tokens = std::move(*signed_in);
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

TEST_F(EtsyShopRead, AShopNamedNothingKeepsItsPicturesInItsSetFolder) {
    fake.set_etsy_token(tokens.access_token);
    Json data = test::default_etsy_data();
    data["shop"]["shop_name"] = "";
    fake.set_etsy_data(data);
    const auto answer = read();
    ASSERT_TRUE(answer) << answer.error();
    const fs::path set_folder = temp.path() / "data" / "etsy-sets" / "12345";
    EXPECT_TRUE(fs::exists(set_folder / drafts::DRAFT_FILE_NAME));
    EXPECT_FALSE(fs::is_empty(set_folder / "pictures"));
    EXPECT_FALSE(fs::exists(temp.path() / "data" / "etsy-sets" / "pictures"));
    EXPECT_EQ(load_etsy_tokens(store)->shop, std::nullopt);
}

// Files may grow no larger than `bytes` while it lives (a write past it fails with EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_before);
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, m_before.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_signal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_before{};
    void (*m_signal)(int) = nullptr;
};

TEST_F(EtsyShopRead, ASaveThatFailsLeavesTheDraftFileAndKeepsThePictures) {
    fake.set_etsy_token(tokens.access_token);
    ASSERT_TRUE(read(std::string("Ms K")));
    const fs::path set_folder = temp.path() / "data" / "etsy-sets" / "test-shop";
    const std::string before = util::read_whole_file(set_folder / drafts::DRAFT_FILE_NAME).value();
    fs::remove_all(set_folder / "pictures");

    Result<std::string, std::string> answer = std::string();
    {
        // The pictures ("JPEG", 4 bytes) fit; the draft file does not.
        const FileSizeLimit limit(64);
        answer = read(std::string("Other name"));
    }
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("could not save your changes (")) << answer.error();
    EXPECT_EQ(util::read_whole_file(set_folder / drafts::DRAFT_FILE_NAME).value(), before);
    EXPECT_FALSE(fs::is_empty(set_folder / "pictures"));
    expect_no_token_in(answer.error());
}

// A Shopify store signed in on the fake marketplace, served under its own name over TLS with
// its pictures on a local host (the last one missing).
class ShopifyStoreRead : public ::testing::Test {
protected:
    static constexpr const char* SHOP = "ms-k.myshopify.com";
    test::ScopedEnv scoped;
    test::FakeMarketplace fake;
    test::TempFolder temp{"vd-shopify-read"};
    std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
    PasswordStore store{memory};
    Events events;
    test::FakePictureHost pictures;
    // The grant is token 2; the first renewal hands out token 3.
    test::FakeShopify shop{"shopify-access-3"};
    test::ShopifyFront front{SHOP, shop};
    stores::StoreReadEnv env = front.env();
    DataFolderLookup lookup = [this]() -> Result<fs::path, std::string> { return temp.path() / "data"; };
    std::string files;
    stores::ShopifyTokens tokens;

    void SetUp() override {
        scoped.set(std::string(GATEWAY_URL_VARIABLE), fake.base_url());
        fs::create_directories(temp.path() / "files");
        files = (temp.path() / "files").string();
        memory->put(API_KEY_ACCOUNT, test::FAKE_PAID_KEY);
        std::vector<std::string> urls;
        for (const char* path : {"/1.jpg", "/2.jpg", "/3.jpg", "/4.jpg"}) {
            if (std::string_view(path) != "/4.jpg") pictures.serve(path, test::PictureRoute::bytes("JPEG"));
            urls.push_back(pictures.base_url() + path);
        }
        shop.set_shop("Ms K Shop", "CAD");
        shop.set_products({test::shopify_product_node(1, "Fractions", {urls[0], urls[1]}),
                           test::shopify_product_node(2, "Maps", {urls[2], urls[3]})});
        auto signed_in = test::fake_shopify_sign_in(fake, SHOP);
        ASSERT_TRUE(signed_in) << signed_in.error();
        tokens = std::move(*signed_in);
        ASSERT_TRUE(save_shopify_tokens(store, tokens));
    }

    Result<std::string, std::string> read(const std::optional<std::string>& name) {
        const StoreReadContext context{store, util::system_clock(), events, lookup, env};
        return shopify_read(context, files, name);
    }
};

TEST_F(ShopifyStoreRead, ARefusedTokenIsRenewedAndTheStoreBecomesADraft) {
    const auto answer = read(std::string(" Ms K "));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(fake.requests("POST", "/shopify/refresh").size(), 1u);
    EXPECT_EQ(load_shopify_tokens(store)->access_token, "shopify-access-3");

    const Json result = util::parse_json(*answer).value();
    EXPECT_EQ(result["currency"], "CAD");
    EXPECT_EQ(result["draft"]["store_name"], " Ms K ");
    EXPECT_EQ(result["draft"]["products"].size(), 2u);
    EXPECT_EQ(result["notes"],
              Json::array({"1 picture couldn't be downloaded from Shopify. Choose another picture where a cover is "
                           "missing."}));
    const fs::path set_folder = temp.path() / "data" / "shopify-sets" / "ms-k-myshopify-com";
    EXPECT_TRUE(fs::exists(set_folder / drafts::DRAFT_FILE_NAME));
    EXPECT_FALSE(fs::is_empty(set_folder / "pictures"));

    // The one page, then the four pictures.
    std::vector<std::string> payloads;
    for (const auto& [name, payload] : events.seen()) {
        EXPECT_EQ(name, "shopify-progress");
        payloads.push_back(payload);
    }
    std::vector<std::string> expected{R"({"step":"products","done":2,"total":0})"};
    for (int i = 1; i <= 4; ++i) expected.push_back(fmt::format(R"({{"step":"pictures","done":{},"total":4}})", i));
    EXPECT_EQ(payloads, expected);
    for (const std::string& secret : {tokens.access_token, *tokens.refresh_token, std::string("shopify-access-3")}) {
        EXPECT_EQ(answer->find(secret), std::string::npos);
        for (const auto& payload : payloads) EXPECT_EQ(payload.find(secret), std::string::npos);
    }

    // A second read keeps the saved store name.
    const Json again = util::parse_json(read(std::string("Another")).value()).value();
    EXPECT_EQ(again["draft"]["store_name"], " Ms K ");
}

}  // namespace
}  // namespace vd::app
