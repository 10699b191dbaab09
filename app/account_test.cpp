#include "app/account.hpp"

#include "app/dispatcher.hpp"
#include "app/service.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "vd-core/util/text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

namespace vd::app {
namespace {

using Op = MemorySecretStore::Op;

const Account SIGNED_OUT{false, {}};

class AccountTest : public ::testing::Test {
public:
    AccountTest() { m_env.set(std::string(GATEWAY_URL_VARIABLE), m_fake.base_url()); }

    // A fresh run's store holding `earlier` as the saved key (none when empty).
    void fresh_store(const std::string& earlier = "") {
        m_memory = std::make_shared<MemorySecretStore>();
        if (!earlier.empty()) {
            m_memory->put(API_KEY_ACCOUNT, earlier);
        }
        m_store = std::make_unique<PasswordStore>(m_memory);
    }

    std::size_t store_requests() { return m_fake.requests("GET", "/stores").size(); }

    test::FakeMarketplace m_fake;
    test::ScopedEnv m_env;
    std::shared_ptr<MemorySecretStore> m_memory;
    std::unique_ptr<PasswordStore> m_store;
};

TEST_F(AccountTest, SignInFailuresSaveNothingAndKeepTheEarlierKey) {
    test::FakeMarketplace closed;
    closed.stop();
    const struct {
        const char* name;
        const char* key;  // null: 1 MiB of "k"
        std::function<void(AccountTest&)> setup;
        std::string error;  // ends in ": " when only its start is fixed
        std::size_t requests;
    } cases[] = {
        {"blank key", " \t\r\n\u3000", nullptr, "Paste your API key first.", 0},
        {"empty key", "", nullptr, "Paste your API key first.", 0},
        {"refused key", "not-a-key", nullptr, "Veldramart did not recognise that API key.", 1},
        {"a line break inside the key", "test-key\r\nX-Other: 1", nullptr,
         "Could not reach Veldramart: a request header holds a line break", 0},
        {"a very long key", nullptr, nullptr, "Could not reach Veldramart: ", 0},
        {"free plan", test::FAKE_FREE_KEY, nullptr,
         "That API key is not allowed to upload. Uploading needs a Paid plan.", 1},
        {"network down", test::FAKE_PAID_KEY,
         [&](AccountTest& t) { t.m_env.set(std::string(GATEWAY_URL_VARIABLE), closed.base_url()); },
         "Could not reach Veldramart: ", 0},
        {"bad answer", test::FAKE_PAID_KEY,
         [](AccountTest& t) { t.m_fake.override_route("GET", "/stores", test::FakeAnswer(200, R"({"stores":[]})")); },
         "Veldramart sent an answer this app cannot read (expected a JSON list).", 1},
        {"store cannot be opened", test::FAKE_PAID_KEY,
         [](AccountTest& t) { t.m_memory->set_failure(Op::open, "The name is not activatable"); },
         "This computer's password store is not available: The name is not activatable", 1},
        {"writing fails", test::FAKE_PAID_KEY,
         [](AccountTest& t) { t.m_memory->set_failure(Op::write, "Cannot create an item in a locked collection"); },
         "Could not save your key on this computer: Cannot create an item in a locked collection", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_store("earlier-key");
        m_fake.clear_log();
        m_fake.clear_scripts();
        m_env.set(std::string(GATEWAY_URL_VARIABLE), m_fake.base_url());
        if (c.setup) {
            c.setup(*this);
        }
        const std::string key = c.key != nullptr ? c.key : std::string(1 << 20, 'k');
        auto answer = sign_in(*m_store, key);
        ASSERT_FALSE(answer);
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
        } else {
            EXPECT_EQ(answer.error(), c.error);
        }
        EXPECT_EQ(store_requests(), c.requests);
        EXPECT_EQ(m_memory->peek(API_KEY_ACCOUNT), "earlier-key");
        if (!util::is_blank(key)) {
            EXPECT_EQ(answer.error().find(key), std::string::npos) << answer.error();
        }
    }
}

TEST_F(AccountTest, SignInTrimsTheKeyChecksItThenSavesIt) {
    fresh_store("earlier-key");
    m_fake.add_store("Maple Math");
    m_fake.add_store("Cedar Science");
    auto answer = sign_in(*m_store, std::string(" ") + test::FAKE_PAID_KEY + "\r\n");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Account{true, {"Maple Math", "Cedar Science"}}));
    EXPECT_EQ(m_memory->peek(API_KEY_ACCOUNT), test::FAKE_PAID_KEY);
    const auto requests = m_fake.requests("GET", "/stores");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("X-Veldramart-Api-Key"), test::FAKE_PAID_KEY);
}

