#include "vd-core/format/set.hpp"

#include "vd-core/util/json.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

namespace vd::format {
namespace {

TEST(NewImportSet, HasFiveEmptyTablesTheDefaultLabelsAndItsFolder) {
    const ImportSet set = new_import_set("/sets/shop", true);
    EXPECT_EQ(set.location, "/sets/shop");
    EXPECT_EQ(set.part_key, "");
    EXPECT_TRUE(set.notes.empty());
    EXPECT_TRUE(set.json_origin);
    EXPECT_FALSE(new_import_set("/sets/shop", false).json_origin);

    ASSERT_EQ(set.tables.size(), 5u);
    for (const char* table : {"stores", "resources", "reviews", "bundles", "q-and-a"}) {
        ASSERT_TRUE(set.tables.contains(table)) << table;
        EXPECT_TRUE(set.tables.at(table).empty()) << table;
    }
    const std::map<std::string, std::string> labels{{"bundles", "bundles.csv"},
                                                    {"q-and-a", "q-and-a.csv"},
                                                    {"resources", "resources.csv"},
                                                    {"reviews", "reviews.csv"},
                                                    {"stores", "stores.csv"}};
    EXPECT_EQ(set.file_labels, labels);

    const auto* folder = std::get_if<Folder>(&set.files);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->path, std::filesystem::path("/sets/shop"));
}

TEST(FileNameOfTable, GivesTheLabelOrTheTableName) {
    ImportSet set = new_import_set("/sets/shop", false);
    set.file_labels["reviews"] = "part-01/import.json reviews";
    set.file_labels.erase("bundles");
    EXPECT_EQ(file_name_of_table(set, "stores"), "stores.csv");
    EXPECT_EQ(file_name_of_table(set, "reviews"), "part-01/import.json reviews");
    EXPECT_EQ(file_name_of_table(set, "bundles"), "bundles");
    EXPECT_EQ(file_name_of_table(set, "unknown"), "unknown");
}

TEST(ImportSet, CopiesShareOneLinksMap) {
    ImportSet set = new_import_set("/sets/shop", false);
    auto links = std::make_shared<const LinksMap>(LinksMap{{"files/a.pdf", "/data/a.pdf"}});
    set.files = Linked{"/sets/shop", links};
    const ImportSet copy = set;  // NOLINT(performance-unnecessary-copy-initialization)
    const auto* original = std::get_if<Linked>(&set.files);
    const auto* copied = std::get_if<Linked>(&copy.files);
    ASSERT_NE(original, nullptr);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(original->links.get(), copied->links.get());
    EXPECT_EQ(links.use_count(), 3);
}

TEST(NewSetIssue, CopiesItsArguments) {
    const SetIssue issue = new_set_issue("stores.csv", 0, "header", "missing column");
    EXPECT_EQ(issue, (SetIssue{"stores.csv", 0, "header", "missing column"}));
    EXPECT_FALSE(new_set_issue("import.json", std::nullopt, "file", "x").row.has_value());
}

TEST(SourceOfRow, TakesTheFirstNonBlankSourceUntrimmed) {
    struct Case {
        const char* what;
        const char* cells;
        std::string expected;
    };
    const Case cases[] = {
        {"blank first entry, leading space kept",
         R"({"name_values": [{"name": "source", "value": "  "}, {"name": "source", "value": " tpt"}]})",
         " tpt"},
        {"no-break spaces and a line separator are blank",
         "{\"name_values\": [{\"name\": \"source\", \"value\": \"\u00a0\u00a0\u2028\"},"
         " {\"name\": \"source\", \"value\": \"etsy\"}]}",
         "etsy"},
        // U+001C..U+001F are not White_Space, so such a value is not blank.
        {"information separators are not blank",
         "{\"name_values\": [{\"name\": \"source\", \"value\": \"\\u001c\"}]}", "\x1c"},
        {"name compared exactly",
         R"({"name_values": [{"name": "Source", "value": "a"}, {"name": "source ", "value": "b"},
                             {"name": "source", "value": "c"}]})",
         "c"},
        {"non-objects and non-text values passed over",
         R"({"name_values": ["source", 5, null, {"name": "source", "value": 7},
                             {"name": "source"}, {"value": "x"}, {"name": "source", "value": "ok"}]})",
         "ok"},
        {"only blank values", R"({"name_values": [{"name": "source", "value": ""}]})", ""},
        {"name_values not a list", R"({"name_values": {"name": "source", "value": "x"}})", ""},
        {"no name_values", R"({"source_id": "a1"})", ""},
    };
    for (const Case& c : cases) {
        const auto cells = util::parse_json(c.cells);
        ASSERT_TRUE(cells) << c.what;
        EXPECT_EQ(source_of_row(*cells), c.expected) << c.what;
    }
    EXPECT_EQ(source_of_row(Json::array()), "");
}

}  // namespace
}  // namespace vd::format
