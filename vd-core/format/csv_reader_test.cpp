#include "vd-core/format/csv_reader.hpp"

#include "vd-core/format/tables.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/text.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace vd::format {
namespace {

using test::TempFolder;
using test::describe;

namespace fs = std::filesystem;

Json json(std::string_view text) {
    auto parsed = util::parse_json(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : Json();
}

std::string joined(const std::vector<std::string>& names, std::string_view separator = ",") {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += separator;
        text += names[i];
    }
    return text;
}

const std::string STORE_HEADER = joined(format_v1_columns("stores"));
const std::string RESOURCE_HEADER = joined(format_v1_columns("resources"));

// ---- the record parser ----

struct RecordCase {
    const char* name;
    std::string text;
    std::vector<std::vector<std::string>> records;
    bool open_quote = false;
    bool empty_first_line = false;
};

TEST(CsvRecords, FollowsTheRecordGrammar) {
    const std::vector<RecordCase> cases = {
        {"quoted comma", "a,\"b,c\",d", {{"a", "b,c", "d"}}},
        {"doubled quotes", "\"say \"\"hi\"\"\"", {{"say \"hi\""}}},
        {"LF inside quotes", "\"x\ny\",z", {{"x\ny", "z"}}},
        {"CRLF inside quotes", "\"x\r\ny\"\r\nz", {{"x\r\ny"}, {"z"}}},
        {"quote not first is literal", " \"a\",b\"c", {{" \"a\"", "b\"c"}}},
        {"text after closing quote", "\"ab\"cd,\"e\" f\"g", {{"abcd", "e f\"g"}}},
        {"LF", "h\na,b\nc", {{"h"}, {"a", "b"}, {"c"}}},
        {"CRLF", "h\r\na,b\r\nc\r\n", {{"h"}, {"a", "b"}, {"c"}}},
        {"CR", "h\ra,b\rc\r", {{"h"}, {"a", "b"}, {"c"}}},
        {"mixed", "h\r\na,b\nc\r", {{"h"}, {"a", "b"}, {"c"}}},
        {"empty lines give nothing", "\n\nh\n\n\r\n\ra\n\n", {{"h"}, {"a"}}, false, true},
        {"empty line after a record", "h\n\na", {{"h"}, {"a"}}},
        {"CRLF as the first line", "\r\nh", {{"h"}}, false, true},
        {"lone quoted empty cell", "h\n\"\"\na", {{"h"}, {""}, {"a"}}},
        {"empty cells", "a,\n,,", {{"a", ""}, {"", "", ""}}},
        {"empty text", "", {}},
        {"open quote at end", "h\na\n\"b,c\nd", {{"h"}, {"a"}}, true},
        {"lone quote", "\"", {}, true},
        {"doubled quote never closed", "a,\"x\"\"", {}, true},
    };
    for (const RecordCase& c : cases) {
        const CsvRecords parsed = parse_csv_records(c.text);
        EXPECT_EQ(parsed.records, c.records) << c.name;
        EXPECT_EQ(parsed.open_quote_at_end, c.open_quote) << c.name;
        EXPECT_EQ(parsed.starts_with_empty_line, c.empty_first_line) << c.name;
    }
}

TEST(CsvRecords, SplitListCellKeepsEveryPiece) {
    EXPECT_EQ(split_list_cell("a||b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_list_cell(""), (std::vector<std::string>{""}));
    EXPECT_EQ(split_list_cell("a| b|"), (std::vector<std::string>{"a", " b", ""}));
}

// ---- the same record rules through the set reader ----

struct SetCase {
    const char* name;
    std::string stores_csv;
    std::vector<std::pair<std::uint64_t, std::string>> rows;  // row number, cells as JSON
    std::vector<SetIssue> findings;
};

TEST(CsvSet, RecordRulesHoldThroughTheReader) {
    const std::string H = STORE_HEADER;
    const std::vector<std::pair<std::uint64_t, std::string>> two = {
        {1, R"({"store_key":"k1","store_name":"N1"})"},
        {2, R"({"store_key":"k2","store_name":"N2"})"}};
    const std::vector<SetCase> cases = {
        {"LF", H + "\nk1,N1\nk2,N2\n", two, {}},
        {"CRLF", H + "\r\nk1,N1\r\nk2,N2\r\n", two, {}},
        {"CR", H + "\rk1,N1\rk2,N2\r", two, {}},
        {"mixed", H + "\r\nk1,N1\nk2,N2\r", two, {}},
        {"BOM, no final line break", "\xEF\xBB\xBF" + H + "\nk1,N1\nk2,N2", two, {}},
        {"trailing empty lines", H + "\nk1,N1\nk2,N2\n\n\r\n\n", two, {}},
        {"lone \"\" lines are not counted", H + "\n\"\"\nk1,N1\n\"\"\nk2,N2\n", two, {}},
        {"empty cells make a row",
         H + "\n,,\nk1,N1\n",
         {{1, "{}"}, {2, R"({"store_key":"k1","store_name":"N1"})"}},
         {}},
        {"quoted LF and CRLF kept",
         H + "\nk1,N1,\"a\nb\",,\"c\r\nd\"\n",
         {{1, R"({"store_key":"k1","store_name":"N1","description":"a\nb","bio":"c\r\nd"})"}},
         {}},
        {"an empty first line is the header",
         "\r\n" + H + "\nk1\n",
         {{1, "{}"}, {2, "{}"}},
         {new_set_issue("stores.csv", 0, "header",
                        "missing columns: store_key, store_name, description, tagline, bio, "
                        "banner_path, banner_focal_x, banner_focal_y, active, "
                        "default_for_new_resources"),
          new_set_issue("stores.csv", 1, "(row)", "row has more cells than the header"),
          new_set_issue("stores.csv", 2, "(row)", "row has more cells than the header")}},
        {"open quote in the header",
         "\"" + H + "\nk1\n",
         {},
         {new_set_issue("stores.csv", 0, "header",
                        "missing columns: store_key, store_name, description, tagline, bio, "
                        "banner_path, banner_focal_x, banner_focal_y, active, "
                        "default_for_new_resources"),
          new_set_issue("stores.csv", 0, "(row)",
                        "a quoted cell is not closed before the end of the file")}},
        {"open quote at the end",
         H + "\nk1,N1\n\nk2,\"N2\nmore",
         {{1, R"({"store_key":"k1","store_name":"N1"})"}},
         {new_set_issue("stores.csv", 2, "(row)",
                        "a quoted cell is not closed before the end of the file")}},
    };
    for (const SetCase& c : cases) {
        TempFolder folder;
        folder.write("stores.csv", c.stores_csv);
        folder.write("resources.csv", RESOURCE_HEADER + "\n");
        const LoadedSet loaded = read_csv_set(folder.path());
        EXPECT_EQ(loaded.findings, c.findings) << c.name << "\n" << describe(loaded.findings);
        const auto& rows = loaded.set.tables.at("stores");
        ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].row, c.rows[i].first) << c.name;
            EXPECT_EQ(rows[i].table, "stores");
            EXPECT_EQ(rows[i].cells, json(c.rows[i].second)) << c.name;
        }
    }
}