TEST_F(AccountTest, ASellerWithoutStoresIsSignedInWithNone) {
    fresh_store();
    auto answer = sign_in(*m_store, test::FAKE_PAID_KEY);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Account{true, {}}));
    EXPECT_EQ(account_json(*answer), R"({"signed_in":true,"stores":[]})");
}

TEST_F(AccountTest, SignOutForgetsTheKeyAndNothingSavedIsFine) {
    fresh_store(test::FAKE_PAID_KEY);
    EXPECT_TRUE(sign_out(*m_store));
    EXPECT_EQ(m_memory->peek(API_KEY_ACCOUNT), std::nullopt);
    EXPECT_TRUE(sign_out(*m_store));

    fresh_store("k");
    m_memory->set_failure(Op::remove, "The item is locked");
    EXPECT_EQ(sign_out(*m_store).error(), "Could not remove your key: The item is locked");
    EXPECT_EQ(m_memory->peek(API_KEY_ACCOUNT), "k");

    fresh_store("k");
    m_memory->set_failure(Op::open, "No such interface");
    EXPECT_EQ(sign_out(*m_store).error(), "This computer's password store is not available: No such interface");
    EXPECT_TRUE(m_fake.log().empty());
}

TEST_F(AccountTest, AccountAsksTheMarketplaceWithTheSavedKey) {
    m_fake.add_store("Maple Math");
    fresh_store(test::FAKE_PAID_KEY);
    EXPECT_EQ(account(*m_store), (Account{true, {"Maple Math"}}));
    ASSERT_EQ(store_requests(), 1u);
    EXPECT_EQ(m_fake.requests("GET", "/stores")[0].header("X-Veldramart-Api-Key"), test::FAKE_PAID_KEY);
}

