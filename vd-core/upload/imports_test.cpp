#include "vd-core/upload/imports.hpp"

#include "tests/support/fake_marketplace.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/set_builder.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vd::upload {
namespace {

using test::json_of;

constexpr const char* kImports = "/stores/*/bulk-imports";

TEST(ItemKeys, JoinSourceAndSourceId) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"source_id":"A","name_values":[{"name":"source","value":"  "},{"name":"source","value":"etsy"}]})",
         "etsy\nA"},
        {R"({"source_id":12})", "\n12"},
        {R"({"source_id":"12"})", "\n12"},
        {R"({"source_id":null})", "\n"},
        {R"({})", "\n"},
        {R"({"source_id":"x","name_values":[{"name":"Source","value":"no"}]})", "\nx"},
    };
    for (const auto& [cells, key] : cases) EXPECT_EQ(item_key(json_of(cells)), key) << cells;
}

TEST(StorePages, ContentIsAnyNonEmptyPageColumn) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"store_key":"k","banner_focal_x":0})", true},
        {R"({"tagline":null,"bio":"","categories":[]})", false},
        {R"({"logo_path":"images/l.png"})", true},
        {R"({"categories":["Math"]})", true},
        {R"({"banner_focal_y":false})", true},
        {R"({"store_name":"only a name"})", false},
    };
    for (const auto& [cells, content] : cases) EXPECT_EQ(store_page_has_content(json_of(cells)), content) << cells;
}

TEST(Documents, BundlesReviewsAndQuestionsCarryTheirItems) {
    const format::ImportSet set =
        test::SetBuilder()
            .rows("resources", R"([{"source_id":"A","title":"first A"},{"source_id":"B"},{"source_id":"A","title":"later A"}])")
            .rows("bundles", R"([{"source_id":"X","bundle_items":[{"source_id":"B"},{"source_id":"gone"},
                                   {"source_id":"A"},{"source_id":"B"}]}])")
            .build();
    const Json bundle = bundle_document(set, set.tables.at("bundles")[0].cells);
    ASSERT_EQ(bundle["resources"].size(), 3U);
    EXPECT_EQ(bundle["resources"][0]["source_id"], "B");
    EXPECT_EQ(bundle["resources"][1]["title"], "later A");
    EXPECT_EQ(bundle["resources"][2]["source_id"], "B");
    EXPECT_EQ(bundle["bundles"][0]["source_id"], "X");
    std::vector<std::string> keys;
    for (const auto& [key, value] : bundle.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"format_version", "resources", "bundles"}));

    const Json review = review_document(set, json_of(R"({"source_id":"X","body":"great"})"));
    EXPECT_EQ(util::dump_compact(review),
              R"({"format_version":1,"resources":[],"bundles":[{"source_id":"X","bundle_items":[{"source_id":"B"},)"
              R"({"source_id":"gone"},{"source_id":"A"},{"source_id":"B"}]}],"reviews":[{"source_id":"X","body":"great"}]})");
    const Json lonely = question_document(set, "nobody", {});
    EXPECT_EQ(util::dump_compact(lonely), R"({"format_version":1,"resources":[]})");
}

TEST(Planning, FiveStepsOfEveryRow) {
    test::TempFolder folder("vd-plan");
    const ApiClient client = new_api_client("http://127.0.0.1:9", "");
    SilentSink sink;
    format::ImportSet set =
        test::SetBuilder()
            .rows("stores", R"([{"store_key":"s1","tagline":"hi"},{"store_key":"s2"}])")
            .rows("resources", R"([{"source_id":"A"},{"source_id":"B"}])")
            .rows("reviews", R"([{"source_id":"A","body":"x"}])")
            .rows("q-and-a", R"([{"source_id":"A","question":"1"},{"source_id":"B","question":"2"},
                                 {"source_id":"A","question":"3"}])")
            .without_table("bundles")
            .build();
    auto progress = open_progress_file(folder.path() / "state.json", "t");
    ASSERT_TRUE(save_item_record(*progress, "resources", "\nA", {{"status", "done"}}));
    UploadRun run = new_upload_run(std::move(set), client, std::move(*progress), sink);

    auto steps = list_pending_work(run);
    std::vector<std::string> kinds;
    for (const auto& step : steps) kinds.push_back(step.kind + ":" + std::to_string(step.requests.size()));
    EXPECT_EQ(kinds, (std::vector<std::string>{"store pages:1", "resources:2", "reviews:1", "bundles:0", "q-and-a:2"}));
    EXPECT_EQ(steps[0].file, "stores.csv");
    EXPECT_EQ(steps[4].requests[0].row.row, 1U);
    EXPECT_EQ(steps[4].requests[0].document["q-and-a"].size(), 2U);
    EXPECT_EQ(steps[4].requests[1].row.row, 2U);
    EXPECT_EQ(steps[4].requests[1].document["resources"][0]["source_id"], "B");

    run.reviews_allowed = false;
    steps = list_pending_work(run);
    EXPECT_EQ(steps[2].kind, "reviews");
    EXPECT_TRUE(steps[2].requests.empty());
}

