#include "vd-core/stores/sign_in.hpp"

#include "tests/support/fake_browser.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "vd-core/util/regex.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <set>
#include <thread>

namespace vd::stores {
namespace {

using namespace std::chrono_literals;
using test::BrowserReply;
using test::FakeMarketplace;
using test::RawConnection;
using test::StreamEnd;

std::string answer_head(std::string_view status, std::size_t length) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(length) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

const std::string NOT_FOUND = answer_head("404 Not Found", 0);

LoopbackListener listener_or_die() {
    auto listener = open_loopback_listener();
    EXPECT_TRUE(listener) << (listener ? "" : listener.error());
    return std::move(*listener);
}

// Runs one wait on its own thread while the test plays the browser.
struct WaitRun {
    LoopbackListener listener = listener_or_die();
    std::atomic<bool> cancel{false};
    SignInWait settings;
    std::future<Result<std::string, std::string>> result;

    void start(std::string_view expected_path) {
        result = std::async(std::launch::async, [this, path = std::string(expected_path)] {
            return wait_for_sign_in_redirect(listener, path, cancel, settings);
        });
    }
    Result<std::string, std::string> finish() { return result.get(); }
};

// ---- challenge and listener

TEST(SignInChallenge, MatchesTheS256MethodAndIsFreshEachTime) {
    EXPECT_EQ(challenge_of_verifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const auto shape = util::Regex::compile("[A-Za-z0-9_-]{43}").value();
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto made = make_sign_in_challenge();
        ASSERT_TRUE(made);
        EXPECT_TRUE(shape.matches(made->verifier)) << made->verifier;
        EXPECT_TRUE(shape.matches(made->challenge)) << made->challenge;
        EXPECT_EQ(made->challenge, challenge_of_verifier(made->verifier));
        seen.insert(made->verifier);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(LoopbackListenerTest, BindsToLoopbackOnly) {
    const LoopbackListener listener = listener_or_die();
    ASSERT_GT(listener.port(), 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(listener.socket(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(ntohs(bound.sin_port), listener.port());

    RawConnection other("127.0.0.2", listener.port());
    EXPECT_FALSE(other.connected());
    EXPECT_EQ(other.connect_error(), ECONNREFUSED);
    RawConnection local("127.0.0.1", listener.port());
    EXPECT_TRUE(local.connected());
}

// ---- the wait

TEST(SignInWaitTest, RefusesEveryOtherRequestThenTakesTheGrant) {
    WaitRun run;
    run.settings.read_budget = 300ms;
    run.start(SHOPIFY_DONE_PATH);
    const int port = run.listener.port();

    const std::vector<std::string> refused = {
        "POST /shopify/done?grant=abc HTTP/1.1\r\n\r\n",
        "GET /shopify/done/?grant=abc HTTP/1.1\r\n\r\n",
        "GET /etsy/done?grant=abc HTTP/1.1\r\n\r\n",
        "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /shopify/done?grant=\xff\xfe HTTP/1.1\r\n\r\n",
        "GET\r\n",
        "",  // a silent connection: answered when its budget is spent
    };
    for (const auto& request : refused) {
        const BrowserReply reply = test::raw_exchange(port, request);
        EXPECT_EQ(reply.bytes, NOT_FOUND) << request;
        EXPECT_EQ(reply.end, StreamEnd::Clean) << request;
    }

    const BrowserReply reply = test::raw_exchange(
        port,
        "GET /shopify/done?grant=abc%2Bd&x HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\nAccept: */*\r\n"
        "Accept-Language: en\r\nCookie: a=b\r\n\r\n");
    EXPECT_EQ(reply.bytes, answer_head("200 OK", 326) + std::string(SUCCESS_PAGE));
    EXPECT_EQ(reply.end, StreamEnd::Clean);
    const auto grant = run.finish();
    ASSERT_TRUE(grant) << grant.error();
    EXPECT_EQ(*grant, "abc+d");
}

TEST(SignInWaitTest, ReturnsOfTheBrowser) {
    struct Case {
        std::string_view expected_path;
        std::string target;
        std::optional<std::string> grant;  // else the text
        std::string text;
        std::string_view page;
    };
    const std::vector<Case> cases = {
        {SHOPIFY_DONE_PATH, "/shopify/done?grant=&error=declined", std::nullopt,
         "Shopify didn't connect because the store owner didn't approve it. Try again and choose Install.",
         SHOPIFY_FAILURE_PAGE},
        {SHOPIFY_DONE_PATH, "/shopify/done", std::nullopt, "Shopify didn't connect. Try Connect Shopify again.",
         SHOPIFY_FAILURE_PAGE},
        {SHOPIFY_DONE_PATH, "/shopify/done?error=", std::nullopt, "Shopify didn't connect. Try Connect Shopify again.",
         SHOPIFY_FAILURE_PAGE},
        {SHOPIFY_DONE_PATH, "/shopify/done?grant=x&grant=", std::nullopt,
         "Shopify didn't connect. Try Connect Shopify again.", SHOPIFY_FAILURE_PAGE},
        {SHOPIFY_DONE_PATH, "/shopify/done?grant=a+b", "a b", "", SUCCESS_PAGE},
        {ETSY_DONE_PATH, "/etsy/done?error=declined", std::nullopt,
         "Etsy didn't connect because the store owner didn't approve it. Try again and choose Install.",
         ETSY_FAILURE_PAGE},
        {ETSY_DONE_PATH, "/etsy/done?error=reconnect_shopify", std::nullopt,
         "Your Etsy sign-in has run out. Connect Etsy again.", ETSY_FAILURE_PAGE},
        {ETSY_DONE_PATH, "/etsy/done?grant=g%41", "gA", "", SUCCESS_PAGE},
    };
    EXPECT_EQ(SHOPIFY_FAILURE_PAGE.size(), 355u);
    EXPECT_EQ(ETSY_FAILURE_PAGE.size(), 352u);
    for (const Case& c : cases) {
        WaitRun run;
        run.start(c.expected_path);
        const BrowserReply reply = test::raw_exchange(run.listener.port(), "GET " + c.target + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply.bytes, answer_head("200 OK", c.page.size()) + std::string(c.page)) << c.target;
        const auto result = run.finish();
        if (c.grant) {
            ASSERT_TRUE(result) << c.target << ": " << result.error();
            EXPECT_EQ(*result, *c.grant);
        } else {
            ASSERT_FALSE(result) << c.target;
            EXPECT_EQ(result.error(), c.text);
        }
    }
}

TEST(SignInWaitTest, CancelBeforeTheWaitAcceptsNothing) {
    WaitRun run;
    RawConnection waiting("127.0.0.1", run.listener.port());  // in the backlog
    ASSERT_TRUE(waiting.connected());
    run.cancel = true;
    util::FakeSleeper sleeper;
    run.settings.sleeper = &sleeper;
    run.start(ETSY_DONE_PATH);
    const auto result = run.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Connecting to Etsy was stopped.");
    EXPECT_EQ(waiting.read_available(50ms), "");
    EXPECT_EQ(sleeper.sleeps(), 0u);
}

TEST(SignInWaitTest, CancelAtTheSleepersThirdCallStopsAtTheNextPass) {
    WaitRun run;
    util::FakeClock clock;
    util::FakeSleeper sleeper(&clock);
    sleeper.on_sleep([&](std::chrono::nanoseconds) {
        if (sleeper.sleeps() == 3) run.cancel = true;
    });
    run.settings.clock = &clock;
    run.settings.sleeper = &sleeper;
    run.start(SHOPIFY_DONE_PATH);
    const auto result = run.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Connecting to Shopify was stopped.");
    EXPECT_EQ(sleeper.sleeps(), 3u);
    EXPECT_EQ(sleeper.total_slept(), 450ms);
}

TEST(SignInWaitTest, GivesUpWhenTheClockPassesTheDeadline) {
    WaitRun run;
    util::FakeClock clock;
    util::FakeSleeper sleeper(&clock);
    run.settings.clock = &clock;
    run.settings.sleeper = &sleeper;
    run.start(SHOPIFY_DONE_PATH);
    const auto result = run.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "We stopped waiting for Shopify. Try Connect Shopify again.");
    EXPECT_GT(sleeper.total_slept(), 900s);
}

// A clock that sets the cancel flag on its second reading: after the deadline is set and
// just before the first accept.
class CancellingClock final : public util::Clock {
public:
    explicit CancellingClock(std::atomic<bool>& cancel) : m_cancel(cancel) {}
    std::chrono::steady_clock::time_point now() const override {
        if (++m_readings == 2) m_cancel = true;
        return m_inner.now();
    }
    std::int64_t unix_seconds() const override { return m_inner.unix_seconds(); }

private:
    std::atomic<bool>& m_cancel;
    mutable int m_readings = 0;
    util::FakeClock m_inner;
};

TEST(SignInWaitTest, CancelDuringASilentConnectionActsOnceItHasIts404) {
    WaitRun run;
    RawConnection silent("127.0.0.1", run.listener.port());
    ASSERT_TRUE(silent.connected());
    CancellingClock clock(run.cancel);
    run.settings.clock = &clock;
    run.settings.read_budget = 200ms;
    run.start(SHOPIFY_DONE_PATH);
    const BrowserReply reply = silent.read_to_end();
    EXPECT_EQ(reply.bytes, NOT_FOUND);
    EXPECT_EQ(reply.end, StreamEnd::Clean);
    const auto result = run.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Connecting to Shopify was stopped.");
}

TEST(SignInWaitTest, TheReadBudgetIsATotalNotPerByte) {
    WaitRun run;
    run.settings.read_budget = 500ms;
    run.start(SHOPIFY_DONE_PATH);
    const BrowserReply trickled =
        test::raw_exchange(run.listener.port(), "GET /shopify/done?grant=slow HTTP/1.1\r\n", 100ms);
    EXPECT_EQ(trickled.bytes, NOT_FOUND);
    const BrowserReply reply = test::raw_exchange(run.listener.port(), "GET /shopify/done?grant=quick HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.end, StreamEnd::Clean);
    const auto result = run.finish();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "quick");
}

TEST(SignInWaitTest, ALongLineIsReadOnlyToItsLimit) {
    WaitRun run;
    run.start(SHOPIFY_DONE_PATH);
    // 8,192 bytes are read; the rest of this megabyte is never looked at.
    const std::string request = "GET /shopify/done?grant=" + std::string(1 << 20, 'g') + " HTTP/1.1\r\n\r\n";
    std::thread browser([&] { (void)test::raw_exchange(run.listener.port(), request); });
    const auto result = run.finish();
    browser.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::string(8192 - 24, 'g'));
}

// ---- query texts

TEST(QueryTexts, PercentDecodeEncodeAndParse) {
    const std::vector<std::pair<std::string, std::string>> decoded = {
        {"%4", "%4"},         {"a%zz", "a%zz"},     {"%", "%"},           {"%41", "A"},
        {"%c3%A9", "\xC3\xA9"}, {"%FF", "\xEF\xBF\xBD"}, {"a+b", "a b"},   {"%2B", "+"},
        {"x%2", "x%2"},       {"", ""},
    };
    for (const auto& [in, out] : decoded) {
        EXPECT_EQ(percent_decode(in), out) << in;
    }
    EXPECT_EQ(percent_encode("a b/\xC3\xA9"), "a%20b%2F%C3%A9");
    EXPECT_EQ(percent_encode("-_.~AZaz09"), "-_.~AZaz09");

    const QueryMap map = parse_query("a&b=1&b=2&=x&c=%3D&d=");
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(query_value(map, "a"), std::nullopt);
    EXPECT_EQ(query_value(map, "b"), "2");
    EXPECT_EQ(query_value(map, ""), "x");
    EXPECT_EQ(query_value(map, "c"), "=");
    EXPECT_EQ(query_value(map, "d"), "");
    EXPECT_EQ(query_value(map, "B"), std::nullopt);

    QueryMap fresh;
    EXPECT_EQ(map_insert_text(fresh, "k", "1"), std::nullopt);
    EXPECT_EQ(map_insert_text(fresh, "k", "2"), "1");
    EXPECT_EQ(query_value(fresh, "k"), "2");
    EXPECT_EQ(unknown_code(), "unknown");
}

TEST(ShopDomain, NormalisesOrRefuses) {
    const std::string longest(255 - SHOP_DOMAIN_SUFFIX.size(), 'a');
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  My-Store \t", "my-store.myshopify.com"},
        {"https://My-Store.myshopify.com/admin/products", "my-store.myshopify.com"},
        {"http://my-store/admin", "my-store.myshopify.com"},
        {"https://http://my-store", "my-store.myshopify.com"},
        {"7store", "7store.myshopify.com"},
        {longest, longest + ".myshopify.com"},
        {longest + "a", std::nullopt},
        {"my_store", std::nullopt},
        {"-store", std::nullopt},
        {"my store", std::nullopt},
        {"store.example.com", std::nullopt},
        {"my-store.myshopify.com.evil.example", std::nullopt},
        {"my-store.myshopify.com:443", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& [typed, domain] : cases) {
        EXPECT_EQ(normalize_shop_domain(typed), domain) << typed;
    }
}

// ---- tokens and texts

TEST(TokenAnswers, ReadShopifyTokens) {
    const util::FakeClock clock(1000);
    const auto tokens = read_shopify_tokens(
        Json::parse(R"({"shop":"My-Store.myshopify.com","access_token":"at","refresh_token":"rt",
                        "expires_in":3600,"refresh_token_expires_in":-5})"),
        clock);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(*tokens, (ShopifyTokens{"my-store.myshopify.com", "at", "rt", 4600, 995}));

    const std::vector<std::string> no_lifetime = {"3600.5", "\"3600\"", "9223372036854775807",
                                                  "9223372036854775808", "18446744073709551615", "null",
                                                  "true", "[]"};
    for (const auto& value : no_lifetime) {
        const auto read = read_shopify_tokens(
            Json::parse(R"({"shop":"s","access_token":"at","refresh_token":"","expires_in":)" + value +
                        R"(,"refresh_token_expires_in":)" + value + "}"),
            clock);
        ASSERT_TRUE(read) << value;
        EXPECT_EQ(read->expires_at, std::nullopt) << value;
        EXPECT_EQ(read->refresh_expires_at, std::nullopt) << value;
        EXPECT_EQ(read->refresh_token, std::nullopt);
    }
    const std::int64_t most_negative_past = read_shopify_tokens(
        Json::parse(R"({"shop":"s","access_token":"at","expires_in":-9223372036854775808})"), clock)->expires_at.value();
    EXPECT_EQ(most_negative_past, INT64_MIN + 1000);

    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"access_token":"at"})", "Veldramart sent back no Shopify store name."},
        {R"({"shop":"bad_name","access_token":"at"})", "Veldramart sent back no Shopify store name."},
        {R"({"shop":5,"access_token":"at"})", "Veldramart sent back no Shopify store name."},
        {R"({"shop":"s"})", "Veldramart sent back no Shopify sign-in."},
        {R"({"shop":"s","access_token":""})", "Veldramart sent back no Shopify sign-in."},
        {R"({"shop":"s","access_token":7})", "Veldramart sent back no Shopify sign-in."},
    };
    for (const auto& [answer, text] : refused) {
        const auto read = read_shopify_tokens(Json::parse(answer), clock);
        ASSERT_FALSE(read) << answer;
        EXPECT_EQ(read.error(), text);
    }
}

TEST(TokenAnswers, ReadEtsyTokens) {
    const util::FakeClock clock(50);
    const auto tokens =
        read_etsy_tokens(Json::parse(R"({"access_token":"at","expires_in":10,"shop":"Mine","refresh_token":""})"), clock);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(*tokens, (EtsyTokens{"at", std::nullopt, 60, std::nullopt}));
    for (const char* answer : {R"({})", R"({"access_token":""})", R"([])"}) {
        const auto read = read_etsy_tokens(Json::parse(answer), clock);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "Veldramart sent back no Etsy sign-in.");
    }
}

