#include "vd-core/format/json_reader.hpp"

#include "vd-core/util/json.hpp"
#include "vd-core/util/text.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vd::format {
namespace {

using test::TempFolder;
using test::describe;

Json json(std::string_view text) {
    auto parsed = util::parse_json(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : Json();
}

LoadedSet read(std::string_view bytes, std::string_view name = "import.json") {
    return read_json_set(new_import_set("/sets/x", true), name, bytes);
}

const std::optional<std::uint64_t> NO_ROW;

TEST(JsonSet, TopLevelFindings) {
    const std::string required =
        "required (it may be an empty list when the file only builds bundles)";
    struct Case {
        const char* document;
        std::vector<SetIssue> findings;
    };
    const std::vector<Case> cases = {
        {R"({"format_version": 1, "resources": []})", {}},
        {R"({"format_version": 1.0, "resources": []})", {}},
        {R"({"resources": []})",
         {new_set_issue("import.json", NO_ROW, "format_version", "must be 1")}},
        {R"({"format_version": "1", "resources": []})",
         {new_set_issue("import.json", NO_ROW, "format_version", "must be 1")}},
        {R"({"format_version": 2, "resources": []})",
         {new_set_issue("import.json", NO_ROW, "format_version", "must be 1")}},
        {R"({"format_version": 1, "stores": []})",
         {new_set_issue("import.json", NO_ROW, "resources", required)}},
        {R"({"format_version": 1, "resources": [], "reviews": {}})",
         {new_set_issue("import.json", NO_ROW, "reviews", "must be a list")}},
        {R"({"format_version": 1, "resources": [], "reviews": null, "q-and-a": null})", {}},
        {R"({"zeta": null, "format_version": 1, "resources": "x", "alpha": 1})",
         {new_set_issue("import.json", NO_ROW, "zeta", "unknown field"),
          new_set_issue("import.json", NO_ROW, "alpha", "unknown field"),
          new_set_issue("import.json", NO_ROW, "resources", "must be a list")}},
        {"[1]", {new_set_issue("import.json", NO_ROW, "file", "the file must be a JSON object")}},
        {"\"text\"",
         {new_set_issue("import.json", NO_ROW, "file", "the file must be a JSON object")}},
        {"\xEF\xBB\xBF{\"format_version\": 1, \"resources\": []}", {}},
    };
    for (const Case& c : cases) {
        const LoadedSet loaded = read(c.document);
        EXPECT_EQ(loaded.findings, c.findings) << c.document << "\n" << describe(loaded.findings);
    }
}

TEST(JsonSet, LabelsAreReplacedEvenWhenTheDocumentCannotBeRead) {
    for (const char* document : {"{", R"({"format_version": 1, "resources": []})"}) {
        const LoadedSet loaded = read(document, "set.json");
        EXPECT_EQ(loaded.set.file_labels,
                  (std::map<std::string, std::string>{{"stores", "set.json stores"},
                                                      {"resources", "set.json resources"},
                                                      {"reviews", "set.json reviews"},
                                                      {"bundles", "set.json bundles"},
                                                      {"q-and-a", "set.json q-and-a"}}));
        EXPECT_TRUE(loaded.set.json_origin);
    }
}

TEST(JsonSet, ParseFailuresNameThePlaceAndAreValidText) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    const std::vector<std::string> documents = {
        "{\"format_version\": 1,\n \"resources\": [}",
        "{\"resources\": [{\"title\": \"x\xff\"}]}",
        "{\"t\xC3\x28\": 1}",
        deep,
        "{\"resources\": []} trailing",
        "\xEF\xBB\xBF\xEF\xBB\xBF{\"format_version\": 1, \"resources\": []}",
        "",
    };
    for (const std::string& document : documents) {
        const LoadedSet loaded = read(document);
        ASSERT_EQ(loaded.findings.size(), 1u) << describe(loaded.findings);
        const SetIssue& f = loaded.findings[0];
        EXPECT_EQ(f.file, "import.json");
        EXPECT_EQ(f.row, NO_ROW);
        EXPECT_EQ(f.column, "file");
        EXPECT_TRUE(f.message.starts_with("not valid UTF-8 JSON: ")) << f.message;
        EXPECT_TRUE(util::is_valid_utf8(f.message)) << f.message;
        EXPECT_NE(f.message.find("line"), std::string::npos) << f.message;
        EXPECT_NO_THROW((void)Json(f.message).dump());
        for (const auto& [table, rows] : loaded.set.tables) EXPECT_TRUE(rows.empty()) << table;
    }
}

TEST(JsonSet, EntriesKeepTheirPositions) {
    const LoadedSet loaded = read(R"({"format_version": 1, "resources": [
        {"source_id": "a"}, {"source_id": "b", "price_cents": 1.5}, "third", {"source_id": "d"}]})");
    EXPECT_EQ(
        loaded.findings,
        (std::vector<SetIssue>{
            new_set_issue("import.json resources", 2, "price_cents", "'1.5' is not a whole number"),
            new_set_issue("import.json resources", 3, "(row)", "each entry must be an object"),
        }))
        << describe(loaded.findings);
    const auto& rows = loaded.set.tables.at("resources");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].row, 1u);
    EXPECT_EQ(rows[1].row, 2u);
    EXPECT_EQ(rows[1].cells, json(R"({"source_id": "b"})"));
    EXPECT_EQ(rows[2].row, 4u);
    EXPECT_EQ(rows[2].table, "resources");
}

