#include "vd-core/checks/job.hpp"

#include "tests/support/export_fixture.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/set_builder.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "vd-core/upload/state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vd::checks {
namespace {

namespace fs = std::filesystem;

const std::string kR4 = "resources\nshop\nR4";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using ThreePartCheck = test::ThreePartExportTest;

TEST_F(ThreePartCheck, GivesTheGoldenReport) {
    CheckedFolder folder = open_checked();
    CheckReport report = run_check_job(folder);
    EXPECT_EQ(report.kind, "parts");
    EXPECT_EQ(report.parts, 3u);
    EXPECT_EQ(report.totals.stores, 1u);
    EXPECT_EQ(report.totals.products, 4u);
    EXPECT_EQ(report.totals.bundles, 1u);
    EXPECT_EQ(report.totals.reviews, 1u);
    EXPECT_EQ(report.totals.questions, 1u);
    EXPECT_EQ(report.totals.files, 4u);  // c1.png in parts 1 and 2, b1.png, c4.png
    EXPECT_EQ(report.totals.bytes, 4 * test::export_fixture_picture().size());
    EXPECT_TRUE(report.issues.empty());
    EXPECT_EQ(report.notes.size(), 3u);
    EXPECT_EQ(report.subjects, (std::vector<SubjectToChoose>{{kR4, "Product R4", "Music"}}));
    EXPECT_EQ(serialize_check_report(std::move(report)),
              read_text(fs::path(VD_FIXTURES_DIR) / "checks" / "three-part-report.json"));
}

TEST_F(ThreePartCheck, ASavedChoiceIsAppliedOnTheNextCheck) {
    const fs::path file = m_dir / SUBJECTS_FILE_NAME;
    std::ofstream(file) << R"({"subjects": {"resources\nshop\nR1": "Math", "resources\nshop\nR4": "Art"}})";
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_TRUE(save_subject_choices(m_dir, {{kR4, "Music"}, {"resources\nshop\nR2", "Musik"}}));
    EXPECT_EQ(read_text(file),
              "{\n  \"subjects\": {\n    \"resources\\nshop\\nR1\": \"Math\",\n    \"resources\\nshop\\nR4\": \"Music\"\n  }\n}");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(names_in(m_dir), (std::vector<std::string>{".vdbulk-subjects.json", "shop-part-01.zip",
                                                         "shop-part-02.zip", "shop-part-03"}));

    CheckedFolder folder = open_checked();
    const CheckReport report = run_check_job(folder);
    EXPECT_TRUE(report.subjects.empty());
    EXPECT_TRUE(report.issues.empty()) << report.issues.front().detail;
    EXPECT_EQ(folder.parts[2].set->tables.at("resources")[0].cells["subject"], "Music");
}

TEST(SaveSubjectChoices, AMissingFileBecomesAnEmptyDocument) {
    test::TempFolder folder{"vd-subjects-new"};
    ASSERT_TRUE(save_subject_choices(folder.path(), {}));
    EXPECT_EQ(read_text(folder.path() / SUBJECTS_FILE_NAME), "{\n  \"subjects\": {}\n}");
    EXPECT_EQ(mode_of(folder.path() / SUBJECTS_FILE_NAME), 0600u);
}

TEST(SaveSubjectChoices, FailsCleanlyWithTheSentence) {
    test::TempFolder folder{"vd-subjects-fail"};
    const fs::path missing = folder.path() / "missing";
    auto failed = save_subject_choices(missing, {{kR4, "Music"}});
    ASSERT_FALSE(failed);
    const std::string start = "Could not save your subject choices (No such file or directory at path \"" +
                              (missing / SUBJECTS_TEMP_PREFIX).string();
    EXPECT_TRUE(failed.error().starts_with(start)) << failed.error();
    EXPECT_TRUE(failed.error().ends_with("\").")) << failed.error();
    EXPECT_EQ(failed.error().size(), start.size() + 6 + 3) << failed.error();

    folder.write(std::string(SUBJECTS_FILE_NAME) + "/inside", "x");
    failed = save_subject_choices(folder.path(), {{kR4, "Music"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Could not save your subject choices (Is a directory).");
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{".vdbulk-subjects.json"}));
}

// A JSON set folder whose second resource's cover passes the set rules but not the schema.
TEST(RunCheckJob, SchemaFindingsTakeThePlannedRow) {
    test::TempFolder folder{"vd-job-schema"};
    Json doc = test::export_fixture_document(1);
    doc["resources"][1]["cover_path"] = "images/c2.PNG";
    folder.write("import.json", util::dump_pretty(doc));
    folder.write("images/c1.png", "png");
    folder.write("images/c2.PNG", "png");
    auto opened = open_export_folder(folder.path());
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->parts[0].issues.empty()) << test::describe(opened->parts[0].issues);

    for (int run = 0; run < 2; ++run) {
        const CheckReport report = run_check_job(*opened);
        ASSERT_EQ(report.issues.size(), 1u);
        EXPECT_EQ(report.issues[0].place, "Product 2");
        EXPECT_TRUE(report.issues[0].detail.starts_with("import.json resources row 2 [cover_path]: "))
            << report.issues[0].detail;
        EXPECT_TRUE(report.subjects.empty());
        EXPECT_EQ(report.kind, "set");
    }
}

TEST(RunCheckJob, AFindingKeepsSubjectsUnaskedButTotalsCounted) {
    test::TempFolder folder{"vd-job-gate"};
    Json doc = test::export_fixture_document(1);
    doc["resources"][0]["subject"] = "Unknown";
    doc["resources"][1]["price_cents"] = "free";
    folder.write("import.json", util::dump_pretty(doc));
    folder.write("images/c1.png", "png");
    auto opened = open_export_folder(folder.path());
    ASSERT_TRUE(opened);
    const CheckReport report = run_check_job(*opened);
    EXPECT_TRUE(report.subjects.empty());
    ASSERT_FALSE(report.issues.empty());
    EXPECT_EQ(report.issues[0].place, "Product 2");
    EXPECT_EQ(report.totals.products, 2u);
    EXPECT_EQ(report.totals.files, 1u);
    EXPECT_EQ(report.totals.bytes, 3u);
}

TEST_F(ThreePartCheck, SendsNothingAndWritesNothing) {
    test::FakeMarketplace market(0);
    CheckedFolder folder = open_checked();
    folder.parts[2].set->tables.at("resources")[0].cells["subject"] = "Music";  // so the plan is schema-checked
    const auto before = test::snapshot_tree(m_dir);
    const CheckReport report = run_check_job(folder, market.base_url());
    EXPECT_TRUE(report.issues.empty()) << report.issues.front().detail;
    EXPECT_TRUE(report.subjects.empty());
    EXPECT_TRUE(market.log().empty());
    const auto after = test::snapshot_tree(m_dir);
    EXPECT_EQ(after, before) << test::describe(after);
    EXPECT_FALSE(fs::exists(upload::never_written_state_path()));
}

TEST(PlaceOfIssue, SpeaksTheSellersWords) {
    struct Case {
        const char* file;
        std::optional<std::uint64_t> row;
        const char* place;
    };
    const Case cases[] = {
        {"resources.csv", 3, "Product 3"},
        {"shop-part-02/import.json resources", 5, "Part 2, product 5"},
        {"shop-part-01/import.json", std::nullopt, "Part 1, the whole part"},
        {"shop-part-01.zip", std::nullopt, "The whole export"},
        {"stores.csv", std::nullopt, "Your store"},
        {"stores.csv", 1, "Store 1"},
        {"shop-part-02/import.json stores", std::nullopt, "Part 2, your store"},
        {"shop-part-x/import.json bundles", 2, "Bundle 2"},
        {"shop-part-+2/import.json reviews", 4, "Part 2, review 4"},
        {"shop-part-++2/import.json reviews", 4, "Review 4"},
        {"shop-part-4294967296/import.json q-and-a", 1, "Question 1"},
        {"shop-part-02/resources.csv", 5, "Part 2, product 5"},
        {"resources.csv.csv", 0, "Product 0"},
        {"notes.txt", 2, "The whole export"},
        {"import.json resources", std::nullopt, "The whole export"},
    };
    for (const Case& c : cases) EXPECT_EQ(place_of_issue(c.file, c.row), c.place) << c.file;
}

// An export of two unpacked part folders made from rows given here.
class SubjectParts : public ::testing::Test {
protected:
    ExportPart part(const std::string& key, std::vector<Json> resources, std::vector<Json> bundles = {}) {
        test::SetBuilder builder;
        builder.export_part(key);
        for (Json& row : resources) builder.row("resources", row);
        for (Json& row : bundles) builder.row("bundles", row);
        ExportPart made;
        made.key = key;
        made.location = m_folder.path() / key;
        fs::create_directories(made.location);
        made.set = builder.build();
        return made;
    }

