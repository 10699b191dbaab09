#include "app/upload_plan.hpp"

#include "app/upload_parts.hpp"
#include "app/upload_test_events.hpp"
#include "tests/support/export_fixture.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/upload/state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace vd::app {
namespace {

using test::FakeAnswer;

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Json done_record() {
    return Json{{"status", "done"}};
}

// A progress document for `target` with the given resources (source "shop") done.
std::string progress_with(const std::string& target, std::initializer_list<const char*> resources,
                          std::initializer_list<const char*> bundles = {}) {
    Json doc = upload::fresh_progress_file(target).doc;
    for (const char* id : resources) doc["resources"][std::string("shop\n") + id] = done_record();
    for (const char* id : bundles) doc["bundles"][std::string("shop\n") + id] = done_record();
    return util::dump_pretty(doc);
}

struct UploadPlanTest : test::ThreePartExportTest {
    test::FakeMarketplace fake;
    test::ScopedEnv env;
    upload::ApiClient client = upload::new_api_client(fake.base_url(), test::FAKE_PAID_KEY);
    std::string target = fake.base_url();
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    util::FakeClock clock;
    util::FakeSleeper sleeper{&clock};
    UploadReporter reporter{events, paused, {}, clock};
    CheckedFolder folder;

    void SetUp() override {
        test::ThreePartExportTest::SetUp();
        folder = open_checked();
    }

    void write_parts_state(std::initializer_list<const char*> done_parts) {
        Json doc{{"target", target}, {"parts", Json::object()}};
        for (const char* key : done_parts) doc["parts"][key] = Json{{"number", 1}, {"status", "done"}};
        write_file(parts_state_path(folder), util::dump_pretty(doc));
    }

    std::vector<Json> validated() const {
        std::vector<Json> out;
        for (const auto& r : fake.requests("POST", "/bulk-import/validate")) out.push_back(r.json_body.value_or(Json()));
        return out;
    }
};

// --- planning

TEST_F(UploadPlanTest, AFileNamedTwiceCountsOnceAndDoneComesFromResourcesOrTheWholePart) {
    const auto fresh = plan_upload_totals(folder, nullptr, target);
    EXPECT_EQ(fresh.total_files, 3u);  // images/c1.png (three products), b1, c4
    EXPECT_EQ(fresh.total_bytes, 3 * test::export_fixture_picture().size());
    EXPECT_EQ(fresh.done_files, 0u);

    write_file(folder.parts[0].progress_file, progress_with(target, {"R1"}));
    const auto one = plan_upload_totals(folder, nullptr, target);
    EXPECT_EQ(one.done_files, 1u);
    EXPECT_EQ(one.done_bytes, test::export_fixture_picture().size());

    write_parts_state({"shop-part-01", "shop-part-02", "shop-part-03"});
    auto state = upload::open_parts_state(parts_state_path(folder), target);
    ASSERT_TRUE(state);
    const auto all = plan_upload_totals(folder, &*state, target);
    EXPECT_EQ(all.done_files, all.total_files);
    EXPECT_EQ(all.done_bytes, all.total_bytes);
}

TEST_F(UploadPlanTest, AProgressFileThatCannotBeOpenedCountsNothingDone) {
    write_file(folder.parts[0].progress_file, "{ not json");
    EXPECT_EQ(plan_upload_totals(folder, nullptr, target).done_files, 0u);
    write_file(folder.parts[0].progress_file, progress_with("http://elsewhere", {"R1"}));
    EXPECT_EQ(plan_upload_totals(folder, nullptr, target).done_files, 0u);
}

TEST_F(UploadPlanTest, NothingPlantedInTheTemporaryFolderIsOpened) {
    test::TempFolder tmp("vd-tmpdir");
    env.set("TMPDIR", tmp.path().string());
    const auto expected = plan_upload_totals(folder, nullptr, target);
    const auto planted = tmp.path() / std::string(upload::NEVER_WRITTEN_FILE_NAME);

    const std::string marks_all = progress_with("x", {"R1", "R2", "R3", "R4"}, {"B1", "B2"});
    for (const std::string& text : {marks_all, progress_with("y", {})}) {
        write_file(planted, text);
        const auto totals = plan_upload_totals(folder, nullptr, target);
        EXPECT_EQ(totals.done_files, expected.done_files);
        EXPECT_EQ(totals.total_files, expected.total_files);
        EXPECT_EQ(read_file(planted), text);
    }
    std::filesystem::remove(planted);
    ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);  // opening it would hang
    EXPECT_EQ(plan_upload_totals(folder, nullptr, target).total_files, expected.total_files);
}

TEST_F(UploadPlanTest, AMissingFileCountsWithSizeZero) {
    std::filesystem::remove(m_dir / "shop-part-03" / "images" / "c4.png");
    const auto totals = plan_upload_totals(folder, nullptr, target);
    EXPECT_EQ(totals.total_files, 3u);
    EXPECT_EQ(totals.file_sizes.at("images/c4.png"), 0u);
}

