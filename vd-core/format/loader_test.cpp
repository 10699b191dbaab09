#include "vd-core/format/loader.hpp"

#include "vd-core/format/tables.hpp"
#include "vd-core/util/json.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vd::format {
namespace {

using test::TempFolder;
using test::describe;

namespace fs = std::filesystem;

std::string header(std::string_view table) {
    std::string text;
    for (const std::string& column : format_v1_columns(table)) {
        if (!text.empty()) text += ',';
        text += column;
    }
    return text + "\n";
}

const std::string MINIMAL_JSON = R"({"format_version": 1, "resources": [{"source_id": "a"}]})";
const std::optional<std::uint64_t> NO_ROW;

std::size_t row_count(const ImportSet& set) {
    std::size_t count = 0;
    for (const auto& [table, rows] : set.tables) count += rows.size();
    return count;
}

TEST(Loader, JsonBesideCsvIsRefused) {
    TempFolder folder;
    folder.write("import.json", MINIMAL_JSON);
    folder.write("reviews.csv", header("reviews"));
    folder.write("q-and-a.csv", "");
    fs::create_directory(folder.path() / "stores.csv");  // any kind of entry counts
    folder.write("resources.csv", header("resources") + "r-1\n");
    const LoadedSet loaded = load_set_folder(folder.path());
    EXPECT_EQ(loaded.findings,
              (std::vector<SetIssue>{new_set_issue("import.json", NO_ROW, "file",
                                                   "a set uses JSON or CSV, not both; also found "
                                                   "stores.csv, resources.csv, reviews.csv")}));
    EXPECT_EQ(row_count(loaded.set), 0u);
    EXPECT_TRUE(loaded.set.notes.empty());
    EXPECT_TRUE(loaded.set.json_origin);
    EXPECT_EQ(loaded.set.location, folder.path().string());
    EXPECT_EQ(loaded.set.file_labels.at("resources"), "resources.csv");
}

TEST(Loader, SeveralJsonFilesAreRefused) {
    for (const bool with_csv : {false, true}) {
        TempFolder folder;
        folder.write("a.json", MINIMAL_JSON);
        folder.write("A.json", MINIMAL_JSON);
        folder.write("b.JSON", MINIMAL_JSON);
        if (with_csv) folder.write("stores.csv", header("stores"));
        const LoadedSet loaded = load_set_folder(folder.path());
        EXPECT_EQ(loaded.findings,
                  (std::vector<SetIssue>{new_set_issue("A.json, a.json, b.JSON", NO_ROW, "file",
                                                       "use one format v1 JSON file per set")}));
        EXPECT_EQ(row_count(loaded.set), 0u);
        EXPECT_TRUE(loaded.set.json_origin);
    }
}

TEST(Loader, JsonCandidates) {
    TempFolder folder;
    const fs::path& dir = folder.path();
    for (const char* name :
         {"b.json", "B.json", "a.json", "\xC3\xA9.json", "X.JSON", ".hidden.json", "~$lock.json",
          "notice-acceptance.json", "Notice-Acceptance.json", "data.json.bak", "json",
          "desktop.ini", "bad\xFF.json", "thumbs.db"}) {
        folder.write(name, "{}");
    }
    fs::create_directory(dir / "folder.json");
    fs::create_symlink(dir / "a.json", dir / "link.json");
    fs::create_symlink(dir / "missing", dir / "broken.json");
    EXPECT_EQ(list_set_json_files(dir),
              (std::vector<std::string>{"B.json", "Notice-Acceptance.json", "X.JSON", "a.json",
                                        "b.json", "link.json", "\xC3\xA9.json"}));
    EXPECT_TRUE(list_set_json_files(dir / "no-such-folder").empty());
    EXPECT_TRUE(list_set_json_files(dir / "b.json").empty());
}

TEST(Loader, JunkNames) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {".", true},
        {"..", true},
        {".vdbulk-state.json", true},
        {"~$doc.docx", true},
        {"__MACOSX", true},
        {"__macosx", false},
        {"DESKTOP.INI", true},
        {"Thumbs.DB", true},
        {"desktop.ini", true},
        {"~", false},
        {"", false},
        {"a.json", false},
        {"x~$", false},
        {"thumbs.db.bak", false},
    };
    for (const auto& [name, junk] : cases) EXPECT_EQ(is_junk_file_name(name), junk) << name;
}

