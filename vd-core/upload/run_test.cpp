#include "vd-core/upload/run.hpp"

#include "tests/support/recording_sink.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vd::upload {
namespace {

namespace fs = std::filesystem;

class Runs : public ::testing::Test {
protected:
    UploadRun make_run(format::ImportSet set = format::new_import_set("/sets/a", false)) {
        auto progress = open_progress_file(m_folder.path() / ".vdbulk-state.json", "t");
        EXPECT_TRUE(progress);
        return new_upload_run(std::move(set), m_client, std::move(*progress), m_sink);
    }

    test::TempFolder m_folder{"vd-run"};
    ApiClient m_client = new_api_client("http://127.0.0.1:9", "sekrit-key");
    test::RecordingSink m_sink;
};

TEST_F(Runs, ANewRunHasSixZeroTalliesInByteOrder) {
    format::ImportSet set = format::new_import_set("/sets/a", false);
    set.notes = {"note one"};
    UploadRun run = make_run(std::move(set));
    std::vector<std::string> kinds;
    for (const auto& [kind, tally] : run.summary) {
        kinds.push_back(kind);
        EXPECT_EQ(tally, Tally{}) << kind;
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"bundles", "q-and-a", "resources", "reviews", "store pages", "stores"}));
    EXPECT_EQ(run.notes, std::vector<std::string>{"note one"});
    EXPECT_TRUE(run.failures.empty());
    EXPECT_TRUE(run.ignored_reviews.empty());
    EXPECT_TRUE(run.reviews_allowed);
    EXPECT_FALSE(run.uploaded_elsewhere("anything"));
    EXPECT_EQ(&run.sleeper.get(), &util::system_sleeper());
}

TEST_F(Runs, CountingAndFailures) {
    UploadRun run = make_run();
    count_outcome(run, "resources", "created");
    count_outcome(run, "resources", "skipped");
    count_outcome(run, "resources", "already-present");
    count_outcome(run, "new kind", "created");
    EXPECT_EQ(run.summary["resources"], (Tally{1, 1, 1}));
    EXPECT_EQ(run.summary["new kind"], (Tally{1, 0, 0}));

    record_failure(run, "stores", "stores.csv", 7, "store_name", "refused for key sekrit-key, twice sekrit-key");
    const std::string text = "stores.csv row 7 [store_name]: refused for key [redacted], twice [redacted]";
    EXPECT_EQ(run.failures, std::vector<std::string>{text});
    EXPECT_EQ(m_sink.lines(), std::vector<std::string>{"FAIL " + text});
    EXPECT_EQ(run.summary["stores"], (Tally{0, 0, 1}));
    EXPECT_FALSE(fs::exists(run.progress.path));
    EXPECT_TRUE(run.progress.doc["stores"].empty());

    log_run_line(run, "uploaded with sekrit-key");
    EXPECT_EQ(m_sink.lines().back(), "uploaded with [redacted]");
}

TEST_F(Runs, IgnoredReviewsCountOnlyWholeCounts) {
    struct Case {
        const char* answer;
        const char* reason;  // "" when nothing is added
        std::uint64_t count;
    };
    const Case cases[] = {
        {R"({"reviews_ignored":{"count":2,"reason":"no agreement"}})", "no agreement", 2},
        {R"({"reviews_ignored":{"count":3}})", "unknown", 3},
        {R"({"reviews_ignored":{"count":1,"reason":7}})", "unknown", 1},
        {R"({"reviews_ignored":{"count":0,"reason":"r"}})", "", 0},
        {R"({"reviews_ignored":{"count":-4,"reason":"r"}})", "", 0},
        {R"({"reviews_ignored":{"count":1.5,"reason":"r"}})", "", 0},
        {R"({"reviews_ignored":{"count":2.0,"reason":"r"}})", "", 0},
        {R"({"reviews_ignored":{"count":"2","reason":"r"}})", "", 0},
        {R"({"reviews_ignored":[2]})", "", 0},
        {R"({"status":"completed"})", "", 0},
    };
    for (const Case& c : cases) {
        UploadRun run = make_run();
        tally_ignored_reviews(run, *util::parse_json(c.answer));
        if (*c.reason == '\0') {
            EXPECT_TRUE(run.ignored_reviews.empty()) << c.answer;
        } else {
            EXPECT_EQ(run.ignored_reviews, (std::map<std::string, std::uint64_t>{{c.reason, c.count}})) << c.answer;
        }
    }
    UploadRun run = make_run();
    tally_ignored_reviews(run, *util::parse_json(R"({"reviews_ignored":{"count":2,"reason":"b"}})"));
    tally_ignored_reviews(run, *util::parse_json(R"({"reviews_ignored":{"count":5,"reason":"b"}})"));
    tally_ignored_reviews(run, *util::parse_json(R"({"reviews_ignored":{"count":1,"reason":"a"}})"));
    EXPECT_EQ(run.ignored_reviews, (std::map<std::string, std::uint64_t>{{"a", 1}, {"b", 7}}));
}

