#include "vd-core/upload/client.hpp"

#include "tests/support/fake_marketplace.hpp"
#include "vd-core/util/text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vd::upload {
namespace {

using test::FakeAnswer;
using test::FakeFault;
using test::FakeMarketplace;
using test::RawCaptureListener;
using test::RecordingProxy;
using test::ScopedEnv;

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

std::string text_of(const Result<ApiAnswer, ApiError>& result) {
    return result ? std::string("answer") : fmt_api_error(result.error());
}

// ---- status mapping and texts (no sockets)

struct MappingCase {
    const char* name;
    std::uint16_t status;
    std::string body;
    AcceptedStatuses accepted;
    std::string expected;  // fmt_api_error text, or "answer"
};

TEST(MapApiResponse, GivesTheFixedTexts) {
    const std::vector<MappingCase> cases = {
        {"401 with a message", 401, R"({"message":"try again"})", {200}, "Veldramart did not recognise that API key."},
        {"401 accepted", 401, "", {401}, "Veldramart did not recognise that API key."},
        {"403 html", 403, "<html>no</html>", {200},
         "That API key is not allowed to upload. Uploading needs a Paid plan."},
        {"410 empty", 410, "", {200}, "Veldramart has switched this off for now."},
        {"410 multi-line", 410, "{\"message\":\"Down  for\\n   maintenance \\r\\n today \"}", {200},
         "Veldramart has switched this off for now: Down for maintenance today"},
        {"500 html", 500, "\n  <!DOCTYPE html><html><body>Oops: see line 2</body></html>", {200}, "HTTP 500"},
        {"500 two lines", 500, "  first line  \nsecond line", {200}, "HTTP 500: first line"},
        {"500 blank first line", 500, " \r\nsecond line", {200}, "HTTP 500"},
        {"422 listings fallback", 422, R"({"listings":[{"reason":"  "},"x",{"reason":"bad title"}]})", {200},
         "HTTP 422: bad title"},
        {"code object", 502, R"({"code": 5})", {200}, R"(HTTP 502: {"code":5})"},
        {"null", 500, "null", {200}, "HTTP 500: null"},
        {"200 on a 201 request", 200, R"({"message":"store exists"})", {201}, "HTTP 200: store exists"},
        {"302", 302, "", {200}, "HTTP 302"},
        {"blank error body", 404, " \t\n", {200}, "HTTP 404"},
        {"accepted not JSON", 200, "ok", {200}, "Veldramart sent an answer this app cannot read (not JSON)."},
        {"accepted trailing garbage", 201, "{} x", {200, 201}, "Veldramart sent an answer this app cannot read (not JSON)."},
        {"accepted with a byte order mark", 200, "\xEF\xBB\xBF{}", {200},
         "Veldramart sent an answer this app cannot read (not JSON)."},
        {"third accepted status", 422, R"({"status":"rejected"})", {200, 201, 422}, "answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(map_api_response("key", c.status, c.body, c.accepted)), c.expected);
    }
}

TEST(MapApiResponse, KeepsTheStatusAndBodyOfAnAnswer) {
    auto blank = map_api_response("", 200, "  \n\xC2\xA0 ", {200});  // U+00A0 is white space too
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->status, 200);
    EXPECT_FALSE(blank->body.has_value());

    auto object = map_api_response("", 201, " {\"store_id\":\"s1\"} ", {200, 201});
    ASSERT_TRUE(object);
    EXPECT_EQ(object->status, 201);
    EXPECT_EQ(*object->body, Json({{"store_id", "s1"}}));

    auto refused = map_api_response("", 403, "", {200});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ApiError::key_refused(403));
}

TEST(ExpectJsonObject, RefusesAbsentAndOtherValues) {
    EXPECT_EQ(expect_json_object(std::nullopt).error(), ApiError::bad_answer("empty body"));
    EXPECT_EQ(expect_json_object(Json::array()).error(), ApiError::bad_answer("expected a JSON object"));
    EXPECT_EQ(fmt_api_error(expect_json_object(Json(3)).error()),
              "Veldramart sent an answer this app cannot read (expected a JSON object).");
    EXPECT_EQ(*expect_json_object(Json::object()), Json::object());
}