TEST(SignInTexts, ServiceErrorsAndCodes) {
    using upload::ApiError;
    struct Case {
        ApiError error;
        std::string shopify;
        std::string etsy;
    };
    const std::vector<Case> cases = {
        {ApiError::http("shopify_unavailable", 503), "Shopify couldn't be reached just now. Try again in a few minutes.",
         "Etsy couldn't be reached just now. Try again in a few minutes."},
        {ApiError::http("", 503), "Veldramart can't connect to Shopify right now. Try again later.",
         "Veldramart can't connect to Etsy right now. Try again later."},
        {ApiError::http("Bad request", 400), "HTTP 400: Bad request", "HTTP 400: Bad request"},
        {ApiError::http("Service Unavailable", 503), "Veldramart can't connect to Shopify right now. Try again later.",
         "Veldramart can't connect to Etsy right now. Try again later."},
        {ApiError::http("grant_refused", 400), "Shopify didn't accept this sign-in. Try Connect Shopify again.",
         "Etsy didn't accept this sign-in. Try Connect Etsy again."},
        {ApiError::http("reconnect_etsy", 400), "Shopify didn't connect. Try Connect Shopify again.",
         "Your Etsy sign-in has run out. Connect Etsy again."},
        {ApiError::key_refused(401), "Veldramart did not recognise that API key.",
         "Veldramart did not recognise that API key."},
        {ApiError::switched_off(""), "Veldramart has switched this off for now.", "Veldramart has switched this off for now."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shopify_service_error_text(c.error), c.shopify) << c.error.message;
        EXPECT_EQ(etsy_service_error_text(c.error), c.etsy) << c.error.message;
    }

    const std::vector<std::tuple<std::string, std::string, std::string>> codes = {
        {"refused", "Shopify didn't accept this sign-in. Try Connect Shopify again.",
         "Etsy didn't accept this sign-in. Try Connect Etsy again."},
        {"timeout", "We stopped waiting for Shopify. Try Connect Shopify again.",
         "We stopped waiting for Etsy. Try Connect Etsy again."},
        {"stopped", "Connecting to Shopify was stopped.", "Connecting to Etsy was stopped."},
        {"declined", "Shopify didn't connect because the store owner didn't approve it. Try again and choose Install.",
         "Etsy didn't connect because the request wasn't approved. Try again and choose Allow Access."},
        {"unavailable", "Shopify couldn't be reached just now. Try again in a few minutes.",
         "Etsy couldn't be reached just now. Try again in a few minutes."},
        {"reconnect_shopify", "Your Shopify sign-in has run out. Connect Shopify again.",
         "Your Etsy sign-in has run out. Connect Etsy again."},
        {"etsy_connect_not_configured", "Shopify didn't connect. Try Connect Shopify again.",
         "Veldramart can't connect to Etsy right now. Try again later."},
        {"Declined", "Shopify didn't connect. Try Connect Shopify again.", "Etsy didn't connect. Try Connect Etsy again."},
        {"", "Shopify didn't connect. Try Connect Shopify again.", "Etsy didn't connect. Try Connect Etsy again."},
    };
    for (const auto& [code, shopify, etsy] : codes) {
        EXPECT_EQ(shopify_connect_error_text(code), shopify) << code;
        EXPECT_EQ(etsy_connect_error_text(code), etsy) << code;
    }
}