TEST(AnswerTexts, SlotFailuresAndImportStatus) {
    EXPECT_EQ(join_slot_failures(json_of(R"({"slot_failures":{"A":["x",1,"y"]}})"), "A"), "x; y");
    EXPECT_FALSE(join_slot_failures(json_of(R"({"slot_failures":{"A":[1]}})"), "A"));
    EXPECT_FALSE(join_slot_failures(json_of(R"({"slot_failures":[]})"), "A"));
    EXPECT_EQ(read_import_status(json_of(R"({"status":"rejected"})")), "import status rejected");
    EXPECT_EQ(read_import_status(json_of(R"({"status":3})")), "import status 3");
    EXPECT_EQ(read_import_status(json_of(R"({})")), "import status None");
    const util::Regex& pattern = standards_not_in_catalog_regex();
    EXPECT_EQ(pattern.search("CCSS;2.NBT.B.5 is not a standard in the catalog."), util::MatchOutcome::match);
    EXPECT_EQ(pattern.search("CCSS;\xC2\xA0x is not a standard in the catalog."), util::MatchOutcome::no_match);
    EXPECT_EQ(pattern.search("WORD is not a standard in the catalog."), util::MatchOutcome::no_match);
    EXPECT_EQ(pattern.search("CCSS;1 is not a standard in the catalog.\n"), util::MatchOutcome::no_match);
}

class Items : public ::testing::Test {
protected:
    UploadRun& make_run(format::ImportSet set) {
        // A fresh progress file for every run.
        auto progress = open_progress_file(m_folder.path() / ("state-" + std::to_string(m_runs++) + ".json"), "t");
        m_run = std::make_unique<UploadRun>(new_upload_run(std::move(set), m_client, std::move(*progress), m_sink));
        return *m_run;
    }
    std::vector<test::FakeRequest> imports() const { return m_fake.requests("POST", kImports); }

    test::TempFolder m_folder{"vd-items"};
    test::FakeMarketplace m_fake;
    ApiClient m_client = new_api_client(m_fake.base_url(), test::FAKE_PAID_KEY);
    test::RecordingSink m_sink;
    std::unique_ptr<UploadRun> m_run;
    int m_runs = 0;
};

TEST_F(Items, DoneItemsAreSkippedAndNewOnesRecorded) {
    const std::string store = m_fake.add_store("Shop");
    UploadRun& run = make_run(test::SetBuilder()
                                  .rows("stores", R"([{"store_key":"k"}])")
                                  .rows("resources", R"([{"source_id":"A"},{"source_id":"B"},{"source_id":"C"}])")
                                  .build());
    ASSERT_TRUE(save_item_record(run.progress, "resources", "\nA", {{"status", "done"}}));
    ASSERT_TRUE(save_item_record(run.progress, "resources", "\nB", {{"status", "already-present"}}));
    const StoreIds ids = {{"k", store}};
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(upload_item(run, "resources", i, ids));
    EXPECT_EQ(imports().size(), 1U);
    EXPECT_EQ(run.summary["resources"], (Tally{1, 2, 0}));
    const Json record = run.progress.doc["resources"]["\nC"];
    EXPECT_EQ(record["status"], "done");
    EXPECT_EQ(record["store_id"], store);
    EXPECT_TRUE(record["resource_id"].is_string());
    EXPECT_TRUE(record["import_id"].is_string());

    // Sent again by a run that lost its record: already present.
    ASSERT_TRUE(save_item_record(run.progress, "resources", "\nC", {{"status", "failed"}}));
    ASSERT_TRUE(upload_item(run, "resources", 2, ids));
    EXPECT_EQ(run.progress.doc["resources"]["\nC"]["status"], "already-present");
    EXPECT_EQ(run.progress.doc["resources"]["\nC"]["resource_id"], record["resource_id"]);
}

