/*
 * Checks the built-in import schema from three sides: what it accepts and where it places faults,
 * how pointers and messages become findings, and whether its vocabularies agree with the format
 * tables. The document tests load one minimal valid document, change it in memory and compare the
 * findings, mostly as pairs of row and column. The table tests read the schema text itself as
 * JSON, so a change to a vocabulary or column list in just one of the two places fails here.
 */
#include "vd-core/format/import_schema.hpp"

#include "vd-core/format/tables.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/text.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vd::format {
namespace {

using Place = std::pair<std::optional<std::uint64_t>, std::string>;
using test::describe;

// Reads the minimal document from the fixtures folder. If it does not parse, the failure is
// recorded and a default Json is returned, since the ASSERT macros can't be used in a function
// that returns a value.
Json load_valid_min() {
    std::ifstream in(std::string(VD_FIXTURES_DIR) + "/schema/valid-min.json", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto json = util::parse_json(buffer.str());
    EXPECT_TRUE(json.has_value());
    return json ? *json : Json();
}

// Drains the error sequence into a vector, keeping the order in which validation reported the
// errors.
std::vector<SetIssue> issues_of(const Json& document) {
    auto errors = validate_against_import_schema(document);
    std::vector<SetIssue> out;
    while (auto issue = next_schema_issue(errors, "import.json")) out.push_back(std::move(*issue));
    return out;
}

// Reduces the findings to row and column, so that tests don't depend on the wording of messages.
std::vector<Place> places_of(const Json& document) {
    std::vector<Place> out;
    for (const auto& issue : issues_of(document)) out.emplace_back(issue.row, issue.column);
    return out;
}

TEST(ImportSchema, CompilesAndAcceptsTheMinimalSet) {
    const auto& schema = compile_import_schema();
    // The same address on both calls shows that the compiled schema is shared and not built again.
    EXPECT_EQ(&schema, &compile_import_schema());
    const auto issues = issues_of(load_valid_min());
    EXPECT_TRUE(issues.empty()) << describe(issues);
}

// Each case applies one mutation to a fresh copy of the valid document and lists the exact places
// expected. An empty list means the changed document must still be valid.
TEST(ImportSchema, MutationsGiveTheirPlaces) {
    // 40 letters of two bytes each make 80 bytes. The case that uses this name expects no finding.
    const std::string greek40 = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "\xCE\xB1";  // α
        return s;
    }();
    // These helpers return references, so that a mutation changes the document itself and not a
    // copy.
    const auto res = [](Json& d) -> Json& { return d["resources"][0]; };
    const auto bun = [](Json& d) -> Json& { return d["bundles"][0]; };
    const auto rev = [](Json& d) -> Json& { return d["reviews"][0]; };
    // Sets a record up for draft false but leaves file_path alone, so each case decides whether
    // that key is there.
    const auto publishable = [](Json& r) {
        r["draft"] = false;
        r["grades"] = Json::array({"K"});
        r["resource_type"] = "Worksheets";
    };
    struct Case {
        const char* name;
        std::function<void(Json&)> mutate;
        std::vector<Place> expected;
    };
    const std::vector<Case> cases = {
        {"format_version 2", [](Json& d) { d["format_version"] = 2; }, {{std::nullopt, "format_version"}}},
        {"no format_version", [](Json& d) { d.erase("format_version"); }, {{std::nullopt, "(document)"}}},
        {"unknown top-level key", [](Json& d) { d["extra"] = 1; }, {{std::nullopt, "extra"}}},
        {"unknown key in a resource", [&](Json& d) { res(d)["colour"] = "red"; }, {{1, "colour"}}},
        {"unknown key in a store", [](Json& d) { d["stores"][0]["logo"] = "x.png"; }, {{1, "logo"}}},
        {"unknown key in a question", [](Json& d) { d["q-and-a"][0]["asker"] = "x"; }, {{1, "asker"}}},
        {"not an object", [](Json& d) { d = Json::array(); }, {{std::nullopt, "(document)"}}},
        {"empty resources alone", [](Json& d) {
             // With no stores and no bundles, an empty resources list is a fault. Its pointer has
             // one segment, so the place has a column but no row.
             d.erase("stores");
             d.erase("bundles");
             d["resources"] = Json::array();
         }, {{std::nullopt, "resources"}}},
        {"empty resources with one store", [](Json& d) {
             // One remaining store is enough to make the empty resources list acceptable; the next
             // case shows the same for a bundle.
             d.erase("bundles");
             d["resources"] = Json::array();
         }, {}},
        {"empty resources with one bundle", [](Json& d) {
             d.erase("stores");
             d["resources"] = Json::array();
         }, {}},
        {"empty resources, empty lists", [](Json& d) {
             // An empty list and a null count the same as a missing key here: neither makes up for
             // the empty resources.
             d["stores"] = Json::array();
             d["bundles"] = nullptr;
             d["resources"] = Json::array();
         }, {{std::nullopt, "resources"}}},
        {"bundle with one item", [&](Json& d) { bun(d)["bundle_items"].erase(1); }, {{1, "bundle_items"}}},
        {"bundle with an item twice", [&](Json& d) {
             bun(d)["bundle_items"][1] = Json{{"source_id", "item-001"}, {"source", "shop"}};
         }, {{1, "bundle_items"}}},
        {"bundle item with another key", [&](Json& d) { bun(d)["bundle_items"][0]["note"] = "x"; },
         {{1, "bundle_items"}}},
        {"no source entry", [&](Json& d) { res(d)["name_values"][0]["name"] = "origin"; }, {{1, "name_values"}}},
        {"65-character source", [&](Json& d) { res(d)["name_values"][0]["value"] = std::string(65, 's'); },
         {{1, "name_values"}}},
        {"40 Greek letters in a name", [&](Json& d) {
             res(d)["name_values"].push_back(Json{{"name", greek40}, {"value", "x"}});
         }, {}},
        {"resource draft false without file_path", [&](Json& d) { publishable(res(d)); }, {{1, "0"}}},
        {"resource draft false with file_path", [&](Json& d) {
             publishable(res(d));
             res(d)["file_path"] = "files/count.pdf";
         }, {}},
        {"resource draft false without grades", [&](Json& d) {
             // The key is present but empty, so the finding names "grades" itself and not the
             // whole record.
             publishable(res(d));
             res(d)["file_path"] = "files/count.pdf";
             res(d)["grades"] = Json::array();
         }, {{1, "grades"}}},
        {"bundle draft false without file_path", [&](Json& d) { publishable(bun(d)); }, {}},
        {"on_sale with a null sale price", [&](Json& d) {
             // The key only has to be present: null passes here, while the next case leaves the
             // key out and is reported.
             res(d)["on_sale"] = true;
             res(d)["sale_price_cents"] = nullptr;
         }, {}},
        {"on_sale without a sale price", [&](Json& d) { res(d)["on_sale"] = true; }, {{1, "0"}}},
        {"publish_at without draft", [&](Json& d) {
             // A missing key has no place of its own, so the error points at the record.
             // "/resources/0" becomes row 1 with the index text "0" as the column.
             res(d)["publish_at"] = "2030-01-01T09:00:00-07:00";
             res(d)["publish_zone"] = "America/Denver";
         }, {{1, "0"}}},
        {"publish_at with draft true", [&](Json& d) {
             res(d)["publish_at"] = "2030-01-01T09:00:00-07:00";
             res(d)["publish_zone"] = "America/Denver";
             res(d)["draft"] = true;
         }, {}},
        {"publish_zone empty", [&](Json& d) {
             // The one empty value breaks two rules of the schema, and both errors are kept, so
             // the same place is expected twice.
             res(d)["publish_at"] = "2030-01-01T09:00:00-07:00";
             res(d)["publish_zone"] = "";
             res(d)["draft"] = true;
         }, {{1, "publish_zone"}, {1, "publish_zone"}}},
        {"publish_at null", [&](Json& d) { res(d)["publish_at"] = nullptr; }, {}},
        {"grades null", [&](Json& d) { res(d)["grades"] = nullptr; }, {{1, "grades"}}},
        {"store categories null", [](Json& d) { d["stores"][0]["categories"] = nullptr; }, {}},
        {"store categories repeated", [](Json& d) { d["stores"][0]["categories"] = {"Math", "Math"}; },
         {{1, "categories"}}},
        {"cover in capitals", [&](Json& d) { res(d)["cover_path"] = "images/cover.PNG"; }, {{1, "cover_path"}}},
        {"cover outside the set", [&](Json& d) { res(d)["cover_path"] = "../cover.png"; }, {{1, "cover_path"}}},
        {"snippet null", [&](Json& d) { res(d)["snippet"] = nullptr; }, {}},
        {"snippet with markup", [&](Json& d) { res(d)["snippet"] = "a <b>bold</b> claim"; }, {{1, "snippet"}}},
        {"snippet with a lone angle", [&](Json& d) { res(d)["snippet"] = "3 < 4"; }, {}},
        {"known topic", [&](Json& d) { res(d)["topics"] = {"Math > Fractions", "Holidays & Seasonal > Monthly Themes"}; }, {}},
        {"unknown topic", [&](Json& d) { res(d)["topics"] = {"Math > Fractions", "Math > Knitting"}; },
         {{1, "topics"}}},
        {"unknown subject", [&](Json& d) { res(d)["subject"] = "Unknown"; }, {{1, "subject"}}},
        {"price as a float", [&](Json& d) { res(d)["price_cents"] = 4.5; }, {{1, "price_cents"}}},
        {"design view link", [&](Json& d) {
             // The accepted links are this "view" form and the next case, whose query carries the
             // share marker after another parameter.
             res(d)["canva_template_url"] = "https://www.canva.com/design/DAF1x2/AbC_d/view?utm_content=x";
         }, {}},
        {"design share link", [&](Json& d) {
             res(d)["canva_template_url"] = "https://canva.com/design/DAF1x2/anything?a=1&utm_source=publishsharelink";
         }, {}},
        {"design edit link", [&](Json& d) {
             // The word "preview" in the query does not make up for the "edit" path.
             res(d)["canva_template_url"] = "https://www.canva.com/design/DAF1x2/edit?mode=preview";
         }, {{1, "canva_template_url"}}},
        {"design link with a user part", [&](Json& d) {
             // Text before "@" is user information, so the real host is the one after it, although
             // the link starts with the expected name.
             res(d)["canva_template_url"] = "https://www.canva.com:@evil.example/preview";
         }, {{1, "canva_template_url"}}},
        {"design link elsewhere", [&](Json& d) {
             // The host merely begins with the expected name and continues into another domain.
             res(d)["canva_template_url"] = "https://canva.com.example.net/design/DAF1x2/view";
         }, {{1, "canva_template_url"}}},
        {"review rating 4.5", [&](Json& d) { rev(d)["rating"] = 4.5; }, {{1, "rating"}}},
        {"reviewer with @", [&](Json& d) { rev(d)["reviewer"] = "ann@example.com"; }, {{1, "reviewer"}}},
        {"reviewer with a leading space", [&](Json& d) { rev(d)["reviewer"] = " Ann B."; }, {{1, "reviewer"}}},
        {"reply with another key", [&](Json& d) { rev(d)["reply"] = Json{{"body", "Thanks"}, {"by", "me"}}; },
         {{1, "reply"}}},
        {"reply with a date", [&](Json& d) { rev(d)["reply"] = Json{{"body", "Thanks"}, {"replied_on", "2024-02-30"}}; },
         {}},
        {"reviewed_on without a zone", [&](Json& d) { rev(d)["reviewed_on"] = "2024-02-03T10:00:00"; },
         {{1, "reviewed_on"}}},
        {"verified_signature null", [&](Json& d) { rev(d)["verified_signature"] = nullptr; },
         {{1, "verified_signature"}}},
        {"two faults in the third review", [](Json& d) {
             // Two copies of the first review are appended, so that index 2 exists and the row
             // comes out as 3.
             d["reviews"].push_back(d["reviews"][0]);
             d["reviews"].push_back(d["reviews"][0]);
             // The empty body is reported at its own column, and the missing rating at the record,
             // as column "2". The record's error is expected first.
             d["reviews"][2]["body"] = "";
             d["reviews"][2].erase("rating");
         }, {{3, "2"}, {3, "body"}}},
        {"1 MB tagline", [](Json& d) { d["stores"][0]["tagline"] = std::string(1 << 20, 't'); }, {{1, "tagline"}}},
    };
    const Json base = load_valid_min();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy keeps one case's changes from reaching the next.
        Json document = base;
        c.mutate(document);
        const auto issues = issues_of(document);
        std::vector<Place> places;
        for (const auto& issue : issues) {
            places.emplace_back(issue.row, issue.column);
            EXPECT_EQ(issue.file, "import.json");
            EXPECT_FALSE(issue.message.empty());
            // Checked in every case, so the message limit also holds for the tagline of 1,048,576
            // characters.
            EXPECT_LE(util::char_length(issue.message), SCHEMA_MESSAGE_CHARS);
            EXPECT_TRUE(util::is_valid_utf8(issue.message));
        }
        // Compares order and repeats as well as the places, so an extra, missing or reordered
        // finding fails.
        EXPECT_EQ(places, c.expected) << describe(issues);
    }
}