// ---- end to end with the fake marketplace

class SignInOverSockets : public ::testing::Test {
protected:
    test::ScopedEnv env;
    FakeMarketplace fake;
    upload::ApiClient client = upload::new_api_client(fake.base_url(), test::FAKE_PAID_KEY);
    util::FakeClock clock{1'700'000'000};

    // Opens the connect address in the test browser and waits for its return.
    Result<std::string, std::string> browse(const std::string& store, const SignInChallenge& challenge,
                                            BrowserReply* seen = nullptr) {
        WaitRun run;
        std::string url = fake.base_url() + "/" + store + "/connect?";
        if (store == "shopify") url += "shop=" + percent_encode("my-store.myshopify.com") + "&";
        url += "challenge=" + percent_encode(challenge.challenge) + "&port=" + std::to_string(run.listener.port());
        run.start(store == "shopify" ? SHOPIFY_DONE_PATH : ETSY_DONE_PATH);
        BrowserReply reply = test::browser_open(url);
        if (seen != nullptr) *seen = reply;
        return run.finish();
    }
};

TEST_F(SignInOverSockets, ShopifySignInRedeemsOnceWithTheRightVerifier) {
    const SignInChallenge challenge = make_sign_in_challenge().value();
    BrowserReply page;
    const auto grant = browse("shopify", challenge, &page);
    ASSERT_TRUE(grant) << grant.error();
    EXPECT_EQ(page.bytes, answer_head("200 OK", 326) + std::string(SUCCESS_PAGE));

    const std::string refused = "Shopify didn't accept this sign-in. Try Connect Shopify again.";
    const std::string other_verifier = make_sign_in_challenge()->verifier;
    auto wrong = redeem_shopify_grant(client, *grant, other_verifier, clock);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), refused);

    const upload::ApiClient bad_key = upload::new_api_client(fake.base_url(), "not-a-key");
    auto unknown_key = redeem_shopify_grant(bad_key, *grant, challenge.verifier, clock);
    ASSERT_FALSE(unknown_key);
    EXPECT_EQ(unknown_key.error(), "Veldramart did not recognise that API key.");

    const auto tokens = redeem_shopify_grant(client, *grant, challenge.verifier, clock);
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(tokens->shop, "my-store.myshopify.com");
    EXPECT_FALSE(tokens->access_token.empty());
    EXPECT_TRUE(tokens->refresh_token.has_value());
    EXPECT_EQ(tokens->expires_at, 1'700'003'600);

    auto reused = redeem_shopify_grant(client, *grant, challenge.verifier, clock);
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), refused);

    const auto redeems = fake.requests("POST", "/shopify/redeem");
    ASSERT_EQ(redeems.size(), 4u);
    EXPECT_EQ(redeems[2].raw_body,
              R"({"grant":")" + *grant + R"(","verifier":")" + challenge.verifier + R"("})");
    EXPECT_EQ(redeems[2].header("X-Veldramart-Api-Key"), test::FAKE_PAID_KEY);

    // The refresh route takes what redeem issued.
    Json refresh = Json::object();
    refresh["shop"] = tokens->shop;
    refresh["refresh_token"] = *tokens->refresh_token;
    const auto renewed = upload::send_api_request(client, "POST", "/shopify/refresh", refresh, {200});
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(read_shopify_tokens(*renewed->body, clock));
    refresh["refresh_token"] = "made-up";
    const auto stale = upload::send_api_request(client, "POST", "/shopify/refresh", refresh, {200});
    ASSERT_FALSE(stale);
    EXPECT_EQ(shopify_service_error_text(stale.error()), "Your Shopify sign-in has run out. Connect Shopify again.");
}

