#include "vd-core/upload/uploader.hpp"

#include "tests/support/fake_marketplace.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/set_basic.hpp"
#include "tests/support/set_builder.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/zip_builder.hpp"
#include "vd-core/format/loader.hpp"
#include "vd-core/upload/imports.hpp"
#include "vd-core/upload/questions.hpp"
#include "vd-core/upload/reviews.hpp"
#include "vd-core/util/digest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vd::upload {
namespace {

namespace fs = std::filesystem;
using test::json_of;

constexpr const char* kImports = "/stores/*/bulk-imports";

std::map<std::string, Tally> tallies(std::initializer_list<std::pair<const char*, Tally>> given) {
    std::map<std::string, Tally> all;
    for (const auto kind : STATE_SECTIONS) all[std::string(kind)] = Tally{};
    for (const auto& [kind, tally] : given) all[kind] = tally;
    return all;
}

// What a request was, in a word: "GET /stores", "store", "page", "resource ws-1", "put", "review", ...
std::string token(const test::FakeRequest& request) {
    if (request.method == "PUT") return "put";
    if (request.method == "GET") return request.path == "/stores" ? "GET /stores" : "get reviews";
    if (request.path == "/stores") return "store";
    const Json& doc = request.json_body.value_or(Json::object());
    if (doc.contains("stores")) return "page";
    if (doc.contains("reviews")) return "review";
    if (doc.contains("q-and-a")) return "questions";
    if (doc.contains("bundles")) return "bundle";
    return "resource " + doc["resources"][0].value("source_id", "");
}

// The basic set against a fake that knows one of its two standards.
class Uploads : public ::testing::Test {
protected:
    void SetUp() override {
        test::copy_set_basic(m_folder);
        m_fake.set_standards_catalog(std::set<std::string>{"CCSS;3.NF.A.1"});
    }

    struct Outcome {
        Result<void, RunError> result;
        std::map<std::string, Tally> summary;
        std::vector<std::string> failures;
        std::vector<std::string> notes;
    };

    Outcome run_once(UploadSink& sink) {
        format::LoadedSet loaded = format::load_set_folder(m_dir);
        EXPECT_TRUE(loaded.findings.empty()) << test::describe(loaded.findings);
        auto progress = open_progress_file(m_dir / ".vdbulk-state.json", m_fake.base_url());
        EXPECT_TRUE(progress) << progress.error();
        UploadRun run = new_upload_run(std::move(loaded.set), m_client, std::move(*progress), sink);
        auto result = upload_set(run);
        return {result, run.summary, run.failures, run.notes};
    }

    void expect_everything_once() const { test::expect_set_basic_once(m_fake, m_dir); }

    test::TempFolder m_folder{"vd-upload"};
    const fs::path m_dir = m_folder.path();
    test::FakeMarketplace m_fake;
    ApiClient m_client = new_api_client(m_fake.base_url(), test::FAKE_PAID_KEY);
};

TEST_F(Uploads, AWholeSetGoesUpInOrderAndASecondRunSendsNothing) {
    test::RecordingSink sink;
    const Outcome first = run_once(sink);
    ASSERT_TRUE(first.result) << fmt_run_error(first.result.error());
    EXPECT_TRUE(first.failures.empty()) << first.failures.front();
    std::vector<std::string> order;
    for (const auto& request : m_fake.log()) order.push_back(token(request));
    EXPECT_EQ(order, (std::vector<std::string>{
                         "GET /stores", "store", "store", "page", "put",                 //
                         "resource ws-1", "resource ws-1", "put", "put",                 // the refused standard
                         "resource ws-2", "put", "put", "resource ws-3", "put", "resource ws-4", "put",
                         "review", "get reviews", "review", "get reviews", "review", "get reviews",  //
                         "questions",                                                    //
                         "bundle", "put", "review", "get reviews", "questions"}));
    EXPECT_EQ(first.summary, tallies({{"stores", {2, 0, 0}}, {"store pages", {1, 0, 0}}, {"resources", {4, 0, 0}},
                                      {"reviews", {4, 0, 0}}, {"bundles", {1, 0, 0}}, {"q-and-a", {4, 0, 0}}}));
    EXPECT_EQ(first.notes.size(), 1U);
    expect_everything_once();
    const auto lines = sink.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "SHA-512 computed for 4 product file(s); the server checks each one as it arrives"),
              lines.end());

    m_fake.clear_log();
    test::RecordingSink quiet;
    const Outcome second = run_once(quiet);
    ASSERT_TRUE(second.result);
    EXPECT_TRUE(m_fake.log().empty());
    EXPECT_EQ(second.summary, tallies({{"stores", {0, 2, 0}}, {"store pages", {0, 1, 0}}, {"resources", {0, 4, 0}},
                                       {"reviews", {0, 4, 0}}, {"bundles", {0, 1, 0}}, {"q-and-a", {0, 4, 0}}}));
}