struct MemberCase {
    const char* table;
    const char* entry;
    const char* cells;  // what the row keeps, in member order
    std::vector<std::pair<std::string, std::string>> findings;  // column, message (row 1)
};

TEST(JsonSet, MemberChecksByKind) {
    const std::string pages = R"(must be a list of {"number": count, "type": ...})";
    const std::string name_values = R"(must be a list of {"name": ..., "value": ...})";
    const std::string included = R"(must be a list of {"file_name", "file_type"[, "page_count"]})";
    const std::string items = R"(each item must be {"source": ..., "source_id": ...})";
    const std::string reply = R"(must be {"body": ...[, "replied_on": ...]})";
    const std::vector<MemberCase> cases = {
        {"resources",
         R"({"title": 5, "source_id": "a"})",
         R"({"source_id": "a"})",
         {{"title", "must be a string"}}},
        {"resources",
         R"({"price_cents": 12.0})",
         "{}",
         {{"price_cents", "'12.0' is not a whole number"}}},
        {"resources",
         R"({"price_cents": 1e2})",
         "{}",
         {{"price_cents", "'100.0' is not a whole number"}}},
        {"resources",
         R"({"price_cents": "12"})",
         "{}",
         {{"price_cents", "'12' is not a whole number"}}},
        {"resources",
         R"({"price_cents": [1]})",
         "{}",
         {{"price_cents", "'[1]' is not a whole number"}}},
        {"resources",
         R"({"price_cents": -3, "sale_price_cents": 18446744073709551615})",
         R"({"price_cents": -3, "sale_price_cents": 18446744073709551615})",
         {}},
        {"resources", R"({"draft": "true"})", "{}", {{"draft", "'true' must be true or false"}}},
        {"resources", R"({"draft": 0})", "{}", {{"draft", "'0' must be true or false"}}},
        {"resources",
         R"({"on_sale": false, "draft": true})",
         R"({"on_sale": false, "draft": true})",
         {}},
        {"resources",
         R"({"draft": null, "tags": [], "title": "", "source_id": "a"})",
         R"({"source_id": "a"})",
         {}},
        {"resources",
         R"({"tags": ["a", ""], "keywords": ["a", 1], "topics": {}})",
         R"({"tags": ["a", ""]})",
         {{"keywords", "must be a list of strings"}, {"topics", "must be a list of strings"}}},
        {"stores",
         R"({"categories": ["a"], "logo_path": "images/l.png"})",
         R"({"categories": ["a"], "logo_path": "images/l.png"})",
         {}},
        {"resources",
         R"({"categories": ["a"], "logo_path": "images/l.png"})",
         "{}",
         {{"categories", "unknown field"}, {"logo_path", "unknown field"}}},
        {"reviews",
         R"({"verified_signature": null, "rating": 4})",
         R"({"rating": 4})",
         {{"verified_signature", "unknown field"}}},
        {"resources", R"({"reply": {"body": "x"}})", "{}", {{"reply", "unknown field"}}},
        {"resources",
         R"({"pages": [{"number": 6, "type": "pages"}]})",
         R"({"pages": [{"number": 6, "type": "pages"}]})",
         {}},
        {"resources",
         R"({"pages": [{"number": 6, "type": "pages", "x": 1}]})",
         "{}",
         {{"pages", pages}}},
        {"resources", R"({"pages": [{"number": 6.5, "type": "pages"}]})", "{}", {{"pages", pages}}},
        {"resources", R"({"pages": [{"number": 6, "kind": "pages"}]})", "{}", {{"pages", pages}}},
        {"resources",
         R"({"name_values": [{"name": "source", "value": "tpt"}]})",
         R"({"name_values": [{"name": "source", "value": "tpt"}]})",
         {}},
        {"resources",
         R"({"name_values": [{"name": "source"}]})",
         "{}",
         {{"name_values", name_values}}},
        {"resources",
         R"({"name_values": [{"name": "a", "value": 1}]})",
         "{}",
         {{"name_values", name_values}}},
        {"resources",
         R"({"included_files": [{"file_name": "a.pdf", "file_type": "PDF"}]})",
         R"({"included_files": [{"file_name": "a.pdf", "file_type": "PDF"}]})",
         {}},
        {"resources",
         R"({"included_files": [{"file_type": "PDF", "file_name": "a", "page_count": 3}]})",
         R"({"included_files": [{"file_type": "PDF", "file_name": "a", "page_count": 3}]})",
         {}},
        {"resources",
         R"({"included_files": [{"file_name": "a.pdf", "file_type": "PDF", "page_count": null}]})",
         "{}",
         {{"included_files", included}}},
        {"resources",
         R"({"included_files": [{"file_name": "a.pdf"}]})",
         "{}",
         {{"included_files", included}}},
        {"resources",
         R"({"included_files": [{"file_name": "a", "file_type": "P", "size": 1}]})",
         "{}",
         {{"included_files", included}}},
        {"bundles",
         R"({"bundle_items": [{"source": "tpt", "source_id": "ws-1"}]})",
         R"({"bundle_items": [{"source": "tpt", "source_id": "ws-1"}]})",
         {}},
        {"bundles",
         R"({"bundle_items": [{"source": " ", "source_id": "ws-1"}]})",
         "{}",
         {{"bundle_items", items}}},
        {"bundles",
         R"({"bundle_items": [{"source": "tpt", "source_id": "bad id"}]})",
         "{}",
         {{"bundle_items", items}}},
        {"bundles",
         R"({"bundle_items": [{"source": "tpt", "source_id": "1", "name": "x"}]})",
         "{}",
         {{"bundle_items", items}}},
        {"bundles",
         R"({"bundle_items": "source=tpt;source_id=1"})",
         "{}",
         {{"bundle_items", items}}},
        {"reviews",
         R"({"reply": {"body": "Thanks", "replied_on": ""}})",
         R"({"reply": {"body": "Thanks"}})",
         {}},
        {"reviews",
         R"({"reply": {"replied_on": "2024-01-01", "body": null}})",
         R"({"reply": {"replied_on": "2024-01-01"}})",
         {}},
        {"reviews", R"({"reply": {}})", "{}", {{"reply", reply}}},
        {"reviews", R"({"reply": {"body": 5}})", "{}", {{"reply", reply}}},
        {"reviews", R"({"reply": {"body": "x", "by": "me"}})", "{}", {{"reply", reply}}},
        {"reviews", R"({"reply": "Thanks"})", "{}", {{"reply", reply}}},
        {"q-and-a",
         R"({"question": "q", "response": ["r"]})",
         R"({"question": "q"})",
         {{"response", "must be a string"}}},
    };
    for (const MemberCase& c : cases) {
        const std::string document = std::string(R"({"format_version": 1, "resources": [], ")") +
                                     c.table + "\": [" + c.entry + "]}";
        const LoadedSet loaded = read(document);
        std::vector<SetIssue> expected;
        for (const auto& [column, message] : c.findings) {
            expected.push_back(
                new_set_issue(std::string("import.json ") + c.table, 1, column, message));
        }
        EXPECT_EQ(loaded.findings, expected) << c.entry << "\n" << describe(loaded.findings);
        const auto& rows = loaded.set.tables.at(c.table);
        ASSERT_EQ(rows.size(), 1u) << c.entry;
        EXPECT_EQ(rows[0].cells, json(c.cells)) << c.entry;  // ordered: member order counts
        EXPECT_EQ(rows[0].table, c.table);
    }
}