TEST(CsvSet, BasicFixture) {
    const LoadedSet loaded = read_csv_set(fs::path(VD_FIXTURES_DIR) / "sets" / "csv-basic");
    EXPECT_TRUE(loaded.findings.empty()) << describe(loaded.findings);
    EXPECT_FALSE(loaded.set.json_origin);
    EXPECT_EQ(loaded.set.file_labels.at("stores"), "stores.csv");
    ASSERT_TRUE(std::holds_alternative<Folder>(loaded.set.files));

    const auto& stores = loaded.set.tables.at("stores");
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].cells.begin().key(), "store_key");  // the BOM is gone
    EXPECT_EQ(stores[0].cells["description"],
              "Worksheets for\r\nyoung \"readers\", made with care.");
    EXPECT_EQ(stores[0].cells["tagline"], "Learn by doing");
    EXPECT_EQ(stores[0].cells["banner_focal_x"], 50);
    EXPECT_EQ(stores[0].cells["active"], true);

    const auto& resources = loaded.set.tables.at("resources");
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(resources[0].row, 1u);
    EXPECT_EQ(resources[1].row, 2u);
    EXPECT_EQ(resources[0].cells["description"], "Line one\nLine two");
    EXPECT_EQ(resources[0].cells["pages"],
              json(R"([{"number":6,"type":"pages"},{"number":2,"type":"answer keys"}])"));
    EXPECT_EQ(resources[1].cells["source_id"], "ws-002");
    EXPECT_TRUE(loaded.set.tables.at("q-and-a").empty());

    ASSERT_EQ(loaded.set.notes.size(), 1u);
    EXPECT_EQ(loaded.set.notes[0], NOT_UPLOADED_Q_AND_A_NOTICE);
    EXPECT_TRUE(loaded.set.notes[0].starts_with("q-and-a.csv: not uploaded yet. "));
    EXPECT_EQ(util::char_length(loaded.set.notes[0]), 170u);
}

