// The fake marketplace plays rules that later upload tests rely on; these tests hold it to them.
#include "tests/support/fake_marketplace.hpp"

#include "tests/support/temp_folder.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/util/digest.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

// POSIX leaves the declaration of environ to the program. The standalone test hands it to
// posix_spawn so that the child gets the same environment as this process.
extern char** environ;

namespace vd::upload {
namespace {

using test::FakeAnswer;
using test::FakeFault;
using test::FakeMarketplace;
using test::ScopedEnv;

// GoogleTest builds a new fixture object for each test, so each starts with its own fake and no
// stores, items or log entries. Checks such as the id q_1 or a log of one request depend on that.
class FakeMarketplaceTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared: the client comes last because it needs the
    // address of the running fake.
    ScopedEnv env;
    FakeMarketplace fake;
    ApiClient client = new_api_client(fake.base_url(), test::FAKE_PAID_KEY);

    // Accepts 200 and 201 only. Any other status or a failed call marks the test as failed but
    // does not stop it, and the caller gets a null Json.
    Json post(const std::string& path, const Json& body) {
        auto answer = send_api_request(client, "POST", path, body, {200, 201});
        EXPECT_TRUE(answer) << (answer ? "" : fmt_api_error(answer.error()));
        return answer && answer->body ? *answer->body : Json();
    }

    // A 422 counts as a failure here because post does not accept it. Tests that want to read a
    // refusal call send_api_request themselves and list 422.
    Json import(const std::string& store_id, const Json& doc) {
        return post("/stores/" + store_id + "/bulk-imports", doc);
    }

    // Sends the bytes to the upload_path from one entry of an import answer and returns the parsed
    // reply. A digest mismatch still answers 200, so callers must read file.status to learn
    // whether the bytes were kept. A reply that is no JSON becomes a null Json.
    Json put_file(const Json& file_entry, const std::string& bytes) {
        std::size_t at = 0;
        // Each call hands out the next slice and moves the position on: 18 bytes read through an
        // 8-byte buffer give 8, 8, 2 and then 0. The lambda holds references to locals, so it must
        // not outlive this call.
        BodyReader reader = [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
            const std::size_t n = std::min(size, bytes.size() - at);
            std::copy_n(bytes.data() + at, n, buffer);
            at += n;
            return n;
        };
        const std::string url = client.base_url + file_entry["upload_path"].get<std::string>();
        // This goes straight to the upload agent and not through send_api_request, so the key
        // header has to be added by hand.
        auto answer = client.upload_agent.put(url,
                                              {{std::string(API_KEY_HEADER), client.api_key},
                                               {"Content-Type", "application/octet-stream"},
                                               {"Content-Length", std::to_string(bytes.size())}},
                                              bytes.size(), reader, 1 << 20);
        EXPECT_TRUE(answer);
        // The expectation above does not end the function, so an empty answer has to be caught
        // before it is dereferenced.
        if (!answer) {
            return Json();
        }
        EXPECT_EQ(answer->status, 200);
        return util::parse_json(answer->body).value_or(Json());
    }
};

// The row is taken by value, so the caller's copy stays as it was. Assigning name_values replaces
// an earlier list: a row already marked "tpt" and passed again with "elsewhere" ends up with the
// one source "elsewhere".
Json with_source(Json row, const std::string& source) {
    row["name_values"] = Json::array({Json{{"name", "source"}, {"value", source}}});
    return row;
}

// Json::array is spelled out because bare braces around a single Json value can be read as a copy
// of that value instead of a list with one element.
Json resource_doc(const Json& row) { return Json{{"format_version", 1}, {"resources", Json::array({row})}}; }

// Two creates with the same name give two stores, so a client that repeats a create gets a second
// shop. Avoiding that is up to the client.
TEST_F(FakeMarketplaceTest, CreatesStoresWithoutDeDuplicating) {
    const Json first = post("/stores", Json{{"store_name", "Shop"}});
    const Json second = post("/stores", Json{{"store_name", "Shop"}});
    EXPECT_NE(first["store_id"], second["store_id"]);
    auto listed = send_api_request(client, "GET", "/stores", std::nullopt, {200});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->body->size(), 2u);
    EXPECT_EQ((*listed->body)[1]["store_name"], "Shop");
}

