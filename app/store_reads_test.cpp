#include "app/store_reads.hpp"

#include "app/account.hpp"
#include "app/service.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/tls_peer.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <mutex>

namespace vd::app {
namespace {

namespace fs = std::filesystem;

class Events final : public EventSink {
public:
    std::vector<std::pair<std::string, std::string>> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

protected:
    Result<void, std::string> deliver(std::string_view name, std::string payload) override {
        std::lock_guard lock(m_mutex);
        m_seen.emplace_back(name, std::move(payload));
        return {};
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_seen;
};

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

}  // namespace
}  // namespace vd::app