TEST_F(Items, TheStoreIsTheRowsOwnOrTheDefault) {
    struct Case {
        const char* stores;
        const char* resource;
        const char* expected;  // the store id, or "" for the failure
    };
    const Case cases[] = {
        {R"([{"store_key":"a"},{"store_key":"b","default_for_new_resources":true}])", R"({"source_id":"1"})", "B"},
        {R"([{"store_key":"a"},{"store_key":"b"}])", R"({"source_id":"2"})", "A"},
        {R"([{"store_key":"a","default_for_new_resources":true}])", R"({"source_id":"3","store_key":"failed"})", ""},
        {R"([{"store_key":"a"}])", R"({"source_id":"4","store_key":"b"})", "B"},
        {"[]", R"({"source_id":"5"})", ""},
    };
    const StoreIds ids = {{"a", m_fake.add_store("A")}, {"b", m_fake.add_store("B")}};
    for (const Case& c : cases) {
        m_fake.clear_log();
        m_sink.clear();
        UploadRun& run = make_run(test::SetBuilder().rows("stores", c.stores).row("resources", c.resource).build());
        ASSERT_TRUE(upload_item(run, "resources", 0, ids));
        if (*c.expected == '\0') {
            EXPECT_TRUE(imports().empty()) << c.resource;
            EXPECT_EQ(run.failures, std::vector<std::string>{"resources.csv row 1 [store_key]: its store was not uploaded"});
            continue;
        }
        ASSERT_EQ(imports().size(), 1U) << c.resource;
        EXPECT_EQ(imports()[0].path, "/stores/" + ids.at(std::string(1, static_cast<char>(c.expected[0] + 32))) + "/bulk-imports")
            << c.resource;
    }
}

TEST_F(Items, RefusedStandardsAreDroppedOneByOne) {
    const std::string store = m_fake.add_store("Shop");
    m_fake.set_standards_catalog(std::set<std::string>{});
    UploadRun& run = make_run(test::SetBuilder()
                                  .rows("stores", R"([{"store_key":"k"}])")
                                  .rows("resources", R"([{"source_id":"R","standards":["CCSS;A.1","CCSS;B.2"]}])")
                                  .rows("bundles", R"([{"source_id":"X","bundle_items":[{"source_id":"R"}]}])")
                                  .build());
    ASSERT_TRUE(upload_item(run, "resources", 0, {{"k", store}}));
    const auto sent = imports();
    ASSERT_EQ(sent.size(), 3U);
    const auto row_of = [](const test::FakeRequest& r) { return (*r.json_body)["resources"][0]; };
    EXPECT_EQ(row_of(sent[0])["standards"], json_of(R"(["CCSS;A.1","CCSS;B.2"])"));
    EXPECT_EQ(row_of(sent[1])["standards"], json_of(R"(["CCSS;B.2"])"));
    EXPECT_EQ(row_of(sent[1])["name_values"], json_of(R"([{"name":"standards_not_matched","value":"CCSS;A.1"}])"));
    EXPECT_FALSE(row_of(sent[2]).contains("standards"));
    EXPECT_EQ(row_of(sent[2])["name_values"],
              json_of(R"([{"name":"standards_not_matched","value":"CCSS;A.1, CCSS;B.2"}])"));
    EXPECT_EQ(run.notes,
              (std::vector<std::string>{
                  "resources.csv row 1 [standards]: CCSS;A.1 is not a standard in the catalog; the draft was saved "
                  "without it (see standards_not_matched)",
                  "resources.csv row 1 [standards]: CCSS;B.2 is not a standard in the catalog; the draft was saved "
                  "without it (see standards_not_matched)"}));
    EXPECT_EQ(run.summary["resources"].created, 1U);
    EXPECT_EQ(bundle_document(run.set, run.set.tables["bundles"][0].cells)["resources"][0], row_of(sent[2]));
}

TEST_F(Items, OnlyARefusedStandardOfTheRowIsDropped) {
    const std::string store = m_fake.add_store("Shop");
    for (const char* reason : {"CCSS;Z.9 is not a standard in the catalog.", "WORD is not a standard in the catalog."}) {
        m_fake.clear_log();
        m_fake.clear_scripts();
        m_fake.override_route("POST", kImports,
                              test::FakeAnswer(200, Json{{"status", "partial"},
                                                         {"listings", {{{"source_id", "R"}, {"status", "failed"},
                                                                        {"field", "standards"}, {"reason", reason}}}}}
                                                        .dump()));
        UploadRun& run = make_run(test::SetBuilder()
                                      .rows("stores", R"([{"store_key":"k"}])")
                                      .rows("resources", R"([{"source_id":"R","standards":["CCSS;A.1","WORD"]}])")
                                      .build());
        ASSERT_TRUE(upload_item(run, "resources", 0, {{"k", store}}));
        EXPECT_EQ(imports().size(), 1U) << reason;
        EXPECT_EQ(run.failures, std::vector<std::string>{std::string("resources.csv row 1 [standards]: ") + reason});
        EXPECT_TRUE(run.notes.empty());
    }
}