// ---- files and headers ----

TEST(CsvSet, MissingAndUnreadableFiles) {
    {
        TempFolder folder;
        folder.write("resources.csv", RESOURCE_HEADER + "\nr-1\n");
        const LoadedSet loaded = read_csv_set(folder.path());
        EXPECT_EQ(loaded.findings, (std::vector<SetIssue>{new_set_issue(
                                       "stores.csv", std::nullopt, "file", "file is missing")}));
        EXPECT_EQ(loaded.set.tables.at("resources").size(), 1u);
    }
    {
        TempFolder folder;
        folder.write("stores.csv", STORE_HEADER + "\n");
        fs::create_directory(folder.path() / "resources.csv");
        folder.write("reviews.csv", "source_id\nok\n\xC3\x28\n");
        // A FIFO would block the loader forever.
        ASSERT_EQ(::mkfifo((folder.path() / "bundles.csv").c_str(), 0600), 0);
        const LoadedSet loaded = read_csv_set(folder.path());
        EXPECT_EQ(loaded.findings, (std::vector<SetIssue>{
                                       new_set_issue("resources.csv", std::nullopt, "file",
                                                     "cannot be read: Is a directory"),
                                       new_set_issue("reviews.csv", std::nullopt, "file",
                                                     "cannot be read: not valid UTF-8 at byte 13"),
                                       new_set_issue("bundles.csv", std::nullopt, "file",
                                                     "cannot be read: Not a regular file"),
                                   }))
            << describe(loaded.findings);
    }
}