// --- the check

TEST_F(UploadPlanTest, ProblemTextsAndLines) {
    EXPECT_EQ(problem_text(nullptr), "None");
    const Json values[] = {"title", 3, nullptr, Json::array({1, "a"})};
    const char* texts[] = {"title", "3", "null", R"([1,"a"])"};
    for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(problem_text(&values[i]), texts[i]);
    EXPECT_EQ(problems_message({"a", "b"}), "Veldramart found 2 thing(s) to fix before uploading:\na\nb");
}

TEST_F(UploadPlanTest, ProblemsOfTwoPartsInOrder) {
    fake.override_route("POST", "/bulk-import/validate",
                        FakeAnswer(200, R"({"problems":[{"field":"title","message":"is too long"},{"message":3}, 7]})"), 1);
    fake.override_route("POST", "/bulk-import/validate",
                        FakeAnswer(200, R"({"problems":[{"field":"price_cents","message":"is low"}]})"), 3);
    auto lines = check_with_marketplace(folder, target, client, reporter, true);
    ASSERT_TRUE(lines) << upload::fmt_run_error(lines.error());
    ASSERT_EQ(lines->size(), 4u);
    EXPECT_EQ(lines->at(1), lines->at(0).substr(0, lines->at(0).find(" [")) + " [None]: 3 (server)");
    EXPECT_NE(lines->at(0).find(" row 1 [title]: is too long (server)"), std::string::npos) << lines->at(0);
    EXPECT_NE(lines->at(2).find("[None]: None (server)"), std::string::npos);
    EXPECT_NE(lines->at(3).find("[price_cents]: is low (server)"), std::string::npos);
    const auto progress = events->named("upload-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress[0]["phase"], "checking");
    EXPECT_EQ(progress[0]["message"], "Checking your products with Veldramart");
    EXPECT_EQ(events->named("upload-log")[0], "Checking shop-part-01 with Veldramart");
}

TEST_F(UploadPlanTest, ErrorAnswersEndTheCheck) {
    struct Case {
        FakeAnswer answer;
        std::string text;
    };
    const Case cases[] = {
        {FakeAnswer(422, R"({"message":"bad"})"), "HTTP 422: bad"},
        {FakeAnswer(200, "[]"), "Veldramart sent an answer this app cannot read (expected a JSON object)."},
    };
    for (const auto& c : cases) {
        fake.clear_scripts();
        fake.override_route("POST", "/bulk-import/validate", c.answer);
        auto lines = check_with_marketplace(folder, target, client, reporter, true);
        ASSERT_FALSE(lines);
        EXPECT_EQ(upload::fmt_run_error(lines.error()), c.text);
    }
    fake.clear_scripts();
    fake.drop_all(true);
    auto lines = check_with_marketplace(folder, target, client, reporter, true);
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error().api.kind, upload::ApiErrorKind::Network);
}

TEST_F(UploadPlanTest, APauseStopsBeforeTheNextRequest) {
    fake.on_request([this](const test::FakeRequest&) { *paused = true; });
    auto lines = check_with_marketplace(folder, target, client, reporter, true);
    ASSERT_FALSE(lines);
    EXPECT_EQ(upload::fmt_run_error(lines.error()), "Paused.");
    EXPECT_EQ(validated().size(), 1u);
}

TEST_F(UploadPlanTest, DoneResourcesAndBundlesAreNotCheckedTheirReviewsAndQuestionsAre) {
    write_file(folder.parts[1].progress_file, progress_with(target, {"R3"}, {"B1"}));
    write_parts_state({"shop-part-01", "shop-part-03"});
    auto lines = check_with_marketplace(folder, target, client, reporter, true);
    ASSERT_TRUE(lines);
    bool review = false, question = false;
    for (const auto& doc : validated()) {
        EXPECT_FALSE(doc.contains("bundles") && !doc.contains("reviews") && !doc.contains("q-and-a")) << doc.dump();
        for (const auto& r : doc.value("resources", Json::array())) EXPECT_NE(r.value("source_id", ""), "R3");
        review = review || doc.contains("reviews");
        question = question || doc.contains("q-and-a");
    }
    EXPECT_TRUE(review);
    EXPECT_TRUE(question);
}

TEST_F(UploadPlanTest, NoReviewIsCheckedWhenReviewsAreNotAllowed) {
    ASSERT_TRUE(check_with_marketplace(folder, target, client, reporter, false));
    ASSERT_FALSE(validated().empty());
    for (const auto& doc : validated()) EXPECT_FALSE(doc.contains("reviews")) << doc.dump();
}

// --- one attempt

struct UploadAttemptTest : UploadPlanTest {
    AttemptSettings settings{client, true, sleeper};
};