TEST_F(Items, OutcomesFollowTheListing) {
    struct Case {
        const char* answer;
        const char* failure;  // "" when recorded
        const char* status;   // the record's status when recorded
    };
    const Case cases[] = {
        {R"({"status":"completed","listings":[{"source_id":"R","status":"imported","resource_id":"r1"}],
             "slot_failures":{}})", "", "done"},
        {R"({"status":"completed","listings":[{"source_id":"R","status":"imported"}],
             "files":[{"path":"files/x","source_id":"R"}]})", "", "done"},
        {R"({"status":"partial","listings":[{"source_id":"R","status":"imported","resource_id":"r1"}],
             "files":[{"path":"files/x","source_id":"R","role":"file"},{"path":"files/y","source_id":"R","role":"cover"}]})",
         "resources.csv row 1 [(files)]: [file] files/x: the server asked for a file this step does not name; [cover] "
         "files/y: the server asked for a file this step does not name (upload again to send only the missing files)",
         ""},
        {R"({"status":"completed","listings":[{"source_id":"R","status":"skipped","resource_id":"r1",
             "reason":"A resource with this source id already exists."}]})", "", "already-present"},
        {R"({"status":"completed","listings":[{"source_id":"R","status":"skipped","resource_id":"",
             "reason":"A resource with this source id already exists."}]})",
         "resources.csv row 1 [(row)]: A resource with this source id already exists.", ""},
        {R"({"status":"rejected","listings":[{"source_id":"other","status":"failed","field":"title","reason":"bad"}]})",
         "resources.csv row 1 [title]: bad", ""},
        {R"({"status":"rejected"})", "resources.csv row 1 [(row)]: import status rejected", ""},
        {R"({"listings":[{"source_id":"other","status":"imported"}]})", "resources.csv row 1 [(row)]: import status None",
         ""},
    };
    const std::string store = m_fake.add_store("Shop");
    for (const Case& c : cases) {
        m_fake.clear_scripts();
        m_fake.override_route("POST", kImports, test::FakeAnswer(200, c.answer));
        UploadRun& run = make_run(
            test::SetBuilder().rows("stores", R"([{"store_key":"k"}])").row("resources", R"({"source_id":"R"})").build());
        ASSERT_TRUE(upload_item(run, "resources", 0, {{"k", store}}));
        if (*c.failure == '\0') {
            EXPECT_TRUE(run.failures.empty()) << c.answer << run.failures.front();
            EXPECT_EQ(run.progress.doc["resources"]["\nR"]["status"], c.status) << c.answer;
        } else {
            EXPECT_EQ(run.failures, std::vector<std::string>{c.failure}) << c.answer;
            EXPECT_TRUE(run.progress.doc["resources"].empty()) << c.answer;
        }
    }
}

TEST_F(Items, APauseOrAStopEndsTheRun) {
    const std::string store = m_fake.add_store("Shop");
    UploadRun& run = make_run(
        test::SetBuilder().rows("stores", R"([{"store_key":"k"}])").row("resources", R"({"source_id":"R"})").build());
    m_sink.cancel_after(0);
    EXPECT_EQ(upload_item(run, "resources", 0, {{"k", store}}).error(), RunError::paused());
    m_sink.cancel_after(1000);
    m_fake.override_route("POST", kImports, test::FakeAnswer(401, "{}"));
    const auto refused = upload_item(run, "resources", 0, {{"k", store}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().api.kind, ApiErrorKind::KeyRefused);
    m_fake.clear_scripts();
    m_fake.override_route("POST", kImports, test::FakeAnswer(500, R"({"message":"down with test-key"})"));
    ASSERT_TRUE(upload_item(run, "resources", 0, {{"k", store}}));
    EXPECT_EQ(run.failures, std::vector<std::string>{"resources.csv row 1 [(request)]: HTTP 500: down with [redacted]"});
}

}  // namespace
}  // namespace vd::upload