TEST(CsvSet, HeaderFindings) {
    std::vector<std::string> columns = format_v1_columns("resources");
    std::vector<std::string> without;
    for (const std::string& c : columns) {
        if (c != "snippet" && c != "tax_code") without.push_back(c);
    }
    const std::string all_stores =
        "missing columns: store_key, store_name, description, tagline, bio, banner_path, "
        "banner_focal_x, banner_focal_y, active, default_for_new_resources";
    struct Case {
        const char* name;
        std::string resources_csv;
        std::vector<SetIssue> findings;
    };
    const std::vector<Case> cases = {
        {"exact header", RESOURCE_HEADER + "\n", {}},
        {"two absent",
         joined(without) + "\n",
         {new_set_issue("resources.csv", 0, "header", "missing columns: snippet, tax_code")}},
        {"extra name",
         RESOURCE_HEADER + ",extra\n",
         {new_set_issue("resources.csv", 0, "extra", "unknown column"),
          new_set_issue("resources.csv", 0, "header", "columns are not in the format v1 order")}},
        {"untrimmed name",
         " source_id," + joined({columns.begin() + 1, columns.end()}) + "\n",
         {new_set_issue("resources.csv", 0, " source_id", "unknown column"),
          new_set_issue("resources.csv", 0, "header", "missing columns: source_id")}},
        {"swapped",
         "name_values,source_id," + joined({columns.begin() + 2, columns.end()}) + "\n",
         {new_set_issue("resources.csv", 0, "header", "columns are not in the format v1 order")}},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        folder.write("stores.csv", "");
        folder.write("resources.csv", c.resources_csv);
        LoadedSet loaded = read_csv_set(folder.path());
        ASSERT_FALSE(loaded.findings.empty());
        EXPECT_EQ(loaded.findings.front(), new_set_issue("stores.csv", 0, "header", all_stores));
        loaded.findings.erase(loaded.findings.begin());
        EXPECT_EQ(loaded.findings, c.findings) << c.name << "\n" << describe(loaded.findings);
        EXPECT_TRUE(loaded.set.tables.at("stores").empty());
    }
}

TEST(CsvSet, BadHeaderFixtureStillReadsRows) {
    const LoadedSet loaded = read_csv_set(fs::path(VD_FIXTURES_DIR) / "sets" / "csv-bad-header");
    EXPECT_EQ(
        loaded.findings,
        (std::vector<SetIssue>{
            new_set_issue("stores.csv", 0, "logo_path", "unknown column"),
            new_set_issue("stores.csv", 0, "header", "columns are not in the format v1 order"),
            new_set_issue("resources.csv", 0, "header", "missing columns: snippet, tax_code"),
        }))
        << describe(loaded.findings);
    ASSERT_EQ(loaded.set.tables.at("stores").size(), 1u);
    EXPECT_EQ(loaded.set.tables.at("stores")[0].cells,
              json(R"({"store_key":"s","logo_path":"images/x.png"})"));
    ASSERT_EQ(loaded.set.tables.at("resources").size(), 1u);
    EXPECT_EQ(loaded.set.tables.at("resources")[0].cells,
              json(R"({"source_id":"a-1","title":"A"})"));
}

TEST(CsvSet, RowShapes) {
    struct Case {
        const char* name;
        std::string reviews_csv;
        std::string cells;  // of row 1
        std::vector<SetIssue> findings;
    };
    const std::string H = joined(format_v1_columns("reviews"));
    const std::vector<Case> cases = {
        {"JSON-only name is unknown and carried as text",
         H + ",reply\nr1,,,,,,,,,,,,x\n",
         R"({"source_id":"r1","reply":"x"})",
         {new_set_issue("reviews.csv", 0, "reply", "unknown column"),
          new_set_issue("reviews.csv", 0, "header", "columns are not in the format v1 order")}},
        {"one cell too many",
         H + "\nr1,5,b,t,true,false,true,3,Ann,u,2024-01-01,x,EXTRA,more\n",
         R"({"source_id":"r1","rating":5,"body":"b","title":"t","met_expectations":true,
             "great_value":false,"standards_aligned":true,"grades_used":["3"],"reviewer":"Ann",
             "listing_url":"u","reviewed_on":"2024-01-01","review_source_id":"x"})",
         {new_set_issue("reviews.csv", 1, "(row)", "row has more cells than the header")}},
        {"short record", H + "\nr1,4\n", R"({"source_id":"r1","rating":4})", {}},
        {"repeated name: later good value wins in first place",
         "source_id,rating,body,rating\nr1,4,b,5\n",
         R"({"source_id":"r1","rating":5,"body":"b"})",
         {new_set_issue("reviews.csv", 0, "header",
                        "missing columns: title, met_expectations, great_value, standards_aligned, "
                        "grades_used, reviewer, listing_url, reviewed_on, review_source_id")}},
        {"repeated name: later bad or empty value changes nothing",
         "rating,source_id,rating,rating\n4,r1,x, \n",
         R"({"rating":4,"source_id":"r1"})",
         {new_set_issue("reviews.csv", 0, "header",
                        "missing columns: body, title, met_expectations, great_value, "
                        "standards_aligned, grades_used, reviewer, listing_url, reviewed_on, "
                        "review_source_id"),
          new_set_issue("reviews.csv", 1, "rating", "'x' is not a whole number")}},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        folder.write("stores.csv", STORE_HEADER + "\n");
        folder.write("resources.csv", RESOURCE_HEADER + "\n");
        folder.write("reviews.csv", c.reviews_csv);
        const LoadedSet loaded = read_csv_set(folder.path());
        const std::vector<SetIssue>& findings = loaded.findings;
        EXPECT_EQ(findings, c.findings) << c.name << "\n" << describe(loaded.findings);
        const auto& rows = loaded.set.tables.at("reviews");
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(rows[0].cells, json(c.cells)) << c.name;
        EXPECT_EQ(util::dump_compact(rows[0].cells), util::dump_compact(json(c.cells)))
            << c.name << " (member order)";
    }
}