// An item is identified by its source together with its source_id. The same pair again returns the
// first resource_id with a reason; a new source makes a new item.
TEST_F(FakeMarketplaceTest, ReImportGivesAlreadyExistsWithTheSameId) {
    const std::string store = fake.add_store("Shop");
    const Json row = with_source(Json{{"source_id", "r1"}, {"title", "T"}}, "tpt");
    const Json first = import(store, resource_doc(row));
    ASSERT_EQ(first["listings"].size(), 1u);
    EXPECT_EQ(first["listings"][0]["status"], "imported");
    const Json id = first["listings"][0]["resource_id"];

    const Json again = import(store, resource_doc(row));
    EXPECT_EQ(again["listings"][0]["reason"], "A resource with this source id already exists.");
    EXPECT_EQ(again["listings"][0]["resource_id"], id);

    // Another source with the same source_id is another item.
    const Json other = import(store, resource_doc(with_source(row, "elsewhere")));
    EXPECT_EQ(other["listings"][0]["status"], "imported");
    EXPECT_NE(other["listings"][0]["resource_id"], id);

    // The answer for an unknown store has none of the three accepted statuses, so it comes back as
    // an Http error and not as an answer.
    auto missing = send_api_request(client, "POST", "/stores/nope/bulk-imports", resource_doc(row), {200, 201, 422});
    EXPECT_EQ(missing.error().kind, ApiErrorKind::Http);
    // With 422 in the accepted list the refusal arrives as an answer, which lets the test read its
    // body.
    auto rejected = send_api_request(client, "POST", "/stores/" + store + "/bulk-imports",
                                     Json{{"format_version", 2}}, {200, 201, 422});
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->status, 422);
    EXPECT_EQ((*rejected->body)["status"], "rejected");
}

// Follows file entries from pending to received or rejected, and checks when a later import finds
// a file already held and asks for no upload.
TEST_F(FakeMarketplaceTest, HeldFilesAreReceivedAndDigestsChecked) {
    const std::string store = fake.add_store("Shop");
    const std::string bytes = "product file bytes";
    const std::string digest = util::sha512_hex(bytes);
    // The row names four files but only three different paths, as images/c.png is both the cover
    // and the first preview.
    const Json row = {{"source_id", "r1"}, {"file_path", "files/a.pdf"}, {"file_sha512", digest},
                      {"cover_path", "images/c.png"}, {"previews", {"images/c.png", "images/p.png"}}};
    const Json first = import(store, resource_doc(row));
    ASSERT_EQ(first["files"].size(), 3u);  // the cover named twice is listed once
    for (const Json& file : first["files"]) {
        EXPECT_EQ(file["status"], "pending");
        EXPECT_EQ(file["source_id"], "r1");
    }
    // The rest of the test picks entries by this order: 0 is the cover, 1 the product file, 2 the
    // preview images/p.png.
    EXPECT_EQ(first["files"][0]["role"], "cover");
    EXPECT_EQ(first["files"][1]["role"], "file");
    EXPECT_EQ(first["files"][2]["role"], "preview");

    const Json stored = put_file(first["files"][1], bytes);
    EXPECT_EQ(stored["file"]["status"], "received");
    EXPECT_EQ(stored["file"]["sha512"], digest);
    EXPECT_EQ(put_file(first["files"][0], "cover")["file"]["status"], "received");

    // The same item again: the file by its digest, the cover by item and path.
    const Json again = import(store, resource_doc(row));
    EXPECT_EQ(again["files"][0]["status"], "received");
    EXPECT_EQ(again["files"][1]["status"], "received");
    // The preview was never sent, so it still waits for its bytes.
    EXPECT_EQ(again["files"][2]["status"], "pending");

    // Another item with a held digest needs no upload; a wrong digest is rejected.
    const Json copy = import(store, resource_doc(Json{{"source_id", "r2"}, {"file_path", "x.pdf"}, {"file_sha512", digest}}));
    EXPECT_EQ(copy["files"][0]["status"], "received");
    const Json wrong = import(
        store, resource_doc(Json{{"source_id", "r3"}, {"file_path", "y.pdf"}, {"file_sha512", util::sha512_hex("other")}}));
    const Json refused = put_file(wrong["files"][0], bytes);
    EXPECT_EQ(refused["file"]["status"], "rejected");

    // Only the product file and the cover are stored. The refused bytes are not kept, and the
    // match for r2 adds no second entry.
    ASSERT_EQ(fake.stored_files().size(), 2u);
    // The log counts the refused upload too, hence three requests against two stored files.
    const auto puts = fake.requests("PUT", "/stores/*/bulk-imports/*/files/*");
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(puts[0].put_size, bytes.size());
    EXPECT_EQ(puts[0].put_sha512, digest);
    // An upload's bytes are not kept in the log; its size and digest are recorded instead.
    EXPECT_TRUE(puts[0].raw_body.empty());
}