TEST(MessageFromErrorJson, TakesTheFirstUsefulMessage) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"error":"e","message":"m"})", "m"},
        {R"({"message":"  ","detail":"d","reason":"r"})", "d"},
        {R"({"message":5,"reason":"r"})", "r"},
        {R"({"error":"e","listings":[{"reason":"listing"}]})", "e"},
        {R"({"listings":[{"reason":""},{"reason":"second"}]})", "second"},
        {R"({"listings":"not a list"})", R"({"listings":"not a list"})"},
        {R"("plain text")", "plain text"},
        {R"([1, 2])", "[1,2]"},
        {"true", "true"},
        {"null", "null"},
    };
    for (const auto& [json, expected] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(message_from_error_json(*util::parse_json(json)), expected);
    }
}

TEST(SanitizeMessage, MakesOneShortLine) {
    EXPECT_EQ(sanitize_message("  a\tb\x01" "c\x7f" "d\xC2\x85" "e\xC2\x9F" "f\r\n\n g  "), "a b c d e f g");
    EXPECT_EQ(sanitize_message(""), "");

    const std::string long_text = repeat("abcdefghij", 25);  // 250 characters
    EXPECT_EQ(sanitize_message(long_text), long_text.substr(0, 197) + "...");

    // A blank at the cut is not kept before the dots.
    const std::string blank_at_cut = repeat("x", 196) + " " + repeat("y", 50);
    EXPECT_EQ(sanitize_message(blank_at_cut), repeat("x", 196) + "...");

    const std::string wide = repeat("\xC3\xA9", 200);  // 200 characters, 400 bytes
    EXPECT_EQ(sanitize_message(wide), wide);
    EXPECT_EQ(sanitize_message(wide + "\xC3\xA9"), repeat("\xC3\xA9", 197) + "...");
}

TEST(RedactApiKey, ReplacesEveryOccurrence) {
    EXPECT_EQ(redact_api_key("k1 and k1k1", "k1"), "[redacted] and [redacted][redacted]");
    EXPECT_EQ(redact_api_key("aaa", "aa"), "[redacted]a");
    EXPECT_EQ(redact_api_key("nothing here", ""), "nothing here");
    EXPECT_EQ(redact_api_key("", "key"), "");
}

TEST(Redaction, CoversBodiesAndTheCut) {
    const std::string key = "SECRETKEY0123456789";
    auto switched = map_api_response(key, 410, R"({"message":"key SECRETKEY0123456789 is paused"})", {200});
    EXPECT_EQ(fmt_api_error(switched.error()), "Veldramart has switched this off for now: key [redacted] is paused");

    auto http = map_api_response(key, 500, "bad key: SECRETKEY0123456789\nmore", {200});
    EXPECT_EQ(fmt_api_error(http.error()), "HTTP 500: bad key: [redacted]");

    // The key lies across character 197: nothing of it may survive the cut.
    const std::string across = repeat("x", 190) + key + repeat("y", 40);
    auto cut = map_api_response(key, 500, across, {200});
    const std::string text = fmt_api_error(cut.error());
    EXPECT_EQ(text.find(key.substr(0, 7)), std::string::npos) << text;
    EXPECT_EQ(clean_api_text(across, key).find("SECRETK"), std::string::npos);
    EXPECT_EQ(error_text_from_body("{\"message\":\"" + across + "\"}", key).find("SECRETK"), std::string::npos);

    // An empty key changes nothing.
    auto plain = map_api_response("", 500, "[redacted] stays", {200});
    EXPECT_EQ(fmt_api_error(plain.error()), "HTTP 500: [redacted] stays");
}