// Comparing each pair among 100,000 keywords would take about 5 billion comparisons, so a
// uniqueness check that works that way would show up here as a very slow test.
TEST(ImportSchema, ChecksManyUniqueKeywords) {
    Json document = load_valid_min();
    Json keywords = Json::array();
    for (int i = 0; i < 100000; ++i) keywords.push_back("word" + std::to_string(i));
    document["resources"][0]["keywords"] = keywords;
    EXPECT_TRUE(issues_of(document).empty());
    // Repeats the last generated word, so the duplicate sits at the very end of the list.
    document["resources"][0]["keywords"].push_back("word99999");
    EXPECT_EQ(places_of(document), (std::vector<Place>{{1, "keywords"}}));
}

// Validates one shared document from eight threads and expects equal findings. The two changes, a
// cover with another extension and an unknown top-level key, give two findings to compare.
TEST(ImportSchema, ThreadsAtFirstUseAgree) {
    Json document = load_valid_min();
    document["resources"][0]["cover_path"] = "cover.gif";
    document["extra"] = true;
    constexpr int THREADS = 8;
    // Sized before the threads start: each thread writes its own slot and the vector never
    // reallocates, so no lock is needed.
    std::vector<std::vector<SetIssue>> results(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        // i is captured by value because the loop goes on changing it while the thread runs; the
        // document is shared and only read.
        threads.emplace_back([&, i] { results[i] = issues_of(document); });
    }
    // All threads must be joined before the results are read, and before their thread objects are
    // destroyed.
    for (auto& t : threads) t.join();
    ASSERT_EQ(results[0].size(), 2u);
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

// Calls schema_issue with handmade errors, so odd pointers can be tried without a document that
// would produce them.
TEST(ImportSchema, PointersBecomeRowsAndColumns) {
    struct Case {
        const char* pointer;
        std::optional<std::uint64_t> row;
        const char* column;
    };
    // Rows are the index plus one, and leading zeros are allowed: "007" gives 8. Index
    // 18446744073709551614 gives the largest u64 as its row; one higher leaves no room for the
    // plus one, so the row is empty while the column is still reported.
    const Case cases[] = {
        {"/resources/0/subject", 1, "subject"},
        {"", std::nullopt, "(document)"},
        {"/resources/3", 4, "3"},
        {"/reviews/2/reply/body", 3, "reply"},
        {"/format_version", std::nullopt, "format_version"},
        {"/resources/+0/title", 1, "title"},
        {"/resources/+/title", std::nullopt, "title"},
        {"/resources/-1/title", std::nullopt, "title"},
        {"/resources/007/title", 8, "title"},
        {"/resources/18446744073709551614/x", 18446744073709551615ull, "x"},
        {"/resources/18446744073709551615/x", std::nullopt, "x"},
        {"/resources/99999999999999999999/x", std::nullopt, "x"},
        {"/resources/1/~01", 2, "~1"},
        {"/resources/1/a~1b~0c", 2, "a/b~c"},
        {"/resources/", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        const SetIssue issue = schema_issue(SchemaError{c.pointer, "m"}, "f.json");
        EXPECT_EQ(issue.row, c.row);
        EXPECT_EQ(issue.column, c.column);
        EXPECT_EQ(issue.file, "f.json");
    }
}

TEST(ImportSchema, NextPointerSegmentUnescapesInOrder) {
    // In "~~11" the first "~" has no 0 or 1 after it and stays, then "~1" becomes "/" and the last
    // "1" follows, giving "~/1". The double slash yields an empty segment.
    std::string_view rest = "/a~01/~1~0//x/~~11/~10/~~0/~2~";
    std::vector<std::string> segments;
    while (auto s = next_pointer_segment(rest)) segments.push_back(*s);
    EXPECT_EQ(segments, (std::vector<std::string>{"a~1", "/~", "", "x", "~/1", "/0", "~~", "~2~"}));
    // An empty pointer has no segment at all, which differs from one empty segment.
    std::string_view empty;
    EXPECT_FALSE(next_pointer_segment(empty).has_value());
}

TEST(ImportSchema, MessagesAreCutToThreeHundredCharacters) {
    std::string message;
    // 301 characters of two bytes each, one over the limit. Cutting by bytes would keep only half
    // as many characters or could split one.
    for (int i = 0; i < 301; ++i) message += "\xC3\xA9";  // é
    const SetIssue issue = schema_issue(SchemaError{"/resources/0/title", message}, "f");
    EXPECT_EQ(util::char_length(issue.message), 300u);
    EXPECT_TRUE(util::is_valid_utf8(issue.message));
    // A message of exactly 300 characters is kept whole.
    EXPECT_EQ(schema_issue(SchemaError{"", std::string(300, 'x')}, "f").message.size(), 300u);

    // A long value quoted inside a real message stays whole characters.
    Json document = load_valid_min();
    std::string title;
    // The title is 400 characters and 1,200 bytes long; it must cause a single finding.
    for (int i = 0; i < 400; ++i) title += "\xE2\x82\xAC";  // €
    document["resources"][0]["title"] = title;
    const auto issues = issues_of(document);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_TRUE(util::is_valid_utf8(issues[0].message));
    EXPECT_LE(util::char_length(issues[0].message), 300u);
}

// ---------------------------------------------------------------- agreement with the tables

const Json& schema_json() {
    // Parsed once and kept for the whole run, so references and string views into it stay valid
    // between calls.
    static const Json json = *util::parse_json(import_schema_text());
    return json;
}

// Lists the keys in iteration order. The expected lists are not alphabetical, so the comparisons
// rely on Json keeping the order of the text.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

template <std::size_t N>
std::vector<std::string> strings(const std::array<std::string_view, N>& values) {
    // The iterator pair builds a string from each view, a conversion that is explicit and would
    // not happen by itself.
    return {values.begin(), values.end()};
}

// The enum's texts; a trailing null (for a field that may be null) is dropped.
std::vector<std::string> enum_texts(const Json& field) {
    std::vector<std::string> out;
    // A list field keeps its vocabulary under "items", a single-value field directly under "enum".
    const Json& values = field.contains("items") ? field["items"]["enum"] : field["enum"];
    for (const auto& v : values) {
        // Comparing addresses limits the exception to the last element. A null anywhere else goes
        // on to get, which fails because it is not a string.
        if (v.is_null() && &v == &values.back()) continue;
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Compares names and their order with the tables, so a reordered list fails just as a missing
// entry does.
TEST(ImportSchemaTables, VocabulariesAndColumnsMatchTheFormat) {
    const Json& s = schema_json();
    const Json& defs = s["$defs"];
    EXPECT_EQ(keys_of(defs), (std::vector<std::string>{"resource", "review", "qanda", "store", "bundle"}));
    EXPECT_EQ(keys_of(s["properties"]),
              (std::vector<std::string>{"format_version", "stores", "resources", "bundles", "reviews", "q-and-a"}));

    for (const char* record : {"resource", "bundle"}) {
        SCOPED_TRACE(record);
        const Json& p = defs[record]["properties"];
        EXPECT_EQ(enum_texts(p["subject"]), strings(SUBJECT_NAMES));
        EXPECT_EQ(enum_texts(p["subjects"]), strings(SUBJECT_NAMES));
        EXPECT_EQ(enum_texts(p["grades"]), strings(GRADE_CODES));
        EXPECT_EQ(enum_texts(p["resource_type"]), strings(RESOURCE_TYPES));
        EXPECT_TRUE(p["resource_type"]["enum"].back().is_null());

        const auto topics = enum_texts(p["topics"]);
        // Asserted first, so the grouping loop below works on a list of the expected length.
        ASSERT_EQ(topics.size(), 529u);
        // grouped by subject in SUBJECT_NAMES order, every subject with topics
        std::size_t subject = 0;
        std::vector<std::size_t> per_subject(SUBJECT_NAMES.size(), 0);
        for (const auto& topic : topics) {
            // The subject index only moves forward. A topic of an earlier subject that comes after
            // a later one finds no match, runs the index to the end and fails the assertion below.
            while (subject < SUBJECT_NAMES.size() &&
                   topic.rfind(std::string(SUBJECT_NAMES[subject]) + " > ", 0) != 0) {
                ++subject;
            }
            ASSERT_LT(subject, SUBJECT_NAMES.size()) << topic << " is out of subject order";
            // The separator " > " is three characters, so this requires some text after it.
            EXPECT_GT(topic.size(), SUBJECT_NAMES[subject].size() + 3) << topic;
            ++per_subject[subject];
        }
        for (std::size_t i = 0; i < per_subject.size(); ++i) {
            // The loop above passes over a subject without topics silently; its count of zero is
            // caught here.
            EXPECT_GT(per_subject[i], 0u) << SUBJECT_NAMES[i];
        }
        EXPECT_EQ(per_subject[0], 45u);
    }
    EXPECT_EQ(enum_texts(defs["review"]["properties"]["grades_used"]), strings(GRADE_CODES));

    EXPECT_EQ(keys_of(defs["resource"]["properties"]), format_v1_columns("resources"));
    EXPECT_EQ(keys_of(defs["bundle"]["properties"]), format_v1_columns("bundles"));
    EXPECT_EQ(keys_of(defs["qanda"]["properties"]), format_v1_columns("q-and-a"));
    auto store = format_v1_columns("stores");
    // The schema lists the table's columns first and then the keys that exist in JSON alone, so
    // they are appended in that order.
    for (const auto key : json_only_keys("stores")) store.emplace_back(key);
    EXPECT_EQ(keys_of(defs["store"]["properties"]), store);
    auto review = format_v1_columns("reviews");
    for (const auto key : json_only_keys("reviews")) review.emplace_back(key);
    // Added by hand as the last key, after the JSON-only ones.
    review.emplace_back("verified_signature");
    EXPECT_EQ(keys_of(defs["review"]["properties"]), review);

    for (const char* record : {"resource", "review", "qanda", "store", "bundle"}) {
        // This setting is what makes an unknown key in a record a finding, as with "colour" in the
        // mutation cases.
        EXPECT_EQ(defs[record]["additionalProperties"], false) << record;
        std::vector<std::string_view> required;
        // get_ref returns the stored string without a copy, so each view points into the static
        // schema and not at a temporary.
        for (const auto& r : defs[record]["required"]) required.push_back(r.get_ref<const std::string&>());
        // Maps the schema's singular record names to table names; "qanda" is the one left for the
        // final branch.
        const std::string table = std::string(record) == "resource" ? "resources"
                                  : std::string(record) == "review" ? "reviews"
                                  : std::string(record) == "store"  ? "stores"
                                  : std::string(record) == "bundle" ? "bundles"
                                                                    : "q-and-a";
        EXPECT_EQ(required, required_columns(table, true)) << record;
    }
}

TEST(ImportSchemaTables, TextIsTwoSpaceIndented) {
    // Writing the parsed schema out again must give the embedded text byte for byte, including key
    // order, indentation and the single newline at the end.
    EXPECT_EQ(util::dump_pretty(schema_json()) + "\n", std::string(import_schema_text()));
    EXPECT_EQ(schema_json()["$id"], "import-v1.schema.json");
    EXPECT_EQ(schema_json()["$schema"], "https://json-schema.org/draft/2020-12/schema");
}

}  // namespace
}  // namespace vd::format