// Beside a bundle, a resource row with nothing but a source_id gets no listing and is not stored.
// The same bare row sent on its own is imported, as KeepsAReviewOnce shows.
TEST_F(FakeMarketplaceTest, ReferencesAreNotImported) {
    const std::string store = fake.add_store("Shop");
    const Json bundle_doc = {{"format_version", 1},
                             {"resources", Json::array({Json{{"source_id", "r1"}}})},
                             {"bundles", Json::array({Json{{"source_id", "b1"}, {"cover_path", "b.png"}}})}};
    const Json answer = import(store, bundle_doc);
    ASSERT_EQ(answer["listings"].size(), 1u);
    EXPECT_EQ(answer["listings"][0]["source_id"], "b1");
    ASSERT_EQ(answer["files"].size(), 1u);
    ASSERT_EQ(fake.resources().size(), 1u);
    // Bundles sit in the same list as resources and are told apart by kind.
    EXPECT_EQ(fake.resources()[0]["kind"], "bundle");
}

// A store row has no source_id, so its files carry the store_key in that field. The row is kept
// whole as the store's page and creates no item.
TEST_F(FakeMarketplaceTest, AStorePageKeepsItsRowAndNamesFilesByStoreKey) {
    const std::string store = fake.add_store("Shop");
    const Json row = {{"store_key", "main"}, {"tagline", "Hi"}, {"banner_path", "images/b.png"}};
    const Json answer = import(store, Json{{"format_version", 1}, {"stores", Json::array({row})}, {"resources", Json::array()}});
    ASSERT_EQ(answer["files"].size(), 1u);
    EXPECT_EQ(answer["files"][0]["source_id"], "main");
    EXPECT_EQ(answer["files"][0]["role"], "banner");
    EXPECT_EQ(fake.stores()[0]["page"], row);
    EXPECT_TRUE(fake.resources().empty());
}

// A review with a review_source_id is matched by that id, and the first text stays even when a
// later one differs. A review without an id is matched by its body, ignoring white space around
// it. Four imports therefore leave two reviews.
TEST_F(FakeMarketplaceTest, KeepsAReviewOnce) {
    const std::string store = fake.add_store("Shop");
    const Json row = Json{{"source_id", "r1"}};
    const std::string id = import(store, resource_doc(row))["listings"][0]["resource_id"];
    // The resource row travels with each review so that the document names the item the review
    // belongs to.
    auto review_doc = [&](const Json& review) {
        return Json{{"format_version", 1}, {"resources", Json::array({row})}, {"reviews", Json::array({review})}};
    };
    import(store, review_doc(Json{{"source_id", "r1"}, {"review_source_id", "v1"}, {"body", "Great"}}));
    import(store, review_doc(Json{{"source_id", "r1"}, {"review_source_id", "v1"}, {"body", "Great, edited"}}));
    import(store, review_doc(Json{{"source_id", "r1"}, {"body", "Fine"}}));
    import(store, review_doc(Json{{"source_id", "r1"}, {"body", "  Fine\n"}}));
    ASSERT_EQ(fake.resources().size(), 1u);  // the carried resource row is only a reference

    auto listed = send_api_request(client, "GET", "/resources/" + id + "/reviews", std::nullopt, {200});
    ASSERT_TRUE(listed);
    const Json& reviews = (*listed->body)["reviews"];
    ASSERT_EQ(reviews.size(), 2u);
    EXPECT_EQ(reviews[0]["body"], "Great");
    EXPECT_EQ(reviews[1]["body"], "Fine");

    // From here on the answer reports the reviews as ignored and stores none, so the count stays
    // at two.
    fake.set_reviews_ignored(Json{{"count", 1}, {"reason", "reviews are paused"}});
    const Json ignored = import(store, review_doc(Json{{"source_id", "r1"}, {"body", "New"}}));
    EXPECT_EQ(ignored["reviews_ignored"]["reason"], "reviews are paused");
    EXPECT_EQ(fake.reviews_of(id).size(), 2u);
}