TEST(Loader, NextExistingCsvFile) {
    TempFolder folder;
    folder.write("bundles.csv", "");
    folder.write("q-and-a.csv", "");
    fs::create_directory(folder.path() / "stores.csv");
    std::size_t next = 0;
    EXPECT_EQ(next_existing_csv_file(folder.path(), next), "stores.csv");
    EXPECT_EQ(next_existing_csv_file(folder.path(), next), "bundles.csv");
    EXPECT_EQ(next_existing_csv_file(folder.path(), next), std::nullopt);
    EXPECT_EQ(next_existing_csv_file(folder.path(), next), std::nullopt);
}

TEST(Loader, CsvSetWithNoticeRecord) {
    TempFolder folder;
    folder.write("notice-acceptance.json", "{}");
    folder.write("stores.csv", header("stores") + "s,S,D\n");
    folder.write("resources.csv", header("resources") + "r-1\n");
    const LoadedSet loaded = load_set_folder(folder.path());
    EXPECT_TRUE(loaded.findings.empty());
    EXPECT_FALSE(loaded.set.json_origin);
    EXPECT_EQ(loaded.set.tables.at("stores").size(), 1u);
    EXPECT_EQ(loaded.set.tables.at("resources").size(), 1u);
}

TEST(Loader, CsvFixtureFolder) {
    const fs::path dir = fs::path(VD_FIXTURES_DIR) / "sets" / "csv-basic";
    const LoadedSet loaded = load_set_folder(dir);
    EXPECT_TRUE(loaded.findings.empty());
    EXPECT_EQ(loaded.set.tables.at("resources").size(), 2u);
    EXPECT_EQ(loaded.set.notes,
              (std::vector<std::string>{std::string(NOT_UPLOADED_Q_AND_A_NOTICE)}));
    EXPECT_TRUE(std::holds_alternative<Folder>(loaded.set.files));
}

TEST(Loader, JsonSetGetsTheQuestionsNoticeOnce) {
    TempFolder folder;
    folder.write("Set.json", MINIMAL_JSON);
    folder.write("q-and-a.csv", "source_id,question,response\n");
    folder.write("desktop.ini", "");
    const LoadedSet loaded = load_set_folder(folder.path());
    EXPECT_TRUE(loaded.findings.empty());
    EXPECT_TRUE(loaded.set.json_origin);
    EXPECT_EQ(loaded.set.file_labels.at("resources"), "Set.json resources");
    ASSERT_EQ(loaded.set.tables.at("resources").size(), 1u);
    EXPECT_EQ(loaded.set.notes,
              (std::vector<std::string>{std::string(NOT_UPLOADED_Q_AND_A_NOTICE)}));
}

TEST(Loader, JsonFixtureAndHostileDocuments) {
    {
        const LoadedSet loaded = load_set_folder(fs::path(VD_FIXTURES_DIR) / "sets" / "json-basic");
        EXPECT_TRUE(loaded.findings.empty());
        EXPECT_EQ(loaded.set.tables.at("resources").size(), 2u);
        EXPECT_TRUE(loaded.set.notes.empty());
    }
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    for (const std::string& document : {deep, std::string("{\"resources\": [\"x\xFF\"]}")}) {
        TempFolder folder;
        folder.write("import.json", document);
        const LoadedSet loaded = load_set_folder(folder.path());
        ASSERT_EQ(loaded.findings.size(), 1u);
        EXPECT_EQ(loaded.findings[0].column, "file");
        EXPECT_TRUE(loaded.findings[0].message.starts_with("not valid UTF-8 JSON: "));
        EXPECT_NO_THROW((void)Json(loaded.findings[0].message).dump());
    }
}