// ---- cell conversion through the reader (trimming included) ----

struct CellCase {
    std::string column;
    std::string cell;                    // as written in the file (quoted there)
    std::optional<std::string> value;    // JSON; nullopt when left out of the row
    std::optional<std::string> message;  // the finding, when there is one
};

TEST(CsvCells, ConvertByKind) {
    const std::string bundle_message =
        "Write source=<name>;source_id=<id>. resource_id and name are not accepted.";
    const std::vector<CellCase> cases = {
        {"price_cents", "-5", "-5", {}},
        {"price_cents", " 12 ", "12", {}},
        {"price_cents", "007", "7", {}},
        {"price_cents", "9223372036854775807", "9223372036854775807", {}},
        {"price_cents", "-9223372036854775807", "-9223372036854775807", {}},
        {"price_cents", "-9223372036854775808", {}, "'-9223372036854775808' is not a whole number"},
        {"price_cents", "+5", {}, "'+5' is not a whole number"},
        {"price_cents", "--5", {}, "'--5' is not a whole number"},
        {"price_cents", "1.0", {}, "'1.0' is not a whole number"},
        {"price_cents", "5 5", {}, "'5 5' is not a whole number"},
        {"price_cents", "99999999999999999999", {}, "'99999999999999999999' is not a whole number"},
        {"rating", " x ", {}, "'x' is not a whole number"},
        {"draft", "TRUE", "true", {}},
        {"draft", "False", "false", {}},
        {"draft", "yes", {}, "'yes' must be true or false"},
        {"title", "   ", {}, {}},
        {"title", "\xC2\xA0 Title \xC2\xA0", R"("Title")", {}},
        {"title", "\xE3\x80\x80T\xC3\xA9\xE3\x80\x80\xE2\x80\x83", "\"T\xC3\xA9\"", {}},
        {"title", " \xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", {}},
        {"title", "\xE2\x80\x83\t", {}, {}},
        {"title", "\x0bT\x0c\x1f", R"("T\f\u001f")", {}},
        {"description", "   ", R"("   ")", {}},
        {"bonus_description", " b ", R"(" b ")", {}},
        {"tags", "a| b|", R"(["a"," b",""])", {}},
        {"pages",
         "6;pages|12;questions",
         R"([{"number":6,"type":"pages"},{"number":12,"type":"questions"}])",
         {}},
        {"pages", "6;pages|x", {}, "'x' must be count;type"},
        {"pages", "6", {}, "'6' must be count;type"},
        {"pages", "6;a;b", {}, "'6;a;b' must be count;type"},
        {"pages", "6;pages|", {}, "'' must be count;type"},
        {"pages", "99999999999999999999;pages", R"([{"number":0,"type":"pages"}])", {}},
        {"included_files", "notes.pdf;PDF", R"([{"file_name":"notes.pdf","file_type":"PDF"}])", {}},
        {"included_files",
         "notes.pdf;PDF;2|b;DOC",
         R"([{"file_name":"notes.pdf","file_type":"PDF","page_count":2},{"file_name":"b","file_type":"DOC"}])",
         {}},
        {"included_files",
         "notes.pdf;PDF;2;x",
         {},
         "'notes.pdf;PDF;2;x' must be name;TYPE or name;TYPE;pages"},
        {"included_files", "a;PDF;x", {}, "'a;PDF;x' must be name;TYPE or name;TYPE;pages"},
        {"included_files", "a", {}, "'a' must be name;TYPE or name;TYPE;pages"},
        {"name_values",
         "source;tpt|Reviewer;A;B",
         R"([{"name":"source","value":"tpt"},{"name":"Reviewer","value":"A;B"}])",
         {}},
        {"name_values", "source;tpt|", {}, "'' must be name;value"},
        {"bundle_items",
         "source=tpt;source_id=1|source=tpt;source_id=2",
         R"([{"source":"tpt","source_id":"1"},{"source":"tpt","source_id":"2"}])",
         {}},
        {"bundle_items", "source=a;b;source_id=x", R"([{"source":"a;b","source_id":"x"}])", {}},
        {"bundle_items", "resource_id=5", {}, bundle_message},
        {"bundle_items", "source= ;source_id=1", {}, bundle_message},
        {"bundle_items", "name=x;source_id=1", {}, bundle_message},
        {"bundle_items", "source=tpt;source_id=bad id", {}, bundle_message},
        {"bundle_items", "source=tpt;source_id=1|", {}, bundle_message},
        {"store_key", " k ", R"("k")", {}},
        {"unknown_name", " t ", R"("t")", {}},
    };
    for (const CellCase& c : cases) {
        std::string escaped;
        for (const char ch : c.cell) {
            escaped += ch;
            if (ch == '"') escaped += '"';
        }
        LoadedSet loaded{new_import_set("x", false), {}};
        read_csv_table(loaded, "bundles", c.column + "\n\"" + escaped + "\"\n");
        std::vector<SetIssue> row_findings;
        for (const SetIssue& f : loaded.findings) {
            if (f.row != 0u) row_findings.push_back(f);
        }
        const std::string what = c.column + " <" + c.cell + ">";
        if (c.message) {
            EXPECT_EQ(
                row_findings,
                (std::vector<SetIssue>{new_set_issue("bundles.csv", 1, c.column, *c.message)}))
                << what << "\n"
                << describe(row_findings);
        } else {
            EXPECT_TRUE(row_findings.empty()) << what << "\n" << describe(row_findings);
        }
        const auto& rows = loaded.set.tables.at("bundles");
        ASSERT_EQ(rows.size(), 1u) << what;
        if (c.value) {
            ASSERT_TRUE(rows[0].cells.contains(c.column)) << what;
            EXPECT_EQ(rows[0].cells[c.column], json(*c.value)) << what;
        } else {
            EXPECT_FALSE(rows[0].cells.contains(c.column)) << what;
        }
    }
}