// Rows are numbered from 1 and each gets its own result. The third names an item that does not
// exist and fails without holding back the other two.
TEST_F(FakeMarketplaceTest, ReportsQuestionsByRow) {
    const std::string store = fake.add_store("Shop");
    const Json row = Json{{"source_id", "r1"}};
    import(store, resource_doc(row));
    const Json doc = {{"format_version", 1},
                      {"resources", Json::array({row})},
                      {"q-and-a", Json::array({Json{{"source_id", "r1"}, {"question", "Why?"}},
                                               Json{{"source_id", "r1"}, {"question", "How?"}},
                                               Json{{"source_id", "zz"}, {"question", "Who?"}}})}};
    const Json first = import(store, doc);
    ASSERT_EQ(first["q_and_a"].size(), 3u);
    EXPECT_EQ(first["q_and_a"][0], Json({{"row", 1}, {"status", "imported"}, {"question_id", "q_1"}}));
    EXPECT_EQ(first["q_and_a"][1]["status"], "imported");
    EXPECT_EQ(first["q_and_a"][2]["status"], "failed");

    const Json again = import(store, doc);
    // A repeated question is skipped but still reports the id it got the first time.
    EXPECT_EQ(again["q_and_a"][0], Json({{"row", 1}, {"status", "skipped"}, {"question_id", "q_1"}}));

    // The switch leaves the key out altogether, which a client must tell apart from an empty list.
    fake.set_omit_q_and_a(true);
    EXPECT_FALSE(import(store, doc).contains("q_and_a"));
}

// One standard outside the catalog fails the whole row, although the other one is known, and
// nothing is stored.
TEST_F(FakeMarketplaceTest, RefusesStandardsOutsideTheCatalog) {
    const std::string store = fake.add_store("Shop");
    fake.set_standards_catalog(std::set<std::string>{"CCSS;2.NBT.B.5"});
    const Json row = {{"source_id", "r1"}, {"standards", {"CCSS;2.NBT.B.5", "CCSS;9.ZZ.1"}}};
    const Json answer = import(store, resource_doc(row));
    EXPECT_EQ(answer["listings"][0],
              Json({{"source_id", "r1"}, {"status", "failed"}, {"field", "standards"},
                    {"reason", "CCSS;9.ZZ.1 is not a standard in the catalog."}}));
    EXPECT_TRUE(fake.resources().empty());

    // Validation answers with a success status even for a bad document, so the verdict has to be
    // read from valid and problems. With no problems the list is present and empty.
    const Json checked = post("/bulk-import/validate", resource_doc(row));
    EXPECT_EQ(checked["valid"], false);
    EXPECT_EQ(checked["problems"][0]["field"], "standards");
    EXPECT_EQ(post("/bulk-import/validate", resource_doc(Json{{"source_id", "r2"}}))["problems"], Json::array());
}

TEST_F(FakeMarketplaceTest, RecordsAgreements) {
    const std::string digest = util::sha256_hex("agreement");
    const Json body = {{"agreement_sha256", digest}, {"agreement_version", "1"},
                       {"vdbulk_version", "uploader-app 0.1.0"}, {"package_id", "sha256:00"}};
    // A failed request gives a null Json, which equals neither true nor false, so it cannot pass
    // for an answer in the checks below.
    auto asked = [&](const std::string& d) {
        auto answer = send_api_request(client, "GET", "/v1/vdbulk/agreements?agreement_sha256=" + d, std::nullopt, {200});
        return answer ? (*answer->body)["accepted"] : Json();
    };
    EXPECT_EQ(asked(digest), false);
    auto first = send_api_request(client, "POST", "/v1/vdbulk/agreements", body, {200, 201, 409});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 201);
    EXPECT_EQ((*first->body)["recorded"], true);
    // Sending the same agreement again answers 200; 201 is kept for the first record.
    EXPECT_EQ(send_api_request(client, "POST", "/v1/vdbulk/agreements", body, {200, 201, 409})->status, 200);
    EXPECT_EQ(asked(digest), true);
    EXPECT_EQ(asked(util::sha256_hex("other")), false);

    Json bad = body;
    // The digest has 3 characters where SHA-256 in hex has 64, and the time has no seconds. The
    // test does not show which of them causes the 409.
    bad["notice"] = Json{{"notice_sha256", "ABC"}, {"tool_version", "1"}, {"accepted_at", "2026-01-01T00:00Z"}};
    auto refused = send_api_request(client, "POST", "/v1/vdbulk/agreements", bad, {200, 201, 409});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ((*refused->body)["recorded"], false);
}