// A key pasted with blanks around it: the server strips them, so it may echo the bare key.
TEST(Redaction, CoversTheKeyWithoutItsBlanks) {
    const std::string bare = "SECRETKEY0123456789";
    for (const std::string& pasted : {" " + bare, bare + "\n", "\t " + bare + "  "}) {
        EXPECT_EQ(redact_api_key("key=" + bare + ", given=" + pasted, pasted), "key=[redacted], given=[redacted]");

        auto switched = map_api_response(pasted, 410, R"({"message":"key=SECRETKEY0123456789 is paused"})", {200});
        EXPECT_EQ(fmt_api_error(switched.error()), "Veldramart has switched this off for now: key=[redacted] is paused");
        auto http = map_api_response(pasted, 500, "key=" + bare + "\nmore", {200});
        EXPECT_EQ(fmt_api_error(http.error()), "HTTP 500: key=[redacted]");

        const std::string across = repeat("x", 190) + bare + repeat("y", 40);
        EXPECT_EQ(fmt_api_error(map_api_response(pasted, 500, across, {200}).error()).find("SECRETK"), std::string::npos);
        EXPECT_EQ(clean_api_text(across, pasted).find("SECRETK"), std::string::npos);
        EXPECT_EQ(error_text_from_body("{\"message\":\"" + across + "\"}", pasted).find("SECRETK"), std::string::npos);
    }
    // A key of blanks only is not a key to look for once trimmed.
    EXPECT_EQ(redact_api_key("a b", " "), "a[redacted]b");
}

TEST(FmtApiError, GivesEveryVariantsText) {
    EXPECT_EQ(fmt_api_error(ApiError::http("", 418)), "HTTP 418");
    EXPECT_EQ(fmt_api_error(ApiError::http("teapot", 418)), "HTTP 418: teapot");
    EXPECT_EQ(fmt_api_error(ApiError::switched_off("")), "Veldramart has switched this off for now.");
    EXPECT_EQ(fmt_api_error(ApiError::network("timeout")), "Could not reach Veldramart: timeout");
    EXPECT_EQ(fmt_api_error(ApiError::bad_answer("empty body")),
              "Veldramart sent an answer this app cannot read (empty body).");
}

// ---- addresses

TEST(LocalAddress, FollowsThePrefixAndAuthorityRules) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:9", true},
        {"http://127.0.0.1/", true},
        {"http://localhost:8080/api", true},
        {"http://127.0.0.", false},
        {"http://127.0.0.2:9", false},
        {"HTTP://127.0.0.1:9", false},
        {"http://LOCALHOST:9", false},
        {"http://[::1]:9", false},
        {"https://127.0.0.1:9", false},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.10:9", false},
        {"http://127.0.0.1@evil", false},
        {"http://localhost:1@evil.example", false},
        {"http://localhost:1@evil.example/x", false},
        {"http://localhost:1/@evil.example", true},
    };
    for (const auto& [url, local] : cases) {
        EXPECT_EQ(is_local_test_address(url), local) << url;
    }
}

class ClientOverSockets : public ::testing::Test {
protected:
    ScopedEnv env;  // no proxy variables unless a test sets them
};

TEST_F(ClientOverSockets, RefusesPlainHttpElsewhereBeforeConnecting) {
    RawCaptureListener listener;
    const std::string port = std::to_string(listener.port());
    const std::vector<std::string> bases = {
        "http://127.0.0.2:" + port,
        "HTTP://127.0.0.1:" + port,
        "http://LOCALHOST:" + port,
        "http://[::1]:" + port,
        "http://127.0.0.1@127.0.0.1:" + port,
        "http://localhost:1@127.0.0.1:" + port,
        "http://127.0.0.1:" + port + "@127.0.0.1:" + port,
        "http://localhost.evil.example:" + port,
    };
    for (const auto& base : bases) {
        const ApiClient client = new_api_client(base, "key");
        auto result = send_api_request(client, "GET", "/stores", std::nullopt, {200});
        ASSERT_FALSE(result) << base;
        EXPECT_EQ(result.error().kind, ApiErrorKind::Network) << base;
        EXPECT_EQ(fmt_api_error(result.error()).rfind("Could not reach Veldramart: ", 0), 0u);
    }
    EXPECT_EQ(listener.connections(), 0u);
    EXPECT_EQ(listener.bytes_seen(), 0u);
}