TEST_F(SignInOverSockets, EtsySignInGivesTokensWithoutShop) {
    const SignInChallenge challenge = make_sign_in_challenge().value();
    const auto grant = browse("etsy", challenge);
    ASSERT_TRUE(grant) << grant.error();
    const auto tokens = redeem_etsy_grant(client, *grant, challenge.verifier, clock);
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(tokens->shop, std::nullopt);
    EXPECT_EQ(tokens->expires_at, 1'700'003'600);

    const auto reused = redeem_etsy_grant(client, *grant, challenge.verifier, clock);
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), "Etsy didn't accept this sign-in. Try Connect Etsy again.");

    Json refresh = Json::object();
    refresh["refresh_token"] = "made-up";
    const auto stale = upload::send_api_request(client, "POST", "/etsy/refresh", refresh, {200});
    ASSERT_FALSE(stale);
    EXPECT_EQ(etsy_service_error_text(stale.error()), "Your Etsy sign-in has run out. Connect Etsy again.");
}

TEST_F(SignInOverSockets, ScriptedBrowserErrorsAndProbe) {
    fake.set_sign_in_error("shopify", "declined");
    fake.set_sign_in_error("etsy", "declined");
    const SignInChallenge challenge = make_sign_in_challenge().value();
    BrowserReply page;
    const auto shopify = browse("shopify", challenge, &page);
    ASSERT_FALSE(shopify);
    EXPECT_EQ(shopify.error(),
              "Shopify didn't connect because the store owner didn't approve it. Try again and choose Install.");
    EXPECT_EQ(page.bytes, answer_head("200 OK", 355) + std::string(SHOPIFY_FAILURE_PAGE));
    const auto etsy = browse("etsy", challenge, &page);
    ASSERT_FALSE(etsy);
    EXPECT_EQ(etsy.error(), "Etsy didn't connect because the store owner didn't approve it. Try again and choose Install.");
    EXPECT_EQ(page.bytes, answer_head("200 OK", 352) + std::string(ETSY_FAILURE_PAGE));

    // Without its query keys the connect page still answers the availability probe.
    EXPECT_TRUE(upload::probe_service_path(client, "/shopify/connect"));
    EXPECT_TRUE(upload::probe_service_path(client, "/etsy/connect"));
}