// The probe works with an empty key, so a client can find out whether a service path exists before
// it has one. A path the fake does not serve gives false.
TEST_F(FakeMarketplaceTest, ServicePathsAnswer400WithoutAKey) {
    const ApiClient keyless = new_api_client(fake.base_url(), "");
    EXPECT_TRUE(probe_service_path(keyless, "/shopify/connect"));
    EXPECT_TRUE(probe_service_path(keyless, "/etsy/connect"));
    EXPECT_FALSE(probe_service_path(keyless, "/other/connect"));
}

// The last argument counts matching requests from 1, so with 2 the first and third still get the
// normal answer.
TEST_F(FakeMarketplaceTest, AnOverrideHitsOnlyItsNthRequest) {
    fake.override_route("GET", "/stores", FakeAnswer{500, "<html>down</html>", "text/html"}, 2);
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
        // Outcomes are collected as text so that one comparison covers the whole sequence. The
        // error text holds the status and none of the HTML body.
        auto answer = send_api_request(client, "GET", "/stores", std::nullopt, {200});
        texts.push_back(answer ? "ok" : fmt_api_error(answer.error()));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"ok", "HTTP 500", "ok"}));
}

TEST_F(FakeMarketplaceTest, LogsHeadersWithoutServerEntries) {
    post("/stores", Json{{"store_name", "Shop"}});
    const auto log = fake.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("x-veldramart-api-key"), test::FAKE_PAID_KEY);
    EXPECT_EQ(log[0].raw_body, R"({"store_name":"Shop"})");
    EXPECT_EQ(log[0].json_body, Json({{"store_name", "Shop"}}));
    // The HTTP server library adds these entries to a request's headers itself. The log must hold
    // only what the client sent.
    for (const char* name : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
        EXPECT_FALSE(log[0].header(name).has_value()) << name;
    }
}

// The fake stores first, then runs the callback, then answers. That order lets the test read the
// captured variables as soon as the request returns.
TEST_F(FakeMarketplaceTest, CallbacksSeeStoredStateBeforeTheAnswer) {
    const std::string store = fake.add_store("Shop");
    std::size_t items_at_callback = 0;
    fake.on_import_stored([&](const Json& document, const Json& answer) {
        items_at_callback = fake.resources().size();  // the fake may be called from here
        EXPECT_EQ(document["resources"][0]["source_id"], "r1");
        EXPECT_EQ(answer["listings"][0]["status"], "imported");
    });
    std::uint64_t seen_at = 0;
    // The callback runs once at least 4 bytes have come in. A chunk can carry more than that, up
    // to all 10 here, so the check below asks for 4 or more.
    fake.on_put_bytes(4, [&](const test::FakeRequest& request) { seen_at = request.put_size; });
    std::size_t files_at_callback = 0;
    fake.on_file_stored([&](const test::StoredFile& file) {
        files_at_callback = fake.stored_files().size();
        EXPECT_EQ(file.path, "a.pdf");
    });
    const Json answer = import(store, resource_doc(Json{{"source_id", "r1"}, {"file_path", "a.pdf"}}));
    EXPECT_EQ(items_at_callback, 1u);
    put_file(answer["files"][0], "0123456789");
    EXPECT_GE(seen_at, 4u);
    EXPECT_EQ(files_at_callback, 1u);
}

// The client blocks during the stall, so its request runs on another thread while this one calls
// stop.
TEST_F(FakeMarketplaceTest, StopReturnsDuringAStall) {
    fake.override_with_fault("GET", "/stores", FakeAnswer{200, std::string(1000, ' ')},
                             FakeFault{FakeFault::Kind::StallMidBody, 10, std::chrono::milliseconds(0)});
    // A promise can be set only once, so this handler allows for exactly one request.
    std::promise<void> arrived;
    fake.on_request([&](const test::FakeRequest&) { arrived.set_value(); });
    auto pending = std::async(std::launch::async,
                              [&] { return send_api_request(client, "GET", "/stores", std::nullopt, {200}); });
    // Without this wait, stop could run before the request reached the fake, and the stall would
    // go untested.
    arrived.get_future().wait();
    fake.stop();  // would wait for the stalled handler without the release
    auto result = pending.get();
    // Either an error or an answer without a parsed body will do. What matters is that stop and
    // the pending call both return.
    EXPECT_TRUE(!result || !result->body.has_value());
}

