#include "app/connect_commands.hpp"

#include "app/account.hpp"
#include "app/service.hpp"
#include "app/store_sign_ins.hpp"
#include "tests/support/fake_browser.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "vd-core/util/clock.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vd::app {
namespace {

// An opener that records each address and hands it to `act` on a thread of its own, as a
// browser would load the page after `open` has returned.
class ScriptedOpener final : public LinkOpener {
public:
    using Act = std::function<void(const std::string& url)>;
    explicit ScriptedOpener(Act act, std::optional<std::string> failure = std::nullopt)
        : m_act(std::move(act)), m_failure(std::move(failure)) {}
    ~ScriptedOpener() override {
        for (auto& thread : m_threads) {
            thread.join();
        }
    }

    Result<void, std::string> open(std::string_view url) override {
        std::lock_guard lock(m_mutex);
        m_urls.emplace_back(url);
        m_opened.notify_all();
        if (m_failure) {
            return fail(*m_failure);
        }
        if (m_act) {
            m_threads.emplace_back(m_act, std::string(url));
        }
        return {};
    }
    std::vector<std::string> urls() {
        std::lock_guard lock(m_mutex);
        return m_urls;
    }
    void wait_opened(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_opened.wait(lock, [&] { return m_urls.size() >= count; });
    }

private:
    Act m_act;
    std::optional<std::string> m_failure;
    std::mutex m_mutex;
    std::condition_variable m_opened;
    std::vector<std::string> m_urls;
    std::vector<std::thread> m_threads;
};

int port_of(const std::string& url) {
    const auto at = url.rfind("port=");
    return std::stoi(url.substr(at + 5));
}

void follow(const std::string& url) {
    (void)test::browser_open(url);
}

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.set(std::string(GATEWAY_URL_VARIABLE), m_fake.base_url());
        m_memory->put(API_KEY_ACCOUNT, test::FAKE_PAID_KEY);
    }

    ConnectEnv env(LinkOpener& opener) { return ConnectEnv{opener, {}}; }

    test::FakeMarketplace m_fake;
    test::ScopedEnv m_env;
    std::shared_ptr<MemorySecretStore> m_memory = std::make_shared<MemorySecretStore>();
    PasswordStore m_store{m_memory};
    std::atomic<bool> m_cancel{false};
};

TEST_F(ConnectTest, ShopifyConnectsTheTypedStore) {
    for (const char* typed : {"  My-Store  ", "https://My-Store.myshopify.com/admin"}) {
        m_fake.clear_log();
        m_cancel = true;  // an earlier cancel is cleared
        ScriptedOpener opener(follow);
        const auto connected = shopify_connect(m_store, m_cancel, env(opener), typed);
        ASSERT_TRUE(connected) << connected.error();
        EXPECT_EQ(*connected, "my-store.myshopify.com");
        EXPECT_FALSE(m_cancel.load());

        const auto redeems = m_fake.requests("POST", "/shopify/redeem");
        ASSERT_EQ(redeems.size(), 1U);
        const std::string verifier = redeems[0].json_body->at("verifier").get<std::string>();
        const auto urls = opener.urls();
        ASSERT_EQ(urls.size(), 1U);
        EXPECT_EQ(urls[0], m_fake.base_url() + "/shopify/connect?shop=my-store.myshopify.com&challenge=" +
                               stores::challenge_of_verifier(verifier) + "&port=" + std::to_string(port_of(urls[0])));
        EXPECT_EQ(m_fake.requests("GET", "/shopify/connect").size(), 1U);
        EXPECT_EQ(shopify_status_json(shopify_status(m_store)), R"({"shop":"my-store.myshopify.com"})");
    }
}

TEST_F(ConnectTest, EtsyConnects) {
    ScriptedOpener opener(follow);
    const auto connected = etsy_connect(m_store, m_cancel, env(opener));
    ASSERT_TRUE(connected) << connected.error();
    const auto redeems = m_fake.requests("POST", "/etsy/redeem");
    ASSERT_EQ(redeems.size(), 1U);
    const std::string verifier = redeems[0].json_body->at("verifier").get<std::string>();
    const auto urls = opener.urls();
    ASSERT_EQ(urls.size(), 1U);
    EXPECT_EQ(urls[0], m_fake.base_url() + "/etsy/connect?challenge=" + stores::challenge_of_verifier(verifier) +
                           "&port=" + std::to_string(port_of(urls[0])));
    EXPECT_EQ(etsy_status_json(etsy_status(m_store)), R"({"connected":true,"shop":null})");
}

TEST_F(ConnectTest, NotAStoreNameStopsBeforeAnything) {
    for (const char* typed : {"my_store", "my store", "-store"}) {
        m_cancel = true;
        ScriptedOpener opener(follow);
        EXPECT_EQ(shopify_connect(m_store, m_cancel, env(opener), typed).error(),
                  "Type your Shopify store name, the part before .myshopify.com.");
        EXPECT_TRUE(opener.urls().empty());
        EXPECT_TRUE(m_cancel.load());
    }
    EXPECT_TRUE(m_fake.log().empty());
}