TEST_F(ClientOverSockets, StripsTrailingSlashesOfTheBase) {
    RawCaptureListener listener;
    const ApiClient client = new_api_client(listener.base_url() + "///", "key");
    EXPECT_EQ(client.base_url, listener.base_url());
    ASSERT_TRUE(send_api_request(client, "GET", "/stores", std::nullopt, {200}));
    ASSERT_EQ(listener.requests().size(), 1u);
    EXPECT_EQ(listener.requests()[0].rfind("GET /stores HTTP/1.1\r\n", 0), 0u);

    EXPECT_EQ(new_api_client("///", "k").base_url, "");
}

// ---- on the wire

TEST_F(ClientOverSockets, SendsKeyAgentAndCompactBody) {
    RawCaptureListener listener;
    const ApiClient client = new_api_client(listener.base_url(), "secret-1");
    ASSERT_TRUE(send_api_request(client, "GET", "/stores?x=1", std::nullopt, {200}));
    Json doc = Json::object();
    doc["b"] = 1;
    doc["a"] = Json::array({1, "two"});
    doc["bad"] = std::string("\xff");  // invalid UTF-8 is replaced, never thrown on
    ASSERT_TRUE(send_api_request(client, "POST", "/stores", doc, {200}));

    const auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& get = requests[0];
    EXPECT_EQ(get.rfind("GET /stores?x=1 HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(get.find("\r\nX-Veldramart-Api-Key: secret-1\r\n"), std::string::npos);
    EXPECT_NE(get.find("\r\nUser-Agent: veldramart-uploader/0.1.0\r\n"), std::string::npos);
    EXPECT_EQ(get.find("Content-Type"), std::string::npos);
    EXPECT_EQ(get.find("Expect"), std::string::npos);

    const std::string& post = requests[1];
    EXPECT_EQ(post.rfind("POST /stores HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(post.find("\r\nX-Veldramart-Api-Key: secret-1\r\n"), std::string::npos);
    EXPECT_NE(post.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(post.find("Expect"), std::string::npos);
    const std::string body = post.substr(post.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, "{\"b\":1,\"a\":[1,\"two\"],\"bad\":\"\xEF\xBF\xBD\"}");
}

TEST_F(ClientOverSockets, SendsAnEmptyKeyHeader) {
    RawCaptureListener listener;
    for (const char* key : {"", "  \t"}) {  // curl would drop a blank "Name: " line
        const ApiClient client = new_api_client(listener.base_url(), key);
        ASSERT_TRUE(send_api_request(client, "GET", "/stores", std::nullopt, {200}));
    }
    ASSERT_EQ(listener.requests().size(), 2u);
    for (const auto& request : listener.requests()) {
        EXPECT_NE(request.find("\r\nX-Veldramart-Api-Key:\r\n"), std::string::npos) << request;
    }
}

TEST_F(ClientOverSockets, ProbeSendsNoKeyAndIsTrueOnlyFor400) {
    RawCaptureListener listener;
    const ApiClient client = new_api_client(listener.base_url(), "secret-1");
    const std::vector<std::pair<int, bool>> cases = {{400, true}, {404, false}, {200, false}, {500, false}};
    for (const auto& [status, expected] : cases) {
        listener.set_response("HTTP/1.1 " + std::to_string(status) +
                              " X\r\nContent-Length: 9\r\nConnection: close\r\n\r\n{\"a\":\"b\"}");
        EXPECT_EQ(probe_service_path(client, "/shopify/connect"), expected) << status;
    }
    for (const auto& request : listener.requests()) {
        EXPECT_EQ(request.rfind("GET /shopify/connect HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(request.find("X-Veldramart-Api-Key"), std::string::npos);
    }
    listener.stop();
    EXPECT_FALSE(probe_service_path(client, "/etsy/connect"));  // refused connection
}

TEST_F(ClientOverSockets, RefusesAKeyThatWouldSplitTheHeader) {
    RawCaptureListener listener;
    const ApiClient client = new_api_client(listener.base_url(), "k\r\nX-Evil: 1");
    auto result = send_api_request(client, "GET", "/stores", std::nullopt, {200});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ApiErrorKind::Network);
    EXPECT_EQ(listener.connections(), 0u);
}

// ---- against the fake marketplace

TEST_F(ClientOverSockets, MapsTheFakesAnswers) {
    FakeMarketplace fake;
    fake.add_key("off-key", test::KeyKind::SwitchedOff, "Uploads are paused\nuntil Monday.");
    const ApiClient paid = new_api_client(fake.base_url(), test::FAKE_PAID_KEY);
    EXPECT_EQ(text_of(send_api_request(new_api_client(fake.base_url(), "nope"), "GET", "/stores", std::nullopt, {200})),
              "Veldramart did not recognise that API key.");
    EXPECT_EQ(text_of(send_api_request(new_api_client(fake.base_url(), ""), "GET", "/stores", std::nullopt, {200})),
              "Veldramart did not recognise that API key.");
    EXPECT_EQ(text_of(send_api_request(new_api_client(fake.base_url(), test::FAKE_FREE_KEY), "GET", "/stores",
                                       std::nullopt, {200})),
              "That API key is not allowed to upload. Uploading needs a Paid plan.");
    EXPECT_EQ(text_of(send_api_request(new_api_client(fake.base_url(), "off-key"), "GET", "/stores", std::nullopt, {200})),
              "Veldramart has switched this off for now: Uploads are paused until Monday.");

    // A store creation answered 200 instead of 201 is an error status.
    auto created = send_api_request(paid, "POST", "/stores", Json{{"store_name", "A"}}, {201});
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201);
    EXPECT_EQ((*created->body)["store_id"], "st_1");
    fake.override_route("POST", "/stores", FakeAnswer{200, R"({"message":"made it anyway"})"});
    auto wrong = send_api_request(paid, "POST", "/stores", Json{{"store_name", "B"}}, {201});
    EXPECT_EQ(wrong.error(), ApiError::http("made it anyway", 200));

    // A redirect is an answer, never followed.
    fake.override_route("GET", "/stores", FakeAnswer{302, "", "text/plain", {{"Location", "/elsewhere"}}});
    EXPECT_EQ(text_of(send_api_request(paid, "GET", "/stores", std::nullopt, {200})), "HTTP 302");
    EXPECT_TRUE(fake.requests("GET", "/elsewhere").empty());
}

TEST_F(ClientOverSockets, UnreadableBodiesCountAsEmpty) {
    FakeMarketplace fake;
    const ApiClient client = new_api_client(fake.base_url(), test::FAKE_PAID_KEY);
    FakeAnswer huge;
    huge.filler_size = JSON_BODY_LIMIT + 1;  // 'x' bytes: read whole they would be "not JSON"
    fake.override_route("GET", "/stores", huge, 1);
    fake.override_route("GET", "/stores", FakeAnswer{200, "\"\xff\xfe\""}, 2);
    fake.override_route("GET", "/stores", FakeAnswer{500, "{\"message\":\"\xff\"}"}, 3);
    fake.override_route("GET", "/stores", FakeAnswer{200, "   "}, 4);

    for (int i = 0; i < 2; ++i) {
        auto answer = send_api_request(client, "GET", "/stores", std::nullopt, {200});
        ASSERT_TRUE(answer) << i;
        EXPECT_FALSE(answer->body.has_value()) << i;
        EXPECT_EQ(expect_json_object(answer->body).error(), ApiError::bad_answer("empty body"));
    }
    EXPECT_EQ(text_of(send_api_request(client, "GET", "/stores", std::nullopt, {200})), "HTTP 500");
    auto blank = send_api_request(client, "GET", "/stores", std::nullopt, {200});
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->body.has_value());
}

TEST_F(ClientOverSockets, BrokenConnectionsAreNetworkErrors) {
    FakeMarketplace fake;
    const ApiClient client = new_api_client(fake.base_url(), test::FAKE_PAID_KEY);
    fake.fault("GET", "/stores", FakeFault{FakeFault::Kind::DropBeforeAnswer}, 1);
    auto dropped = send_api_request(client, "GET", "/stores", std::nullopt, {200});
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, ApiErrorKind::Network);

    // Broken after the head: the body could not be read, so it counts as empty.
    fake.override_with_fault("GET", "/stores", FakeAnswer{200, repeat("[1,", 100) + "1]"},
                             FakeFault{FakeFault::Kind::DropAfterBytes, 20}, 1);
    auto cut = send_api_request(client, "GET", "/stores", std::nullopt, {200});
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->body.has_value());

    // Dropped on a kept-alive connection: curl would send the POST again on its own.
    ASSERT_TRUE(send_api_request(client, "GET", "/stores", std::nullopt, {200}));
    fake.clear_log();
    fake.fault("POST", "/stores", FakeFault{FakeFault::Kind::DropBeforeAnswer}, 1);
    auto resent = send_api_request(client, "POST", "/stores", Json{{"store_name", "A"}}, {201});
    ASSERT_FALSE(resent);
    EXPECT_EQ(resent.error().kind, ApiErrorKind::Network);
    EXPECT_EQ(fake.requests("POST", "/stores").size(), 1u);

    fake.drop_all(true);
    EXPECT_EQ(send_api_request(client, "GET", "/stores", std::nullopt, {200}).error().kind, ApiErrorKind::Network);

    const int port = fake.port();
    fake.stop();
    auto refused = send_api_request(new_api_client("http://127.0.0.1:" + std::to_string(port), "k"), "GET",
                                    "/stores", std::nullopt, {200});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ApiErrorKind::Network);
}

TEST_F(ClientOverSockets, TransportTextsAreRedacted) {
    const std::string key = "abcSECRETxyz";
    env.set("ALL_PROXY", "http://127.0.0.1:" + key);  // curl names the bad proxy address
    const ApiClient client = new_api_client("http://127.0.0.1:9", key);
    auto result = send_api_request(client, "GET", "/stores", std::nullopt, {200});
    ASSERT_FALSE(result);
    const std::string text = fmt_api_error(result.error());
    EXPECT_EQ(text.rfind("Could not reach Veldramart: ", 0), 0u);
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
}

TEST_F(ClientOverSockets, APaddedKeyIsSentAsGivenAndRedactedAsEchoed) {
    FakeMarketplace fake;
    const std::string bare = "sk_live_SECRET42";
    fake.override_route("GET", "/stores", FakeAnswer{500, "key=" + bare});
    const ApiClient client = new_api_client(fake.base_url(), " " + bare);
    EXPECT_EQ(text_of(send_api_request(client, "GET", "/stores", std::nullopt, {200})), "HTTP 500: key=[redacted]");
    EXPECT_EQ(client.api_key, " " + bare);

    env.set("ALL_PROXY", "http://127.0.0.1:" + bare);
    const ApiClient proxied = new_api_client("http://127.0.0.1:9", bare + " ");
    const std::string text = text_of(send_api_request(proxied, "GET", "/stores", std::nullopt, {200}));
    EXPECT_EQ(text.find(bare), std::string::npos) << text;
}

TEST_F(ClientOverSockets, LimitsEndLateAndStalledAnswers) {
    FakeMarketplace fake;
    AgentSettings json = json_agent_settings();
    json.request_limit = std::chrono::milliseconds(300);
    AgentSettings upload = upload_agent_settings();
    upload.no_progress_limit = std::chrono::milliseconds(300);
    const ApiClient client = new_api_client(fake.base_url(), test::FAKE_PAID_KEY, json, upload);

    // No answer within the whole-request limit (the delay lasts until the fake stops).
    fake.fault("GET", "/stores", FakeFault{FakeFault::Kind::Delay, 0, std::chrono::milliseconds(0)}, 1);
    auto late = send_api_request(client, "GET", "/stores", std::nullopt, {200});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ApiErrorKind::Network);

    // A body that stops half way hits the no-progress limit on both agents.
    AgentSettings stall_json = json_agent_settings();
    stall_json.no_progress_limit = std::chrono::milliseconds(300);
    const ApiClient stall_client = new_api_client(fake.base_url(), test::FAKE_PAID_KEY, stall_json, upload);
    fake.override_with_fault("GET", "/stores", FakeAnswer{200, repeat("[1,", 100) + "1]"},
                             FakeFault{FakeFault::Kind::StallMidBody, 10, std::chrono::milliseconds(0)}, 1);
    auto stalled = send_api_request(stall_client, "GET", "/stores", std::nullopt, {200});
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, ApiErrorKind::Network);

    fake.override_with_fault("PUT", "/stores/*/bulk-imports/*/files/*", FakeAnswer{200, repeat("[1,", 100) + "1]"},
                             FakeFault{FakeFault::Kind::StallMidBody, 10, std::chrono::milliseconds(0)});
    const std::string payload = "file bytes";
    std::size_t at = 0;
    BodyReader reader = [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
        const std::size_t n = std::min(size, payload.size() - at);
        std::copy_n(payload.data() + at, n, buffer);
        at += n;
        return n;
    };
    auto put = stall_client.upload_agent.put(fake.base_url() + "/stores/s/bulk-imports/i/files/1",
                                             {{"Content-Length", std::to_string(payload.size())}}, payload.size(),
                                             reader, 1024);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, HttpFailure::Kind::TimedOut);
}