TEST_F(SignInOverSockets, OddAnswersOfRedeem) {
    struct Case {
        test::FakeAnswer answer;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{503, R"({"message":"shopify_unavailable"})"}, "Shopify couldn't be reached just now. Try again in a few minutes."},
        {{503, ""}, "Veldramart can't connect to Shopify right now. Try again later."},
        {{400, R"({"message":"Bad request"})"}, "HTTP 400: Bad request"},
        {{410, R"({"message":"Paused"})"}, "Veldramart has switched this off for now: Paused"},
        {{200, "[]"}, "Veldramart sent an answer this app cannot read (expected a JSON object)."},
        {{200, ""}, "Veldramart sent an answer this app cannot read (empty body)."},
        {{200, R"({"access_token":"at"})"}, "Veldramart sent back no Shopify store name."},
    };
    for (const Case& c : cases) {
        fake.clear_scripts();
        fake.override_route("POST", "/shopify/redeem", c.answer);
        const auto result = redeem_shopify_grant(client, "g", "v", clock);
        ASSERT_FALSE(result) << c.answer.body;
        EXPECT_EQ(result.error(), c.text);
    }
    fake.clear_scripts();
    fake.set_sign_in_tokens("etsy", Json::parse(R"({"access_token":"at","expires_in":3600.0})"));
    const SignInChallenge challenge = make_sign_in_challenge().value();
    const auto grant = browse("etsy", challenge);
    ASSERT_TRUE(grant);
    const auto tokens = redeem_etsy_grant(client, *grant, challenge.verifier, clock);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(*tokens, (EtsyTokens{"at", std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(SignInOverSockets, NoTextHoldsTheGrantOrVerifier) {
    const SignInChallenge challenge = make_sign_in_challenge().value();
    const std::string grant = "grant-0123456789abcdef";
    const std::vector<std::string> echoes = {
        "bad grant " + grant + " for " + challenge.verifier,
        std::string(180, 'a') + " " + challenge.verifier,  // cut inside the verifier
        std::string(185, 'a') + " " + grant,                // cut inside the grant
        grant,                                              // one word: read as a code
    };
    for (const auto& echo : echoes) {
        fake.clear_scripts();
        fake.override_route("POST", "/shopify/redeem", {400, Json{{"message", echo}}.dump()});
        fake.override_route("POST", "/etsy/redeem", {400, Json{{"message", echo}}.dump()});
        for (const std::string& text : {redeem_shopify_grant(client, grant, challenge.verifier, clock).error(),
                                        redeem_etsy_grant(client, grant, challenge.verifier, clock).error()}) {
            EXPECT_EQ(text.find(grant.substr(0, 6)), std::string::npos) << text;
            EXPECT_EQ(text.find(challenge.verifier.substr(0, 6)), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace vd::stores