TEST_F(ConnectTest, NoSavedKeyOpensNothing) {
    m_memory = std::make_shared<MemorySecretStore>();
    PasswordStore empty(m_memory);
    ScriptedOpener opener(follow);
    EXPECT_EQ(shopify_connect(empty, m_cancel, env(opener), "my-store").error(), NO_SAVED_KEY_TEXT);
    EXPECT_EQ(etsy_connect(empty, m_cancel, env(opener)).error(), NO_SAVED_KEY_TEXT);
    EXPECT_TRUE(opener.urls().empty());
    EXPECT_TRUE(m_fake.log().empty());
}

TEST_F(ConnectTest, ABrowserThatCannotOpenClosesTheListener) {
    ScriptedOpener opener(nullptr, "boom");
    EXPECT_EQ(shopify_connect(m_store, m_cancel, env(opener), "my-store").error(),
              "Your web browser could not be opened (boom).");
    EXPECT_EQ(etsy_connect(m_store, m_cancel, env(opener)).error(), "Your web browser could not be opened (boom).");
    for (const auto& url : opener.urls()) {
        test::RawConnection connection("127.0.0.1", port_of(url));
        EXPECT_FALSE(connection.connected()) << url;
    }
}

TEST_F(ConnectTest, WhatTheBrowserBringsBack) {
    struct Case {
        ScriptedOpener::Act act;
        std::string shopify;
        std::string etsy;
    };
    const Case cases[] = {
        // An icon request first does not end the wait.
        {[](const std::string& url) {
             (void)test::raw_exchange(port_of(url), "GET /favicon.ico HTTP/1.1\r\n\r\n");
             follow(url);
         },
         "", ""},
        {[](const std::string& url) {
             const std::string path = url.find("/etsy/") != std::string::npos ? "/etsy/done" : "/shopify/done";
             (void)test::raw_exchange(port_of(url), "GET " + path + " HTTP/1.1\r\n\r\n");
         },
         "Shopify didn't connect. Try Connect Shopify again.", "Etsy didn't connect. Try Connect Etsy again."},
    };
    for (const auto& c : cases) {
        ScriptedOpener shopify_opener(c.act);
        const auto shopify = shopify_connect(m_store, m_cancel, env(shopify_opener), "my-store");
        ScriptedOpener etsy_opener(c.act);
        const auto etsy = etsy_connect(m_store, m_cancel, env(etsy_opener));
        if (c.shopify.empty()) {
            EXPECT_TRUE(shopify) << shopify.error();
            EXPECT_TRUE(etsy) << etsy.error();
        } else {
            EXPECT_EQ(shopify.error(), c.shopify);
            EXPECT_EQ(etsy.error(), c.etsy);
        }
    }
}

TEST_F(ConnectTest, OneCancelStopsBothWaits) {
    ScriptedOpener opener(nullptr);
    auto shopify = std::async(std::launch::async,
                              [&] { return shopify_connect(m_store, m_cancel, env(opener), "my-store"); });
    opener.wait_opened(1);
    auto etsy = std::async(std::launch::async, [&] { return etsy_connect(m_store, m_cancel, env(opener)); });
    opener.wait_opened(2);
    shopify_cancel(m_cancel);
    EXPECT_EQ(shopify.get().error(), "Connecting to Shopify was stopped.");
    EXPECT_EQ(etsy.get().error(), "Connecting to Etsy was stopped.");
    EXPECT_FALSE(m_memory->peek(SHOPIFY_SIGN_IN_ACCOUNT));
    EXPECT_FALSE(m_memory->peek(ETSY_SIGN_IN_ACCOUNT));
}

TEST_F(ConnectTest, TheWaitEndsAfterItsDeadline) {
    util::FakeClock clock;
    util::FakeSleeper sleeper(&clock);
    ScriptedOpener opener(nullptr);
    ConnectEnv waiting{opener, {}};
    waiting.wait.clock = &clock;
    waiting.wait.sleeper = &sleeper;
    EXPECT_EQ(shopify_connect(m_store, m_cancel, waiting, "my-store").error(),
              "We stopped waiting for Shopify. Try Connect Shopify again.");
    EXPECT_EQ(etsy_connect(m_store, m_cancel, waiting).error(), "We stopped waiting for Etsy. Try Connect Etsy again.");
}

TEST_F(ConnectTest, FailuresAfterTheBrowserKeepTheSavedSignIn) {
    const std::string old_shopify =
        shopify_tokens_json({"old.myshopify.com", "old-token", std::nullopt, std::nullopt, std::nullopt});
    m_memory->put(SHOPIFY_SIGN_IN_ACCOUNT, old_shopify);

    m_fake.override_route("POST", "/shopify/redeem", test::FakeAnswer(400, R"({"error":"grant_refused"})"));
    ScriptedOpener refused(follow);
    EXPECT_EQ(shopify_connect(m_store, m_cancel, env(refused), "my-store").error(),
              "Shopify didn't accept this sign-in. Try Connect Shopify again.");
    m_fake.clear_scripts();

    m_memory->set_failure(MemorySecretStore::Op::write, "disk full");
    ScriptedOpener unsaved(follow);
    EXPECT_EQ(shopify_connect(m_store, m_cancel, env(unsaved), "my-store").error(),
              "Your Shopify sign-in could not be saved on this computer: disk full");
    EXPECT_EQ(m_memory->peek(SHOPIFY_SIGN_IN_ACCOUNT), old_shopify);
}

}  // namespace
}  // namespace vd::app