TEST_F(ClientOverSockets, OneClientServesSeveralThreads) {
    FakeMarketplace fake;
    const ApiClient client = new_api_client(fake.base_url(), test::FAKE_PAID_KEY);
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (send_api_request(client, "GET", "/stores", std::nullopt, {200})) {
                    ++answered;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(answered.load(), 60);
}

// ---- proxies

TEST_F(ClientOverSockets, TakesProxiesFromTheEnvironment) {
    FakeMarketplace fake;
    RecordingProxy first;
    RecordingProxy second;
    const std::string target = "GET " + fake.base_url() + "/stores HTTP/1.1";

    env.set("HTTP_PROXY", first.url());  // upper case alone is used, also for http
    auto via_http = send_api_request(new_api_client(fake.base_url(), test::FAKE_PAID_KEY), "GET", "/stores",
                                     std::nullopt, {200});
    ASSERT_TRUE(via_http) << text_of(via_http);
    ASSERT_EQ(first.request_lines().size(), 1u);
    EXPECT_EQ(first.request_lines()[0], target);

    env.set("ALL_PROXY", second.url());  // ALL_PROXY wins
    ASSERT_TRUE(send_api_request(new_api_client(fake.base_url(), test::FAKE_PAID_KEY), "GET", "/stores",
                                 std::nullopt, {200}));
    EXPECT_EQ(first.request_lines().size(), 1u);
    EXPECT_EQ(second.request_lines().size(), 1u);

    env.set("NO_PROXY", "127.0.0.1");  // the exception bypasses every proxy
    fake.clear_log();
    ASSERT_TRUE(send_api_request(new_api_client(fake.base_url(), test::FAKE_PAID_KEY), "GET", "/stores",
                                 std::nullopt, {200}));
    EXPECT_EQ(first.request_lines().size(), 1u);
    EXPECT_EQ(second.request_lines().size(), 1u);
    EXPECT_EQ(fake.requests("GET", "/stores").size(), 1u);
}

TEST_F(ClientOverSockets, SendsPlainHttpOnlyThroughALocalProxy) {
    FakeMarketplace fake;
    // Not a local address by the client's rule: the key must not travel to it in clear, so
    // the request goes straight to the fake (through the proxy it would be refused).
    env.set("HTTP_PROXY", "http://127.0.0.2:9");
    auto direct = send_api_request(new_api_client(fake.base_url(), test::FAKE_PAID_KEY), "GET", "/stores",
                                   std::nullopt, {200});
    ASSERT_TRUE(direct) << text_of(direct);
    EXPECT_EQ(fake.requests("GET", "/stores").size(), 1u);
}

TEST(SendApiRequestDeathTest, StopsOtherForms) {
    ScopedEnv env;
    const ApiClient client = new_api_client("http://127.0.0.1:9", "");
    EXPECT_DEATH((void)send_api_request(client, "PUT", "/x", Json::object(), {200}), "only GET and JSON POST");
    EXPECT_DEATH((void)send_api_request(client, "POST", "/x", std::nullopt, {200}), "only GET and JSON POST");
}

}  // namespace
}  // namespace vd::upload