const char* FAILED_LISTING = R"({"status":"partial","import_id":"imp_x","listings":[{"source_id":"R3","status":"failed","field":"title","reason":"bad"}]})";

TEST_F(UploadAttemptTest, ThePartWithAFailedItemStopsTheAttempt) {
    fake.override_route("POST", "/stores/*/bulk-imports", FakeAnswer(200, FAILED_LISTING), 3);
    auto outcome = upload_parts(settings, folder, target, reporter);
    ASSERT_TRUE(outcome) << upload::fmt_run_error(outcome.error());
    ASSERT_EQ(outcome->parts.size(), 2u);
    EXPECT_EQ(outcome->parts[0].status, "done");
    EXPECT_EQ(outcome->parts[1].status, "failed");
    EXPECT_EQ(outcome->parts[1].summary.at("resources").failed, 1u);
    EXPECT_EQ(outcome->stopped_at, "shop-part-02");
    ASSERT_FALSE(outcome->failures.empty());  // R3, then what hangs on it
    EXPECT_NE(outcome->failures[0].find("[title]: bad"), std::string::npos) << outcome->failures[0];
    const Json state = Json::parse(read_file(parts_state_path(folder)));
    EXPECT_EQ(state["parts"], Json::parse(R"({"shop-part-01":{"number":1,"status":"done"}})"));
    EXPECT_EQ(events->named("upload-log")[0], "Uploading shop-part-01");
}

TEST_F(UploadAttemptTest, ASkippedPartStillLetsALaterBundleThrough) {
    ASSERT_TRUE(upload_parts(settings, folder, target, reporter));
    write_parts_state({"shop-part-01"});
    std::filesystem::remove(folder.parts[1].progress_file);
    auto outcome = upload_parts(settings, folder, target, reporter);
    ASSERT_TRUE(outcome) << upload::fmt_run_error(outcome.error());
    EXPECT_EQ(outcome->parts[0].status, "skipped");
    EXPECT_TRUE(outcome->parts[0].summary.empty());
    EXPECT_EQ(outcome->parts[1].status, "done");
    const auto& bundles = outcome->parts[1].summary.at("bundles");
    EXPECT_EQ(bundles.created + bundles.skipped, 1u);
    EXPECT_TRUE(outcome->failures.empty());
}

TEST_F(UploadAttemptTest, NotesComeInOrderAndOnce) {
    const format::ImportSet empty;
    upload::SilentSink silent;
    upload::UploadRun first = upload::new_upload_run(empty, client, upload::fresh_progress_file(target), silent);
    first.notes = {"shared", "shared"};
    first.ignored_reviews = {{"declined", 3}, {"busy", 1}};
    upload::UploadRun second = upload::new_upload_run(empty, client, upload::fresh_progress_file(target), silent);
    second.notes = {"folder note", "shared", "new"};
    UploadOutcome outcome;
    outcome.notes = {"folder note"};
    complete_part(outcome, first, "p1");
    complete_part(outcome, second, "p2");
    const std::vector<std::string> expected = {
        "folder note",
        "1 review(s) were not uploaded: Your reviews stay behind this time.",
        "3 review(s) were not uploaded: You didn't agree to the import terms, so your reviews stay behind. Your "
        "products still upload.",
        "shared",
        "shared",
        "new"};
    EXPECT_EQ(outcome.notes, expected);
    EXPECT_EQ(outcome.parts[0].status, "done");
}

TEST_F(UploadAttemptTest, ASetFolderHasNoPartsState) {
    test::TempFolder set_dir("vd-set");
    write_file(set_dir.path() / "import.json", util::dump_pretty(test::export_fixture_document(1)));
    std::filesystem::create_directories(set_dir.path() / "images");
    write_file(set_dir.path() / "images" / "c1.png", test::export_fixture_picture());
    auto set_folder = checks::open_export_folder(set_dir.path());
    ASSERT_TRUE(set_folder) << set_folder.error();
    auto outcome = upload_parts(settings, *set_folder, target, reporter);
    ASSERT_TRUE(outcome) << upload::fmt_run_error(outcome.error());
    ASSERT_EQ(outcome->parts.size(), 1u);
    EXPECT_EQ(outcome->parts[0].status, "done");
    EXPECT_FALSE(std::filesystem::exists(parts_state_path(*set_folder)));
}

TEST_F(UploadAttemptTest, APartsStateThatCannotBeSavedEndsTheAttempt) {
    fake.on_import_stored([this](const Json&, const Json&) {
        std::filesystem::create_directories(parts_state_path(folder) / "blocked");
    });
    auto outcome = upload_parts(settings, folder, target, reporter);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, upload::RunError::Kind::Message);
    EXPECT_EQ(outcome.error().message.rfind("The progress file " + parts_state_path(folder).string() +
                                                " could not be saved (", 0),
              0u)
        << outcome.error().message;
}

}  // namespace
}  // namespace vd::app