// ---- the standalone program

std::filesystem::path program_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// Runs the fake as a separate process: reads its address from its output, imports an item, uploads
// the file with curl, ends the process with SIGTERM and then checks the lines it printed.
TEST(FakeMarketplaceProgram, StoresAFileSentWithCurl) {
    ScopedEnv env;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, and it closes the read end,
    // which only the parent uses.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = (program_dir() / "fake-marketplace").string();
    // Port 0 lets the system choose a free port, so the address has to be learned from the first
    // line of output.
    std::vector<std::string> args = {program, "--port", "0", "--key", "cli-key"};
    // posix_spawn wants a list of char pointers ending in null. These point into args, which must
    // stay unchanged until the call is done.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0) << program;
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its own write end, or the reading loop at the end would never see
    // the end of the output.
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char first[256] = {0};
    // Blocks until the child prints its address, so no request is sent too early.
    ASSERT_NE(std::fgets(first, sizeof first, lines), nullptr);
    std::string base(first);
    // Cuts the line ending. If nothing else is there, find_last_not_of gives npos, adding 1 wraps
    // to 0, and the string becomes empty and fails the next check.
    base.erase(base.find_last_not_of("\r\n") + 1);
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;

    const ApiClient client = new_api_client(base, "cli-key");
    const std::string store = (*send_api_request(client, "POST", "/stores", Json{{"store_name", "S"}}, {201})->body)["store_id"];
    auto imported = send_api_request(client, "POST", "/stores/" + store + "/bulk-imports",
                                     resource_doc(Json{{"source_id", "r1"}, {"file_path", "files/a.bin"}}), {200});
    ASSERT_TRUE(imported);
    const std::string upload_path = (*imported->body)["files"][0]["upload_path"];

    const test::TempFolder folder("fake-marketplace");
    const std::filesystem::path& dir = folder.path();
    std::string bytes;
    // As 7 is odd, the low byte takes all 256 values before it repeats. The file therefore
    // includes zero bytes and line ends that text handling would damage.
    for (int i = 0; i < 300000; ++i) {
        bytes += static_cast<char>(i * 7);
    }
    {
        // The unnamed stream is closed at the end of this statement, so the whole file is written
        // before curl opens it.
        std::ofstream(dir / "a.bin", std::ios::binary) << bytes;
    }
    // curl honours -q only as the first option; it keeps a user's own settings out. -T makes the
    // request a PUT. An HTTP error would still exit with 0, so the saved answer is checked as
    // well.
    const std::string command = "curl -q -s -S -T '" + (dir / "a.bin").string() + "' -H 'X-Veldramart-Api-Key: cli-key' -o '" +
                                (dir / "answer.json").string() + "' '" + base + upload_path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream answer_file(dir / "answer.json");
    const std::string answer_text((std::istreambuf_iterator<char>(answer_file)), std::istreambuf_iterator<char>());
    auto answer = util::parse_json(answer_text);
    ASSERT_TRUE(answer) << answer_text;
    EXPECT_EQ((*answer)["file"]["status"], "received");
    EXPECT_EQ((*answer)["file"]["sha512"], util::sha512_hex(bytes));
    EXPECT_EQ((*answer)["file"]["size"], bytes.size());

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WIFEXITED is false for a process killed by a signal, so this requires the program to handle
    // SIGTERM and exit by itself with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // One line per request after the address.
    std::vector<std::string> logged;
    // The buffer must hold a whole line, including 128 hex digits of digest. A longer line would
    // be split into two entries and upset the count.
    char line[1024];
    while (std::fgets(line, sizeof line, lines) != nullptr) {
        logged.emplace_back(line);
    }
    std::fclose(lines);
    // One line each for creating the store, the import and the upload. The address line was
    // already read from the same stream.
    ASSERT_EQ(logged.size(), 3u);
    // Only the start of the line is compared, so more text may follow the digest.
    EXPECT_EQ(logged[2].rfind("PUT " + upload_path + " (300000 bytes, sha512 " + util::sha512_hex(bytes) + ")", 0), 0u)
        << logged[2];
}

}  // namespace
}  // namespace vd::upload