TEST(JsonSet, ScalarText) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"null", "None"},
        {"true", "True"},
        {"false", "False"},
        {R"("a \"b\"")", "a \"b\""},
        {"12.5", "12.5"},
        {"12.0", "12.0"},
        {"-4", "-4"},
        {"[1, 2]", "[1,2]"},
        {R"({"a": [true]})", R"({"a":[true]})"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(json_scalar_to_text(json(value)), text) << value;
}

TEST(JsonSet, BasicFixture) {
    std::ifstream in(std::filesystem::path(VD_FIXTURES_DIR) / "sets" / "json-basic" / "import.json",
                     std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const LoadedSet loaded = read(bytes.str());
    EXPECT_TRUE(loaded.findings.empty()) << describe(loaded.findings);
    EXPECT_EQ(loaded.set.tables.at("stores").size(), 1u);
    EXPECT_EQ(loaded.set.tables.at("resources").size(), 2u);
    EXPECT_EQ(loaded.set.tables.at("bundles").size(), 1u);
    EXPECT_EQ(loaded.set.tables.at("q-and-a").size(), 1u);
    const auto& first = loaded.set.tables.at("resources")[0];
    EXPECT_FALSE(first.cells.contains("tags"));
    EXPECT_FALSE(first.cells.contains("draft"));
    EXPECT_EQ(first.cells["price_cents"], 350);
    const auto& review = loaded.set.tables.at("reviews").at(0);
    EXPECT_EQ(review.cells["reply"], json(R"({"body": "Thanks"})"));
}

// ---- hostile shapes: small versions of documents that once took quadratic time or huge memory ----

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

std::string many_members(std::size_t count) {
    std::string members;
    for (std::size_t i = 0; i < count; ++i) members += "\"m" + std::to_string(i) + "\":1,";
    return members;
}

TEST(JsonHostile, ShapesTheRowsCanHoldReadAsBefore) {
    const LoadedSet loaded = read(R"({"format_version":1,"resources":[{)" + many_members(3000) +
                                  R"("title":"T","tags":[)" + repeated(R"("",)", 2999) + R"(""]}]})");
    ASSERT_EQ(loaded.findings.size(), 3000u);
    EXPECT_EQ(loaded.findings[2999], new_set_issue("import.json resources", 1, "m2999", "unknown field"));
    const auto& rows = loaded.set.tables.at("resources");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].cells["title"], "T");
    EXPECT_EQ(rows[0].cells["tags"], Json(std::vector<std::string>(3000, "")));
}

