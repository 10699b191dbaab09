#include "app/store_sign_ins.hpp"

#include "tests/support/fake_marketplace.hpp"
#include "vd-core/util/clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace vd::app {
namespace {

using stores::EtsyTokens;
using stores::ShopifyTokens;

constexpr std::int64_t T = 1'700'000'000;
constexpr const char* SHOPIFY_GOLDEN =
    R"({"shop":"s.myshopify.com","access_token":"a","refresh_token":null,"expires_at":-5,"refresh_expires_at":null})";
constexpr const char* ETSY_GOLDEN = R"({"access_token":"a","refresh_token":null,"expires_at":null,"shop":null})";

TEST(StoredSignIn, GoldenFormsRoundTrip) {
    const auto shopify = read_stored_shopify_tokens(SHOPIFY_GOLDEN);
    ASSERT_TRUE(shopify);
    EXPECT_EQ(*shopify, (ShopifyTokens{"s.myshopify.com", "a", std::nullopt, -5, std::nullopt}));
    EXPECT_EQ(shopify_tokens_json(*shopify), SHOPIFY_GOLDEN);
    const auto etsy = read_stored_etsy_tokens(ETSY_GOLDEN);
    ASSERT_TRUE(etsy);
    EXPECT_EQ(*etsy, (EtsyTokens{"a", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(etsy_tokens_json(*etsy), ETSY_GOLDEN);
    // Only an access token: the other members read back absent and are written as null.
    EXPECT_EQ(etsy_tokens_json(*read_stored_etsy_tokens(R"({"access_token":"a"})")), ETSY_GOLDEN);
}

TEST(StoredSignIn, ReadsAnyOrderSpacingAndUnknownMembers) {
    const auto shopify = read_stored_shopify_tokens(
        " {\n \"expires_at\" : 9223372036854775807, \"extra\": {\"x\": [1]},\t\"access_token\":\"a\", "
        "\"refresh_token\":\"r\", \"shop\":\"s.myshopify.com\", \"refresh_expires_at\": -9223372036854775808 } \n");
    ASSERT_TRUE(shopify);
    EXPECT_EQ(*shopify, (ShopifyTokens{"s.myshopify.com", "a", "r", std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::min()}));
    const auto etsy = read_stored_etsy_tokens(R"({"shop":"Shop","expires_at":7,"access_token":"a","more":1})");
    ASSERT_TRUE(etsy);
    EXPECT_EQ(*etsy, (EtsyTokens{"a", std::nullopt, 7, "Shop"}));
}

TEST(StoredSignIn, UnreadableTextsAreNoSignIn) {
    const char* both[] = {
        "",
        "x",
        "{}",
        "[]",
        R"({"access_token":"a","access_token":"b","shop":"s.myshopify.com"})",
        R"({"access_token":"a","shop":"s.myshopify.com","extra":{"k":1,"k":2}})",
        R"({"access_token":"a","shop":"s.myshopify.com"} x)",
        "\xEF\xBB\xBF{\"access_token\":\"a\",\"shop\":\"s.myshopify.com\"}",
        R"({"access_token":"a","shop":"s.myshopify.com","expires_at":1e3})",
        R"({"access_token":"a","shop":"s.myshopify.com","expires_at":"3600"})",
        R"({"access_token":"a","shop":"s.myshopify.com","expires_at":9223372036854775808})",
        R"({"access_token":"a","shop":"s.myshopify.com","expires_at":1.0})",
        R"({"access_token":5,"shop":"s.myshopify.com"})",
        R"({"access_token":"a","shop":"s.myshopify.com","refresh_token":5})",
    };
    for (const char* text : both) {
        EXPECT_FALSE(read_stored_shopify_tokens(text)) << text;
        EXPECT_FALSE(read_stored_etsy_tokens(text)) << text;
    }
    const char* shopify_only[] = {
        R"({"access_token":"a"})",
        R"({"access_token":"a","shop":null})",
        R"({"access_token":"a","shop":"S.myshopify.com"})",
        R"({"access_token":"a","shop":"evil.example"})",
        R"({"access_token":"a","shop":"s"})",
    };
    for (const char* text : shopify_only) {
        EXPECT_FALSE(read_stored_shopify_tokens(text)) << text;
    }
    EXPECT_FALSE(read_stored_etsy_tokens(R"({"access_token":"a","shop":5})"));
}

TEST(StoredSignIn, RenewalRuleNeverOverflows) {
    EXPECT_TRUE(renewal_due(T, T + 60));
    EXPECT_FALSE(renewal_due(T, T + 61));
    EXPECT_TRUE(renewal_due(T, std::numeric_limits<std::int64_t>::min()));
    EXPECT_FALSE(renewal_due(T, std::numeric_limits<std::int64_t>::max()));
    EXPECT_TRUE(renewal_due(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()));
}

class EnsureTest : public ::testing::Test {
protected:
    void SetUp() override { m_client = upload::new_api_client(m_fake.base_url(), test::FAKE_PAID_KEY); }

    void put_shopify(const ShopifyTokens& tokens) {
        m_memory->put(SHOPIFY_SIGN_IN_ACCOUNT, shopify_tokens_json(tokens));
    }
    void put_etsy(const EtsyTokens& tokens) { m_memory->put(ETSY_SIGN_IN_ACCOUNT, etsy_tokens_json(tokens)); }
    void answer(const std::string& path, int status, std::string body) {
        m_fake.clear_scripts();
        m_fake.override_route("POST", path, test::FakeAnswer(status, std::move(body)));
    }
    std::size_t refreshes(const std::string& path) const { return m_fake.requests("POST", path).size(); }

    test::FakeMarketplace m_fake;
    upload::ApiClient m_client;
    std::shared_ptr<MemorySecretStore> m_memory = std::make_shared<MemorySecretStore>();
    PasswordStore m_store{m_memory};
    util::FakeClock m_clock{T};
};

TEST_F(EnsureTest, ExpiryDecidesWhetherToRenew) {
    put_etsy({"a", "r", std::nullopt, "Shop"});
    EXPECT_EQ(ensure_etsy_tokens(m_store, m_client, false, m_clock).value().access_token, "a");
    put_etsy({"a", "r", T + 61, "Shop"});
    EXPECT_EQ(ensure_etsy_tokens(m_store, m_client, false, m_clock).value().access_token, "a");
    put_etsy({"a", "r", std::numeric_limits<std::int64_t>::max(), "Shop"});
    EXPECT_EQ(ensure_etsy_tokens(m_store, m_client, false, m_clock).value().access_token, "a");
    EXPECT_EQ(refreshes("/etsy/refresh"), 0U);

    answer("/etsy/refresh", 200, R"({"access_token":"new","expires_in":100})");
    put_etsy({"a", "r", T + 60, "Shop"});
    const auto renewed = ensure_etsy_tokens(m_store, m_client, false, m_clock);
    ASSERT_TRUE(renewed) << renewed.error();
    // The old refresh token and the saved shop stay.
    const EtsyTokens expected{"new", "r", T + 100, "Shop"};
    EXPECT_EQ(*renewed, expected);
    EXPECT_EQ(m_memory->peek(ETSY_SIGN_IN_ACCOUNT), etsy_tokens_json(expected));
    const auto sent = m_fake.requests("POST", "/etsy/refresh");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].raw_body, R"({"refresh_token":"r"})");

    put_etsy({"a", "r", std::numeric_limits<std::int64_t>::min(), std::nullopt});
    EXPECT_EQ(ensure_etsy_tokens(m_store, m_client, false, m_clock).value().access_token, "new");
}

TEST_F(EnsureTest, RunOutWithoutAsking) {
    put_etsy({"a", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(ensure_etsy_tokens(m_store, m_client, true, m_clock).error(),
              "Your Etsy sign-in has run out. Connect Etsy again.");
    put_shopify({"s.myshopify.com", "a", "r", T - 100, T});
    EXPECT_EQ(ensure_shopify_tokens(m_store, m_client, false, m_clock).error(), SHOPIFY_RUN_OUT_TEXT);
    put_shopify({"s.myshopify.com", "a", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(ensure_shopify_tokens(m_store, m_client, true, m_clock).error(), SHOPIFY_RUN_OUT_TEXT);
    EXPECT_TRUE(m_fake.log().empty());
}

TEST_F(EnsureTest, ShopifyRenewalTakesTheAnswer) {
    answer("/shopify/refresh", 200, R"({"shop":"Other-Store.myshopify.com","access_token":"new","expires_in":10})");
    put_shopify({"s.myshopify.com", "a", "r", T + 5, T + 1000});
    const auto renewed = ensure_shopify_tokens(m_store, m_client, false, m_clock);
    ASSERT_TRUE(renewed) << renewed.error();
    // refresh_expires_at is the answer's (none), not the old one.
    const ShopifyTokens expected{"other-store.myshopify.com", "new", "r", T + 10, std::nullopt};
    EXPECT_EQ(*renewed, expected);
    EXPECT_EQ(m_memory->peek(SHOPIFY_SIGN_IN_ACCOUNT), shopify_tokens_json(expected));
    const auto sent = m_fake.requests("POST", "/shopify/refresh");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].raw_body, R"({"shop":"s.myshopify.com","refresh_token":"r"})");
}

TEST_F(EnsureTest, FailedRenewalsLeaveTheEntry) {
    struct Case {
        int status;
        std::string body;
        std::string shopify;
        std::string etsy;
    };
    const Case cases[] = {
        {400, R"({"error":"reconnect_shopify"})", std::string(SHOPIFY_RUN_OUT_TEXT),
         "Your Etsy sign-in has run out. Connect Etsy again."},
        {503, "", "Veldramart can't connect to Shopify right now. Try again later.",
         "Veldramart can't connect to Etsy right now. Try again later."},
        {400, R"({"error":"bad refresh token rt-1 for at-1"})", "HTTP 400: bad refresh token [redacted] for [redacted]",
         "HTTP 400: bad refresh token [redacted] for [redacted]"},
        {200, "[1]", "", ""},
        {200, R"({"shop":"s.myshopify.com"})", "Veldramart sent back no Shopify sign-in.",
         "Veldramart sent back no Etsy sign-in."},
        {401, "", "", ""},
    };
    for (const auto& c : cases) {
        const ShopifyTokens shopify{"s.myshopify.com", "at-1", "rt-1", T, std::nullopt};
        const EtsyTokens etsy{"at-1", "rt-1", T, std::nullopt};
        put_shopify(shopify);
        put_etsy(etsy);
        m_fake.clear_scripts();
        m_fake.override_route("POST", "/shopify/refresh", test::FakeAnswer(c.status, c.body));
        m_fake.override_route("POST", "/etsy/refresh", test::FakeAnswer(c.status, c.body));
        const auto s = ensure_shopify_tokens(m_store, m_client, false, m_clock);
        const auto e = ensure_etsy_tokens(m_store, m_client, false, m_clock);
        ASSERT_FALSE(s) << c.body;
        ASSERT_FALSE(e) << c.body;
        if (!c.shopify.empty()) {
            EXPECT_EQ(s.error(), c.shopify) << c.body;
            EXPECT_EQ(e.error(), c.etsy) << c.body;
        }
        EXPECT_EQ(s.error().find("rt-1"), std::string::npos);
        EXPECT_EQ(e.error().find("at-1"), std::string::npos);
        EXPECT_EQ(m_memory->peek(SHOPIFY_SIGN_IN_ACCOUNT), shopify_tokens_json(shopify));
        EXPECT_EQ(m_memory->peek(ETSY_SIGN_IN_ACCOUNT), etsy_tokens_json(etsy));
    }
}

TEST_F(EnsureTest, AFailingSaveIsItsText) {
    answer("/etsy/refresh", 200, R"({"access_token":"new"})");
    put_etsy({"a", "r", T, std::nullopt});
    m_memory->set_failure(MemorySecretStore::Op::write, "disk full");
    EXPECT_EQ(ensure_etsy_tokens(m_store, m_client, false, m_clock).error(),
              "Your Etsy sign-in could not be saved on this computer: disk full");
    EXPECT_EQ(m_memory->peek(ETSY_SIGN_IN_ACCOUNT), etsy_tokens_json({"a", "r", T, std::nullopt}));
}

TEST_F(EnsureTest, ALongEchoCutAcrossATokenShowsNoPieceOfIt) {
    const std::string token(300, 'k');
    answer("/etsy/refresh", 400, R"({"error":"bad token )" + std::string(150, 'x') + " " + token + R"("})");
    put_etsy({"a", token, T, std::nullopt});
    const auto e = ensure_etsy_tokens(m_store, m_client, false, m_clock);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().find("kkkk"), std::string::npos) << e.error();
}

TEST_F(EnsureTest, NothingSavedOrNoStore) {
    EXPECT_EQ(ensure_shopify_tokens(m_store, m_client, false, m_clock).error(), CONNECT_SHOPIFY_FIRST_TEXT);
    EXPECT_EQ(ensure_etsy_tokens(m_store, m_client, true, m_clock).error(), CONNECT_ETSY_FIRST_TEXT);
    PasswordStore none(nullptr);
    EXPECT_EQ(ensure_shopify_tokens(none, m_client, true, m_clock).error(), CONNECT_SHOPIFY_FIRST_TEXT);
    EXPECT_TRUE(m_fake.log().empty());
}

TEST(StoreSignInCommands, StatusAndDisconnect) {
    auto memory = std::make_shared<MemorySecretStore>();
    PasswordStore store(memory);
    EXPECT_EQ(shopify_status_json(shopify_status(store)), R"({"shop":null})");
    EXPECT_EQ(etsy_status_json(etsy_status(store)), R"({"connected":false,"shop":null})");
    EXPECT_TRUE(shopify_disconnect(store));
    EXPECT_TRUE(etsy_disconnect(store));

    memory->put(SHOPIFY_SIGN_IN_ACCOUNT, SHOPIFY_GOLDEN);
    memory->put(ETSY_SIGN_IN_ACCOUNT, ETSY_GOLDEN);
    EXPECT_EQ(shopify_status_json(shopify_status(store)), R"({"shop":"s.myshopify.com"})");
    EXPECT_EQ(etsy_status_json(etsy_status(store)), R"({"connected":true,"shop":null})");
    memory->put(ETSY_SIGN_IN_ACCOUNT, R"({"access_token":"a","shop":"My Shop"})");
    EXPECT_EQ(etsy_status_json(etsy_status(store)), R"({"connected":true,"shop":"My Shop"})");

    memory->set_failure(MemorySecretStore::Op::remove, "locked");
    EXPECT_EQ(shopify_disconnect(store).error(), "locked");
    memory->set_failure(MemorySecretStore::Op::remove, std::nullopt);
    EXPECT_TRUE(shopify_disconnect(store));
    EXPECT_FALSE(memory->peek(SHOPIFY_SIGN_IN_ACCOUNT));

    // An unreadable entry is not connected, and a disconnect deletes it.
    memory->put(ETSY_SIGN_IN_ACCOUNT, "{");
    EXPECT_EQ(etsy_status_json(etsy_status(store)), R"({"connected":false,"shop":null})");
    EXPECT_TRUE(etsy_disconnect(store));
    EXPECT_FALSE(memory->peek(ETSY_SIGN_IN_ACCOUNT));
}

TEST(StoreSignInCommands, NoPasswordStore) {
    auto memory = std::make_shared<MemorySecretStore>();
    memory->set_failure(MemorySecretStore::Op::open, "no keyring");
    PasswordStore store(memory);
    EXPECT_EQ(shopify_status_json(shopify_status(store)), R"({"shop":null})");
    EXPECT_EQ(etsy_status_json(etsy_status(store)), R"({"connected":false,"shop":null})");
    const auto expected = password_store_not_available_text("no keyring");
    EXPECT_EQ(shopify_disconnect(store).error(), expected);
    EXPECT_EQ(etsy_disconnect(store).error(), expected);
    EXPECT_EQ(save_shopify_tokens(store, {"s.myshopify.com", "a", {}, {}, {}}).error(), expected);
}

}  // namespace
}  // namespace vd::app