struct LinksCase {
    const char* name;
    std::string text;
    std::optional<LinksMap> links;  // nullopt: the set keeps Folder
};

TEST(Loader, LinksFile) {
    std::string deep = "{\"files/a\": ";
    deep += std::string(100000, '[') + std::string(100000, ']') + "}";
    const std::vector<LinksCase> cases = {
        {"safe keys kept, others dropped",
         R"({"files/a.pdf": "/home/s/a.pdf", "images/c.png": "pics/c.png", "/x": "1",
             "files/../x": "2", "files\\b": "3", "other/x": "4", "": "5", "files": "6",
             "images/a..b.png": "7", "Files/x": "8"})",
         LinksMap{{"files/a.pdf", "/home/s/a.pdf"}, {"images/c.png", "pics/c.png"}}},
        {"empty object", "{}", LinksMap{}},
        {"white space and BOM", "\xEF\xBB\xBF \n{\"files/a\": \"p\"}\n\t",
         LinksMap{{"files/a", "p"}}},
        {"repeated key keeps the last value",
         R"({"files/a": "1", "images/b": "x", "files/a": "2"})",
         LinksMap{{"files/a", "2"}, {"images/b", "x"}}},
        {"list", R"(["files/a"])", std::nullopt},
        {"number value", R"({"files/a": "p", "files/b": 5})", std::nullopt},
        {"null value", R"({"files/a": null})", std::nullopt},
        {"trailing text", R"({"files/a": "p"} {})", std::nullopt},
        {"not JSON", "files/a=p", std::nullopt},
        {"not UTF-8", "{\"files/a\": \"p\xFF\"}", std::nullopt},
        {"too deep", deep, std::nullopt},
    };
    for (const LinksCase& c : cases) {
        TempFolder folder;
        folder.write("stores.csv", header("stores"));
        folder.write("resources.csv", header("resources"));
        folder.write(std::string(LINKS_FILE_NAME), c.text);
        const LoadedSet loaded = load_set_folder(folder.path());
        EXPECT_TRUE(loaded.findings.empty()) << c.name;
        if (!c.links) {
            ASSERT_TRUE(std::holds_alternative<Folder>(loaded.set.files)) << c.name;
            EXPECT_EQ(std::get<Folder>(loaded.set.files).path, folder.path());
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Linked>(loaded.set.files)) << c.name;
        const Linked& linked = std::get<Linked>(loaded.set.files);
        EXPECT_EQ(linked.path, folder.path()) << c.name;
        ASSERT_NE(linked.links, nullptr);
        EXPECT_EQ(*linked.links, *c.links) << c.name;
    }
}

TEST(Loader, LinksFileAppliesToEveryKindOfFolder) {
    TempFolder refused;
    refused.write("import.json", MINIMAL_JSON);
    refused.write("stores.csv", "");
    refused.write(std::string(LINKS_FILE_NAME), R"({"images/a.png": "/p/a.png"})");
    EXPECT_TRUE(std::holds_alternative<Linked>(load_set_folder(refused.path()).set.files));

    TempFolder json_set;
    json_set.write("import.json", MINIMAL_JSON);
    json_set.write(std::string(LINKS_FILE_NAME), "{}");
    EXPECT_TRUE(std::holds_alternative<Linked>(load_set_folder(json_set.path()).set.files));

    TempFolder unreadable;
    unreadable.write("import.json", MINIMAL_JSON);
    fs::create_directory(unreadable.path() / std::string(LINKS_FILE_NAME));
    EXPECT_TRUE(std::holds_alternative<Folder>(load_set_folder(unreadable.path()).set.files));
}

}  // namespace
}  // namespace vd::format