// Past what a document of its size may hold, reading stops with one finding.
TEST(JsonHostile, ShapesOverTheBoundStopWithOneFinding) {
    const ReadingLimits tight{4, 0};
    const LoadedSet texts = read_json_set(
        new_import_set("/sets/x", true), "import.json",
        R"({"format_version":1,"resources":[{"tags":[)" + repeated(R"("",)", 2999) + R"(""]}]})", tight);
    EXPECT_EQ(texts.findings, (std::vector<SetIssue>{new_set_issue("import.json", NO_ROW, "file", TOO_MANY_VALUES)}));
    EXPECT_TRUE(texts.set.tables.at("resources").empty());

    const LoadedSet members =
        read_json_set(new_import_set("/sets/x", true), "import.json",
                      R"({"format_version":1,"resources":[{"title":"T"},{)" + many_members(3000) + R"("title":"U"}]})",
                      tight);
    ASSERT_GT(members.findings.size(), 1u);
    ASSERT_LT(members.findings.size(), 3000u);
    const SetIssue& last = members.findings.back();
    EXPECT_EQ(last.file, "import.json resources");
    EXPECT_EQ(last.row, 2u);
    EXPECT_EQ(last.column, "m" + std::to_string(members.findings.size() - 1));
    EXPECT_EQ(last.message, TOO_MANY_VALUES);
    ASSERT_EQ(members.set.tables.at("resources").size(), 1u);
}

}  // namespace
}  // namespace vd::format
