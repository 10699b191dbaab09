#include "app/service.hpp"

#include "app/account.hpp"
#include "tests/support/fake_marketplace.hpp"

#include <gtest/gtest.h>

namespace vd::app {
namespace {

TEST(GatewayUrl, TheBuiltInAddressIsHttpsSchemeAndHostOnly) {
    const std::string url = built_in_gateway_url();
    ASSERT_TRUE(url.starts_with("https://")) << url;
    EXPECT_EQ(url.find('/', 8), std::string::npos) << url;
    EXPECT_GT(url.size(), 8u);
}

TEST(GatewayUrl, TheVariableIsUsedUntrimmedWhenItHoldsMoreThanWhiteSpace) {
    const std::string built_in = built_in_gateway_url();
    const struct {
        const char* name;
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {"unset", std::nullopt, built_in},
        {"empty", "", built_in},
        {"three blanks", "   ", built_in},
        {"a tab", "\t", built_in},
        {"Unicode white space only", "\u3000\u00a0\u2028", built_in},
        {"invalid UTF-8", "http://127.0.0.1:9\xff", built_in},
        {"a trailing blank is kept", "http://127.0.0.1:9 ", "http://127.0.0.1:9 "},
        {"a leading tab is kept", "\thttps://other.example", "\thttps://other.example"},
        {"a trailing / is kept", "https://other.example/", "https://other.example/"},
        {"a zero-width space is not white space", "\u200b", "\u200b"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env;
        if (c.value) {
            env.set(std::string(GATEWAY_URL_VARIABLE), *c.value);
        } else {
            env.unset(std::string(GATEWAY_URL_VARIABLE));
        }
        EXPECT_EQ(gateway_url(), c.expected) << c.name;
    }
}

TEST(GatewayUrl, TheClientDropsATrailingSlashOfTheVariable) {
    test::ScopedEnv env;
    env.set(std::string(GATEWAY_URL_VARIABLE), "https://other.example//");
    auto memory = std::make_shared<MemorySecretStore>();
    memory->put(API_KEY_ACCOUNT, "k");
    PasswordStore store(memory);
    auto client = client_from_saved_key(store);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base_url, "https://other.example");
}

TEST(ClientFromSavedKey, NoKeyOrNoStoreIsOneSentenceAndNoRequest) {
    test::FakeMarketplace fake;
    test::ScopedEnv env;
    env.set(std::string(GATEWAY_URL_VARIABLE), fake.base_url());
    for (const auto op : {std::optional<MemorySecretStore::Op>{}, std::optional(MemorySecretStore::Op::open),
                          std::optional(MemorySecretStore::Op::read)}) {
        auto memory = std::make_shared<MemorySecretStore>();
        if (op) {
            memory->put(API_KEY_ACCOUNT, "test-key");
            memory->set_failure(*op, "store broke");
        }
        PasswordStore store(memory);
        EXPECT_EQ(client_from_saved_key(store).error(), "Sign in again: your API key is not saved on this computer.");
    }
    EXPECT_TRUE(fake.log().empty());
}

TEST(ClientFromSavedKey, CarriesTheKeyExactlyAsSaved) {
    test::FakeMarketplace fake;
    test::ScopedEnv env;
    env.set(std::string(GATEWAY_URL_VARIABLE), fake.base_url() + "/");
    auto memory = std::make_shared<MemorySecretStore>();
    memory->put(API_KEY_ACCOUNT, "test-key");
    PasswordStore store(memory);
    auto client = client_from_saved_key(store);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base_url, fake.base_url());
    EXPECT_EQ(client->api_key, "test-key");
    EXPECT_TRUE(fake.log().empty());
}

}  // namespace
}  // namespace vd::app