// ---- hostile shapes: small versions of files that once took quadratic time or huge memory ----

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

LoadedSet read_resources(const std::string& bytes, ReadingLimits limits = CSV_READING_LIMITS) {
    LoadedSet loaded{new_import_set("/sets/x", false), {}};
    read_csv_table(loaded, "resources", bytes, limits);
    return loaded;
}

TEST(CsvHostile, AWideHeaderStillBuildsEachRowInHeaderOrder) {
    std::vector<std::string> names{"source_id"};
    for (int i = 0; i < 3000; ++i) names.push_back("x" + std::to_string(i));
    names.push_back("title");
    names.push_back("source_id");
    std::string bytes = joined(names) + "\n" + repeated("a\n", 2000);
    // The repeated name comes after the title: its value still sits in the first place.
    bytes += repeated(",", 3001) + "T,b\n";
    const LoadedSet loaded = read_resources(bytes);
    EXPECT_EQ(loaded.findings.size(), 3000u + 1u) << describe(loaded.findings);
    const auto& rows = loaded.set.tables.at("resources");
    ASSERT_EQ(rows.size(), 2001u);
    EXPECT_EQ(util::dump_compact(rows[0].cells), R"({"source_id":"a"})");
    EXPECT_EQ(rows[1999].row, 2000u);
    EXPECT_EQ(util::dump_compact(rows[2000].cells), R"({"source_id":"b","title":"T"})");
}