TEST_F(Uploads, APausedOrCutOffRunIsSimplyStartedAgain) {
    test::RecordingSink sink;
    sink.cancel_after(12);
    const Outcome paused = run_once(sink);
    ASSERT_FALSE(paused.result);
    EXPECT_EQ(paused.result.error(), RunError::paused());

    m_fake.drop_all(true);
    test::RecordingSink cut;
    const Outcome dropped = run_once(cut);
    ASSERT_FALSE(dropped.result);
    EXPECT_EQ(dropped.result.error().kind, RunError::Kind::Api);
    EXPECT_EQ(dropped.result.error().api.kind, ApiErrorKind::Network);

    m_fake.drop_all(false);
    test::RecordingSink last;
    const Outcome done = run_once(last);
    ASSERT_TRUE(done.result) << fmt_run_error(done.result.error());
    EXPECT_TRUE(done.failures.empty()) << done.failures.front();
    expect_everything_once();
}

// ---- stores

class Stores : public ::testing::Test {
protected:
    UploadRun& make_run(format::ImportSet set) {
        auto progress = open_progress_file(m_folder.path() / ("state-" + std::to_string(m_runs++) + ".json"), "t");
        m_run = std::make_unique<UploadRun>(new_upload_run(std::move(set), m_client, std::move(*progress), m_sink));
        return *m_run;
    }
    std::size_t store_posts() const { return m_fake.requests("POST", "/stores").size(); }

    test::TempFolder m_folder{"vd-stores"};
    test::FakeMarketplace m_fake;
    ApiClient m_client = new_api_client(m_fake.base_url(), test::FAKE_PAID_KEY);
    test::RecordingSink m_sink;
    std::unique_ptr<UploadRun> m_run;
    int m_runs = 0;
};

TEST_F(Stores, NamesMatchTrimmedAndLowerCased) {
    m_fake.add_store("My Store");
    m_fake.add_store("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3");  // ΟΔΟΣ
    m_fake.add_store("");
    struct Case {
        const char* row;
        bool matched;
    };
    const Case cases[] = {
        {R"({"store_key":"a","store_name":"  my store \n"})", true},
        {R"({"store_key":"b","store_name":"\u03bf\u03b4\u03bf\u03c2"})", true},
        {R"({"store_key":"c"})", true},
        {R"({"store_key":"d","store_name":"My  Store"})", false},
    };
    for (const Case& c : cases) {
        m_fake.clear_log();
        UploadRun& run = make_run(test::SetBuilder().row("stores", c.row).build());
        ASSERT_TRUE(upload_set(run));
        EXPECT_EQ(store_posts(), c.matched ? 0U : 1U) << c.row;
        const Json record = run.progress.doc["stores"].begin().value();
        EXPECT_EQ(record["status"], "done") << c.row;
        EXPECT_EQ(record.contains("note"), c.matched) << c.row;
        EXPECT_EQ(run.summary["stores"], c.matched ? (Tally{0, 1, 0}) : (Tally{1, 0, 0})) << c.row;
    }
}

TEST_F(Stores, SameNamesAreBothCreatedAndOnlyDoneCountsAsDone) {
    UploadRun& run = make_run(test::SetBuilder()
                                  .rows("stores", R"([{"store_key":"a","store_name":"Twin"},
                                                      {"store_key":"b","store_name":"Twin","active":false}])")
                                  .build());
    ASSERT_TRUE(save_item_record(run.progress, "stores", "b", {{"status", "already-present"}, {"store_id", "st_9"}}));
    ASSERT_TRUE(upload_set(run));
    EXPECT_EQ(store_posts(), 2U);
    EXPECT_EQ(m_fake.stores().at(1)["active"], false);
    EXPECT_EQ(run.summary["stores"], (Tally{2, 0, 0}));
    EXPECT_EQ(m_fake.requests("GET", "/stores").size(), 1U);

    // A store open on the marketplace that the set says is closed is matched, with a note.
    UploadRun& closed = make_run(test::SetBuilder().row("stores", R"({"store_key":"b","store_name":"twin","active":false})").build());
    ASSERT_TRUE(upload_set(closed));
    EXPECT_EQ(closed.notes, std::vector<std::string>{"Your store b is open on Veldramart, but this export says it should "
                                                     "be closed. Close it on Veldramart if it should be hidden."});
}