TEST_F(Runs, KnownItemsHookAsksItsKeysThenItsFiles) {
    EXPECT_FALSE(known_items_hook{}("s\n1"));
    m_folder.write("other/.vdbulk-state.json",
                   R"({"target":"t","resources":{"s\n2":{"status":"done"},"s\n3":{"status":"failed"}}})");
    auto other = open_progress_file(m_folder.path() / "other" / ".vdbulk-state.json", "t");
    ASSERT_TRUE(other);
    known_items_hook hook{{std::make_shared<const ProgressFile>(std::move(*other))}, {"s\n1"}};
    UploadRun run = make_run();
    run.uploaded_elsewhere = hook;
    EXPECT_TRUE(run.uploaded_elsewhere("s\n1"));
    EXPECT_TRUE(run.uploaded_elsewhere("s\n2"));
    EXPECT_FALSE(run.uploaded_elsewhere("s\n3"));
    EXPECT_FALSE(run.uploaded_elsewhere("s\n4"));
}

TEST(RunErrors, UserTexts) {
    EXPECT_EQ(fmt_run_error(RunError::paused()), "Paused.");
    EXPECT_EQ(fmt_run_error(RunError::from_api(ApiError::key_refused(401))), "Veldramart did not recognise that API key.");
    EXPECT_EQ(fmt_run_error(RunError::from_api(ApiError::network("x"))), fmt_api_error(ApiError::network("x")));
    EXPECT_EQ(fmt_run_error(RunError::from_message("Shown {as} is.")), "Shown {as} is.");
    EXPECT_EQ(fmt_run_error(RunError::from_state(StateError{"saved?"})), "saved?");
}

TEST(SetClones, AChangedCloneLeavesTheOriginalAndSharesTheLinks) {
    format::ImportSet set = format::new_import_set("/sets/a", true);
    set.part_key = "export-part-01";
    set.notes = {"n"};
    auto links = std::make_shared<const format::LinksMap>(format::LinksMap{{"files/a.pdf", "/real/a.pdf"}});
    set.files = format::Linked{"/sets/a", links};
    format::ImportRow row;
    row.table = "resources";
    row.row = 1;
    row.cells = {{"source_id", "A"}};
    set.tables["resources"].push_back(row);
    set.file_labels["resources"] = "import.json resources";

    format::ImportSet copy = clone_import_set(set);
    copy.tables["resources"][0].cells["file_sha512"] = "ab";
    copy.tables["resources"].push_back(row);
    copy.notes.push_back("more");
    copy.part_key = "other";

    EXPECT_EQ(set.tables["resources"].size(), 1U);
    EXPECT_FALSE(set.tables["resources"][0].cells.contains("file_sha512"));
    EXPECT_EQ(set.notes, std::vector<std::string>{"n"});
    EXPECT_EQ(set.part_key, "export-part-01");
    EXPECT_EQ(copy.location, "/sets/a");
    EXPECT_TRUE(copy.json_origin);
    EXPECT_EQ(copy.file_labels, set.file_labels);
    EXPECT_EQ(std::get<format::Linked>(copy.files).links.get(), links.get());
}

TEST(SilentSinks, DoNothingAndNeverCancel) {
    SilentSink sink;
    sink.log_line("x");
    sink.on_file_event("files/a", FileEventKind::SendFailed, "why");
    sink.on_progress_tick("files/a", 1, 2);
    EXPECT_FALSE(sink.is_cancelled());
    EXPECT_EQ(static_cast<int>(FileEventKind::SendFailed), 3);
}

}  // namespace
}  // namespace vd::upload