TEST(CsvHostile, ShapesTheRowsCanHoldReadAsBefore) {
    const LoadedSet loaded = read_resources(RESOURCE_HEADER + "\n" + repeated(",", 3000) + "\n" +
                                            "a" + repeated(",", 19) + repeated("|", 3000) + "\n");
    EXPECT_EQ(loaded.findings,
              (std::vector<SetIssue>{new_set_issue("resources.csv", 1, "(row)",
                                                   "row has more cells than the header")}));
    const auto& rows = loaded.set.tables.at("resources");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].cells.empty());
    EXPECT_EQ(rows[1].cells["tags"], Json(std::vector<std::string>(3001, "")));
}

// Past what a file of its size may hold, reading stops with one finding at the place it stopped;
// the rows before it stay.
TEST(CsvHostile, ShapesOverTheBoundStopWithOneFinding) {
    const ReadingLimits tight{12, 0};
    const std::string good_row = "r1,,,T\n";
    struct Case {
        const char* name;
        std::string bytes;
        SetIssue last;
        std::size_t rows;  // kept
    };
    std::vector<std::string> wide;
    for (int i = 0; i < 5000; ++i) wide.push_back("c" + std::to_string(i));
    const std::vector<Case> cases = {
        {"a list of many empty pieces",
         RESOURCE_HEADER + "\n" + good_row + "r2" + repeated(",", 19) + repeated("|", 3000) + "\n",
         new_set_issue("resources.csv", 2, "tags", TOO_MANY_VALUES), 1},
        {"a header of many short names", joined(wide) + "\n" + good_row,
         new_set_issue("resources.csv", 0, "header", TOO_MANY_VALUES), 0},
    };
    for (const Case& c : cases) {
        const LoadedSet loaded = read_resources(c.bytes, tight);
        ASSERT_FALSE(loaded.findings.empty()) << c.name;
        EXPECT_EQ(loaded.findings.back(), c.last) << c.name << "\n" << describe(loaded.findings);
        EXPECT_EQ(loaded.set.tables.at("resources").size(), c.rows) << c.name;
    }

    // Many one-cell rows: the first ones are kept, in order, up to the row that did not fit.
    const LoadedSet many = read_resources(RESOURCE_HEADER + "\n" + repeated("a\n", 5000), tight);
    const auto& rows = many.set.tables.at("resources");
    ASSERT_FALSE(rows.empty());
    ASSERT_LT(rows.size(), 5000u);
    EXPECT_EQ(rows.back().row, rows.size());
    ASSERT_EQ(many.findings.size(), 1u) << describe(many.findings);
    EXPECT_EQ(many.findings[0].row, rows.size() + 1);
    EXPECT_EQ(many.findings[0].message, TOO_MANY_VALUES);

    // The same files within the usual limits read whole.
    EXPECT_EQ(read_resources(cases[0].bytes).set.tables.at("resources").size(), 2u);
    EXPECT_EQ(read_resources(RESOURCE_HEADER + "\n" + repeated("a\n", 5000)).set.tables.at("resources").size(),
              5000u);
}

}  // namespace
}  // namespace vd::format