TEST_F(Stores, ARefusedStoreFailsItsPageAndItems) {
    m_fake.override_route("POST", "/stores", test::FakeAnswer(200, R"({"store_id":"st_x"})"));
    UploadRun& run = make_run(test::SetBuilder()
                                  .row("stores", R"({"store_key":"k","store_name":"New","tagline":"hi"})")
                                  .row("resources", R"({"source_id":"A"})")
                                  .build());
    ASSERT_TRUE(upload_set(run));
    ASSERT_EQ(run.failures.size(), 3U);
    EXPECT_TRUE(run.failures[0].starts_with("stores.csv row 1 [store_name]: HTTP 200")) << run.failures[0];
    EXPECT_EQ(run.failures[1], "stores.csv row 1 [store_key]: its store was not uploaded");
    EXPECT_EQ(run.failures[2], "resources.csv row 1 [store_key]: its store was not uploaded");

    m_fake.clear_scripts();
    m_fake.override_route("POST", "/stores", test::FakeAnswer(201, R"({"store_id":""})"));
    UploadRun& empty = make_run(test::SetBuilder().row("stores", R"({"store_key":"k","store_name":"New"})").build());
    EXPECT_EQ(upload_set(empty).error(), RunError::from_api(ApiError::bad_answer("no store_id in the answer")));
}

TEST_F(Stores, TheStoreListIsCheckedWhole) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"stores":[]})", "expected a JSON list"},
        {R"([{"store_id":"st_1"},3,{"store_id":null}])", "a store entry is not a JSON object"},
        {R"([{"store_id":"st_1"},{"store_id":""}])", "no store_id in the answer"},
        {R"([{"store_name":"x"}])", "no store_id in the answer"},
    };
    for (const auto& [list, error] : cases) {
        m_fake.clear_scripts();
        m_fake.override_route("GET", "/stores", test::FakeAnswer(200, list));
        EXPECT_EQ(list_stores(m_client).error(), ApiError::bad_answer(error)) << list;
    }
    m_fake.clear_scripts();
    m_fake.override_route("GET", "/stores", test::FakeAnswer(200, R"([{"store_id":42,"store_name":"N"},
                                                                       {"store_id":"st 9","store_name":"S"}])"));
    UploadRun& run = make_run(test::SetBuilder()
                                  .rows("stores", R"([{"store_key":"n","store_name":"N"},{"store_key":"s","store_name":"S"}])")
                                  .build());
    ASSERT_TRUE(upload_set(run));
    EXPECT_EQ(run.progress.doc["stores"]["n"]["store_id"], "42");
    ASSERT_EQ(run.failures.size(), 1U);
    EXPECT_TRUE(run.failures[0].starts_with("stores.csv row 2 [store_name]: ")) << run.failures[0];
}

TEST_F(Stores, DigestsAndBundlesThatWait) {
    m_folder.write("files/a.pdf", "a");
    m_folder.write("files/b.pdf", "b");
    m_folder.write("files/c.pdf", "c");
    UploadRun& run = make_run(test::SetBuilder()
                                  .folder(m_folder.path())
                                  .rows("resources", R"([{"source_id":"A","file_path":"files/a.pdf"},
                                                         {"source_id":"B","file_path":"files/b.pdf"},
                                                         {"source_id":"C","file_path":"files/c.pdf"}])")
                                  .rows("bundles", R"([{"source_id":"X","bundle_items":[{"source_id":"A"},{"source_id":"C"},
                                                        {"title":"no id"}]},
                                                       {"source_id":"Y","bundle_items":[{"source_id":"B"},{"source":"s","source_id":"D"}]}])")
                                  .build());
    run.set.tables["resources"][0].cells["file_sha512"] = "";
    ASSERT_TRUE(save_item_record(run.progress, "resources", "\nB", {{"status", "done"}}));
    ASSERT_TRUE(save_item_record(run.progress, "resources", "D", {{"status", "done"}}));
    ASSERT_TRUE(upload_set(run));
    const auto& rows = run.set.tables["resources"];
    EXPECT_EQ(rows[0].cells["file_sha512"], "");
    EXPECT_FALSE(rows[1].cells.contains("file_sha512"));
    EXPECT_EQ(rows[2].cells["file_sha512"], util::sha512_hex("c"));
    const auto lines = m_sink.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "SHA-512 computed for 1 product file(s); the server checks each one as it arrives"),
              lines.end());
    // No stores: A and C fail; X waits for both; Y's items are done (D under its bare id).
    EXPECT_NE(std::find(run.failures.begin(), run.failures.end(),
                        "bundles.csv row 1 [bundle_items]: items not uploaded yet: A, C"),
              run.failures.end());
    EXPECT_EQ(run.failures.back(), "bundles.csv row 2 [store_key]: its store was not uploaded");

    UploadRun& hooked = make_run(clone_import_set(run.set));
    hooked.uploaded_elsewhere = [](const std::string& key) { return key == "\nA" || key == "\nC"; };
    ASSERT_TRUE(upload_set(hooked));
    EXPECT_EQ(hooked.failures.back(), "bundles.csv row 2 [bundle_items]: items not uploaded yet: B, D");
    EXPECT_EQ(hooked.failures[hooked.failures.size() - 2], "bundles.csv row 1 [store_key]: its store was not uploaded");
}