TEST_F(AccountTest, AccountIsSignedOutOnEveryFailureAndKeepsTheKey) {
    test::FakeMarketplace closed;
    closed.stop();
    const struct {
        const char* name;
        std::function<void(AccountTest&)> setup;
        std::size_t requests;
    } cases[] = {
        {"no saved key", [](AccountTest& t) { t.fresh_store(); }, 0},
        {"store cannot be opened", [](AccountTest& t) { t.m_memory->set_failure(Op::open, "x"); }, 0},
        {"read fails", [](AccountTest& t) { t.m_memory->set_failure(Op::read, "x"); }, 0},
        {"refused key", [](AccountTest& t) { t.fresh_store("an-old-key"); }, 1},
        {"network down",
         [&](AccountTest& t) { t.m_env.set(std::string(GATEWAY_URL_VARIABLE), closed.base_url()); }, 0},
        {"bad answer",
         [](AccountTest& t) {
             t.m_fake.override_route("GET", "/stores", test::FakeAnswer(200, R"([{"store_name":"no id"}])"));
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_store(test::FAKE_PAID_KEY);
        m_fake.clear_log();
        m_fake.clear_scripts();
        m_env.set(std::string(GATEWAY_URL_VARIABLE), m_fake.base_url());
        c.setup(*this);
        const auto saved = m_memory->peek(API_KEY_ACCOUNT);
        EXPECT_EQ(account(*m_store), SIGNED_OUT);
        EXPECT_EQ(store_requests(), c.requests);
        EXPECT_EQ(m_memory->peek(API_KEY_ACCOUNT), saved);
    }
    fresh_store("an-old-key");
    EXPECT_EQ(account(*m_store), SIGNED_OUT);
    EXPECT_EQ(read_api_key(*m_store), "an-old-key");
}

TEST_F(AccountTest, AStoreThatFailedToOpenStaysFailedForEveryCommand) {
    fresh_store(test::FAKE_PAID_KEY);
    m_memory->set_failure(Op::open, "Could not connect: No such file or directory");
    const std::string not_available =
        "This computer's password store is not available: Could not connect: No such file or directory";
    EXPECT_EQ(sign_out(*m_store).error(), not_available);
    m_memory->set_failure(Op::open, std::nullopt);
    EXPECT_EQ(account(*m_store), SIGNED_OUT);
    EXPECT_EQ(read_api_key(*m_store), std::nullopt);
    EXPECT_EQ(sign_in(*m_store, test::FAKE_PAID_KEY).error(), not_available);
    EXPECT_EQ(sign_out(*m_store).error(), not_available);
    EXPECT_EQ(client_from_saved_key(*m_store).error(), NO_SAVED_KEY_TEXT);
    EXPECT_EQ(m_memory->open_calls(), 1);
    EXPECT_EQ(m_memory->peek(API_KEY_ACCOUNT), test::FAKE_PAID_KEY);
}

TEST(StoreNames, StoreNameThenNameWhenATextElseYourStore) {
    const std::vector<Json> items = {
        Json{{"store_id", "1"}, {"store_name", "A"}, {"name", "not this"}},
        Json{{"store_id", "2"}, {"name", "B"}},
        Json{{"store_id", "3"}, {"store_name", nullptr}, {"name", "C"}},
        Json{{"store_id", "4"}, {"store_name", ""}},
        Json::object(),
        Json{{"store_name", 7}},
        Json{{"name", Json::array({"x"})}},
        Json("a text, not an object"),
    };
    EXPECT_EQ(store_names(items), (std::vector<std::string>{"A", "B", "Your store", "", "Your store", "Your store",
                                                            "Your store", "Your store"}));
}

// The three commands through the dispatcher, on the threads their rows give them.
TEST_F(AccountTest, TheDispatcherAnswersTheThreeCommands) {
    fresh_store();
    m_fake.add_store("Maple Math");
    auto shared = std::shared_ptr<PasswordStore>(m_store.get(), [](PasswordStore*) {});
    AppState state;
    TaskPool pool;
    auto call = [&](const std::string& name, Json args) {
        auto answer = std::make_shared<std::promise<Answer>>();
        auto future = answer->get_future();
        Call c{name, std::move(args), AppHandle{nullptr, shared, {}, nullptr, nullptr}, Reply([answer](Answer a) { answer->set_value(a); })};
        EXPECT_TRUE(dispatch_command(c, state, pool));
        c = Call{"", Json::object(), AppHandle{}, Reply(nullptr)};
        return future.get();
    };
    const struct {
        const char* name;
        Json args;
        bool ok;
        const char* text;
    } cases[] = {
        {"account", Json::object(), true, R"({"signed_in":false,"stores":[]})"},
        {"sign_in", Json::object(), false,
         "invalid args `apiKey` for command `sign_in`: command sign_in missing required key apiKey"},
        {"sign_in", Json{{"apiKey", 5}}, false,
         "invalid args `apiKey` for command `sign_in`: invalid type: integer `5`, expected a string"},
        {"sign_in", Json{{"apiKey", " "}}, false, "Paste your API key first."},
        {"sign_in", Json{{"apiKey", test::FAKE_PAID_KEY}}, true, R"({"signed_in":true,"stores":["Maple Math"]})"},
        {"account", Json::object(), true, R"({"signed_in":true,"stores":["Maple Math"]})"},
        {"sign_out", Json::object(), true, "null"},
        {"sign_out", Json::object(), true, "null"},
        {"account", Json::object(), true, R"({"signed_in":false,"stores":[]})"},
    };
    for (const auto& c : cases) {
        const Answer answer = call(c.name, c.args);
        EXPECT_EQ(answer.ok, c.ok) << c.name << " " << answer.text;
        EXPECT_EQ(answer.text, c.text) << c.name;
    }
    // A program without a password store answers "not available", never crashes.
    auto none = std::make_shared<std::promise<Answer>>();
    Call c{"sign_out", Json::object(), AppHandle{}, Reply([none](Answer a) { none->set_value(a); })};
    EXPECT_TRUE(dispatch_command(c, state, pool));
    EXPECT_EQ(none->get_future().get().text,
              "This computer's password store is not available: There is no password store in this program.");
}

}  // namespace
}  // namespace vd::app