    static Json row(const std::string& id, Json extra = Json::object()) {
        Json cells{{"source_id", id}, {"name_values", Json::array({Json{{"name", "source"}, {"value", "s"}}})},
                   {"title", "T " + id}, {"subject", "Unknown"}};
        for (auto& [key, value] : extra.items()) cells[key] = value;
        return cells;
    }

    void write_choices(const fs::path& folder, const std::string& text) const {
        std::ofstream(folder / SUBJECTS_FILE_NAME) << text;
    }

    test::TempFolder m_folder{"vd-subject-parts"};
};

TEST_F(SubjectParts, ChoicesAreAppliedAndTheRestListedOnce) {
    CheckedFolder folder{m_folder.path(), {}, {}, true};
    folder.parts.push_back(part("x-part-01",
                                {row("1"), row("2", {{"subject", "unknown"}}), row("3", {{"title", nullptr}}),
                                 row("4", {{"subjects", Json::array({"Musik", 5, "Music"})}}),
                                 row("5", {{"topics", Json::array({"Science > Space", "Math"})}}),
                                 row("6", {{"topics", Json::array({"Space > Math"})}})},
                                {row("7")}));
    folder.parts.push_back(part("x-part-02", {row("4"), row("8", {{"title", ""}})}));
    folder.parts[0].set->tables["resources"][2].cells.erase("title");
    folder.parts[1].set->tables["resources"][1].cells["title"] = "";
    write_choices(m_folder.path(), R"({"subjects": {"resources\ns\n1": "Art", "resources\ns\n6": "math"}})");
    write_choices(folder.parts[0].location,
                  R"({"subjects": {"resources\ns\n1": "Math", "bundles\ns\n7": "History"}, "other": 1})");

    EXPECT_EQ(read_subject_choices(folder.parts[0].location / SUBJECTS_FILE_NAME).chosen.size(), 2u);
    const auto listed = apply_subject_choices(folder);
    EXPECT_EQ(listed, (std::vector<SubjectToChoose>{{"resources\ns\n3", "(no title)", std::nullopt},
                                                    {"resources\ns\n4", "T 4", "Music"},
                                                    {"resources\ns\n5", "T 5", "Science"},
                                                    {"resources\ns\n6", "T 6", std::nullopt},
                                                    {"resources\ns\n8", "", std::nullopt}}));
    const auto& rows = folder.parts[0].set->tables.at("resources");
    EXPECT_EQ(rows[0].cells["subject"], "Art");  // the folder's file wins
    EXPECT_EQ(rows[1].cells["subject"], "unknown");
    EXPECT_EQ(folder.parts[0].set->tables.at("bundles")[0].cells["subject"], "History");
    EXPECT_TRUE(apply_subject_choices(folder) == listed);
}

TEST_F(SubjectParts, AListOrBrokenFileGivesNoChoices) {
    for (const char* text : {R"(["resources\ns\n1", "Math"])", "{\"subjects\": {", R"({"subjects": []})"}) {
        write_choices(m_folder.path(), text);
        EXPECT_TRUE(read_subject_choices(m_folder.path() / SUBJECTS_FILE_NAME).chosen.empty()) << text;
    }
    EXPECT_TRUE(read_subject_choices(m_folder.path() / "absent.json").chosen.empty());
    write_choices(m_folder.path(), R"({"subjects": {"b": "Math", "a": "Math ", "c": 7, "d": "Music"}})");
    const SubjectChoices choices = read_subject_choices(m_folder.path() / SUBJECTS_FILE_NAME);
    EXPECT_EQ(choices.chosen, (std::map<std::string, std::string>{{"b", "Math"}, {"d", "Music"}}));
    EXPECT_EQ(choices.path, m_folder.path() / SUBJECTS_FILE_NAME);
}

TEST(SerializeCheckReport, WritesTheCompactForm) {
    CheckReport report;
    report.kind = "set";
    report.parts = 1;
    report.totals = {1, 2, 3, 4, 5, 6, 7};
    report.issues = {{"Product 1", "bad \"x\"", "d\xff"}};
    report.notes = {"n1"};
    report.subjects = {{"k\nl", "T", std::nullopt}, {"k2", "", "Math"}};
    EXPECT_EQ(serialize_check_report(report),
              "{\"kind\":\"set\",\"parts\":1,\"totals\":{\"stores\":1,\"products\":2,\"bundles\":3,\"reviews\":4,"
              "\"questions\":5,\"files\":6,\"bytes\":7},\"issues\":[{\"place\":\"Product 1\",\"message\":\"bad "
              "\\\"x\\\"\",\"detail\":\"d\xef\xbf\xbd\"}],\"notes\":[\"n1\"],\"subjects\":[{\"key\":\"k\\nl\","
              "\"title\":\"T\",\"suggestion\":null},{\"key\":\"k2\",\"title\":\"\",\"suggestion\":\"Math\"}]}");
    EXPECT_EQ(serialize_check_report(CheckReport{}),
              "{\"kind\":\"\",\"parts\":0,\"totals\":{\"stores\":0,\"products\":0,\"bundles\":0,\"reviews\":0,"
              "\"questions\":0,\"files\":0,\"bytes\":0},\"issues\":[],\"notes\":[],\"subjects\":[]}");
}

}  // namespace
}  // namespace vd::checks