// ---- reviews and questions, with the item already recorded

class Steps : public Stores {
protected:
    void SetUp() override { m_store = m_fake.add_store("Shop"); }

    UploadRun& run_with(format::ImportSet set) {
        UploadRun& run = make_run(std::move(set));
        EXPECT_TRUE(save_item_record(run.progress, "resources", "\nA",
                                     {{"status", "done"}, {"resource_id", "res_7"}, {"store_id", m_store}}));
        return run;
    }
    std::string m_store;
};

TEST_F(Steps, ReviewsAreRecordedOnlyWhenShown) {
    const auto set = [] {
        return test::SetBuilder()
            .row("resources", R"({"source_id":"A"})")
            .row("reviews", R"({"source_id":"A","body":" Good. "})")
            .build();
    };
    struct Case {
        const char* post;        // the review import's answer ("" for the fake's own)
        const char* list;        // the review list's answer ("" for none asked)
        const char* failure;     // "" when recorded or skipped
        bool recorded;
    };
    const Case cases[] = {
        {R"({"status":"rejected","message":"nope"})", "", "reviews.csv row 1 [(request)]: HTTP 422: nope", false},
        {R"({"status":"completed","reviews_ignored":{"count":1}})", "", "", false},
        {R"({"status":"completed","reviews_ignored":false})", R"([{"body":"Good.\n"}])", "", true},
        {R"({"status":"completed","reviews_ignored":{}})", R"({"reviews":[{"body":"good."}]})",
         "reviews.csv row 1 [body]: the upload finished, but the server does not show this review on its item", false},
        {R"({"status":"completed","reviews_ignored":null})", R"({"items":[{"body":"Good."}]})",
         "reviews.csv row 1 [body]: the upload finished, but the server does not show this review on its item", false},
    };
    for (const Case& c : cases) {
        m_fake.clear_log();
        m_fake.clear_scripts();
        m_fake.override_route("POST", kImports, test::FakeAnswer(200, c.post));
        if (*c.list) m_fake.override_route("GET", "/resources/res_7/reviews", test::FakeAnswer(200, c.list));
        UploadRun& run = run_with(set());
        ASSERT_TRUE(record_reviews(run, "resources")) << c.post;
        EXPECT_EQ(m_fake.requests("GET", "/resources/*/reviews").size(), *c.list ? 1U : 0U) << c.post;
        EXPECT_EQ(run.failures, *c.failure ? std::vector<std::string>{c.failure} : std::vector<std::string>{}) << c.post;
        EXPECT_EQ(is_item_done(run.progress, "reviews", "A#1"), c.recorded) << c.post;
    }

    m_fake.clear_scripts();
    m_fake.override_route("GET", "/resources/*/reviews", test::FakeAnswer(500, R"({"message":"busy"})"));
    UploadRun& busy = run_with(set());
    ASSERT_TRUE(record_reviews(busy, "resources"));
    EXPECT_EQ(busy.failures, std::vector<std::string>{"reviews.csv row 1 [(request)]: HTTP 500: busy"});
    m_fake.clear_scripts();
    m_fake.fault("GET", "/resources/*/reviews", {test::FakeFault::Kind::DropBeforeAnswer});
    UploadRun& dropped = run_with(set());
    const auto stopped = record_reviews(dropped, "resources");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().api.kind, ApiErrorKind::Network);
}

TEST_F(Steps, ReviewKeysAndPasses) {
    format::ImportRow review;
    review.row = 4;
    review.cells = json_of(R"({"source_id":"A","review_source_id":""})");
    EXPECT_EQ(review_key(review), "A#4");
    review.cells["review_source_id"] = "r-9";
    EXPECT_EQ(review_key(review), "A#r-9");

    UploadRun& run = run_with(test::SetBuilder()
                                  .row("resources", R"({"source_id":"A"})")
                                  .row("bundles", R"({"source_id":"X"})")
                                  .rows("reviews", R"([{"source_id":"X","body":"b"},{"source_id":"gone","body":"c"}])")
                                  .build());
    ASSERT_TRUE(record_reviews(run, "resources"));
    EXPECT_EQ(run.failures, std::vector<std::string>{"reviews.csv row 2 [source_id]: resource gone was not uploaded"});
    ASSERT_TRUE(record_reviews(run, "bundles"));
    EXPECT_EQ(run.failures.back(), "reviews.csv row 1 [source_id]: resource X was not uploaded");
    run.reviews_allowed = false;
    ASSERT_TRUE(record_reviews(run, "bundles"));
    EXPECT_EQ(run.summary["reviews"], (Tally{0, 0, 2}));
}

TEST_F(Steps, QuestionsAreRecordedByTheRowsReported) {
    const auto set = [] {
        return test::SetBuilder()
            .row("resources", R"({"source_id":"A"})")
            .rows("q-and-a", R"([{"source_id":"A","question":"one"},{"source_id":"A","question":"two"},
                                 {"source_id":"A","question":"three"}])")
            .build();
    };
    m_fake.override_route("POST", kImports, test::FakeAnswer(200, R"({"status":"completed","q_and_a":[
        {"row":3,"status":"skipped","question_id":"q3"},{"row":2.0,"status":"imported"},{"row":"2","status":"imported"},
        {"row":1,"status":"imported","question_id":"q1"}]})"));
    UploadRun& run = run_with(set());
    ASSERT_TRUE(record_questions(run, "resources"));
    EXPECT_EQ(run.failures, std::vector<std::string>{
                                "q-and-a.csv row 2 [(row)]: the server did not report this question; it may not read "
                                "q-and-a yet"});
    EXPECT_EQ(run.progress.doc["q-and-a"][question_key("A", "one")]["question_id"], "q1");
    EXPECT_EQ(run.summary["q-and-a"], (Tally{1, 1, 1}));

    // The next run sends only the second; an entry without an id is recorded with null.
    m_fake.clear_scripts();
    m_fake.clear_log();
    m_fake.override_route("POST", kImports,
                          test::FakeAnswer(200, R"({"status":"completed","q_and_a":[{"row":1,"status":"imported"}]})"));
    UploadRun next = new_upload_run(set(), m_client, run.progress, m_sink);
    ASSERT_TRUE(record_questions(next, "resources"));
    const auto sent = m_fake.requests("POST", kImports);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ((*sent[0].json_body)["q-and-a"], json_of(R"([{"source_id":"A","question":"two"}])"));
    EXPECT_TRUE(next.progress.doc["q-and-a"][question_key("A", "two")]["question_id"].is_null());
    EXPECT_EQ(next.summary["q-and-a"], (Tally{1, 2, 0}));

    EXPECT_EQ(question_key("A", "  one\n"), question_key("A", "one"));
    EXPECT_EQ(question_key("A", "one"), "A#" + util::sha256_hex("one").substr(0, 32));

    m_fake.clear_scripts();
    m_fake.override_route("POST", kImports, test::FakeAnswer(200, R"({"status":"completed","q_and_a":[
        {"row":1,"status":"failed"},{"row":2,"status":"failed","reason":""}]})"));
    UploadRun& failed = run_with(test::SetBuilder()
                                     .row("resources", R"({"source_id":"A"})")
                                     .rows("q-and-a", R"([{"source_id":"A","question":"x"},{"source_id":"A","question":"y"},
                                                          {"source_id":"B","question":"z"}])")
                                     .build());
    ASSERT_TRUE(record_questions(failed, "resources"));
    EXPECT_EQ(failed.failures, (std::vector<std::string>{"q-and-a.csv row 1 [(row)]: not stored",
                                                         "q-and-a.csv row 2 [(row)]: ",
                                                         "q-and-a.csv row 3 [source_id]: resource B was not uploaded"}));
}

}  // namespace
}  // namespace vd::upload
