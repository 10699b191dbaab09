/*
 * Builds small import sets, runs validate_set over them and compares the findings with an expected
 * list, message by message and in order. The fixture makes one temporary folder for the whole
 * suite, and its row helpers start from a valid row and take a JSON merge patch, so a case names
 * only what it changes. Most tests hand a table of cases to run, which builds a set, validates it
 * and compares the text lines made by show. Since order is part of the comparison, moving a check
 * in the validator breaks expectations here even when the same faults are still found. The last
 * two tests call check_required_values and the collect functions directly, without the folder.
 */
#include "vd-core/format/validate.hpp"

#include "tests/support/set_builder.hpp"
#include "vd-core/util/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vd::format {
namespace {

namespace fs = std::filesystem;
using test::json_of;
using test::SetBuilder;

// SHA-512 of "abc", the content of files/a.pdf below.
const std::string ABC_SHA512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// The count is in pieces, not bytes, which the length tests rely on: repeat("é", 81) is 81
// characters but 162 bytes in UTF-8, so a limit that counted bytes would give other findings. A
// count of 0 gives an empty text.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Puts all four fields of a finding into one line, so a mismatch prints readably. A finding
// without a row shows "-", for example "stores.csv row - [file]: at least one store row is
// needed", and so cannot equal one that has a row number.
std::string show(const SetIssue& issue) {
    return issue.file + " row " + (issue.row ? std::to_string(*issue.row) : std::string("-")) + " [" +
           issue.column + "]: " + issue.message;
}

// Keeps the order and the number of findings, so comparing two such lists fails on a missing, an
// extra or a swapped finding alike.
std::vector<std::string> show(const std::vector<SetIssue>& issues) {
    std::vector<std::string> lines;
    for (const SetIssue& issue : issues) lines.push_back(show(issue));
    return lines;
}

// A folder with one cover picture and one product file, shared by every test.
class ValidateSet : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The cases depend on exactly these two files: a
    // path to anything else, such as images/c.gif or files/b.pdf, has to come out as not found.
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "vd-validate-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // s_folder may only be taken from the pattern after the call. If it fails, the assertion
        // returns before any folder or file is created.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        s_folder = pattern;
        fs::create_directories(s_folder / "images");
        fs::create_directories(s_folder / "files");
        // Each stream is a temporary that closes at the end of its statement, so the bytes are on
        // disk before a test reads them. The product file is exactly "abc" with no line end; one
        // more byte would change its digest and break the cases that use ABC_SHA512.
        std::ofstream(s_folder / "images" / "c.png") << "png";
        std::ofstream(s_folder / "files" / "a.pdf") << "abc";
    }
    // Passes an error_code so that a file that cannot be removed does not throw out of the
    // teardown; the result is ignored, and a leftover folder fails no test.
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(s_folder, ignored);
    }

    // Starts a set whose findings carry labels such as "stores.csv". The builder is returned by
    // value, moved out of the chained temporary before that temporary ends, so a caller can go on
    // chaining or keep it in a variable.
    static SetBuilder csv() { return std::move(SetBuilder().folder(s_folder)); }
    // Same start as csv, but findings are labelled "import.json stores" and so on. The choice
    // changes more than labels: reviewer and reviewed_on are not required of a JSON review, and
    // review names in name_values are not reported for a JSON set.
    static SetBuilder json() { return std::move(SetBuilder().folder(s_folder).json_set()); }

    // Applies a JSON merge patch: a null removes the key, nested objects are merged, and a list
    // replaces the old list as a whole. So {"reviewer": null} gives a row without a reviewer, and
    // a patch that sets name_values has to repeat the source entry if the row is still to belong
    // to "tpt".
    static Json patched(std::string_view base, std::string_view patch) {
        Json row = json_of(base);
        row.merge_patch(json_of(patch));
        return row;
    }
    // A row with just the three required store columns. Two calls without a patch give the same
    // store_key, so a second store in a set needs its own key unless the repeat is what the case
    // tests.
    static Json store(std::string_view patch = "{}") {
        return patched(R"({"store_key": "shop", "store_name": "Shop", "description": "About"})", patch);
    }
    // A valid product row of source "tpt" with the required columns and no file_path, so no digest
    // is read unless a patch asks for it. The cover names the picture made in the suite setup.
    static Json resource(std::string_view id, std::string_view patch = "{}") {
        Json row = patched(R"({"source_id": "", "name_values": [{"name": "source", "value": "tpt"}],
            "title": "T", "description": "D", "price_cents": 100, "subject": "Math",
            "cover_path": "images/c.png"})",
                           patch);
        // The id argument fills in only when the patch gave no source_id of its own. A patch that
        // sets it to null or "" therefore still ends up with the id, so this helper cannot make a
        // row without a source_id; raw JSON rows do that instead.
        if (!row.contains("source_id") || row["source_id"] == "") row["source_id"] = std::string(id);
        return row;
    }
    // A bundle of r1 and r2 unless the patch says otherwise.
    static Json bundle(std::string_view id, std::string_view patch = "{}") {
        // The default items go in through the first patch and the caller's patch comes second, so
        // a caller's bundle_items list replaces both items instead of adding to them. The
        // source_id is already set by then, so unlike in resource, a null for it here would remove
        // it. The default items need r1 and r2 in the set, as shop provides, or they cause
        // findings of their own.
        Json row = resource(id, R"({"bundle_items": [{"source": "tpt", "source_id": "r1"},
                                                       {"source": "tpt", "source_id": "r2"}]})");
        row.merge_patch(json_of(patch));
        return row;
    }
    // A valid review of r1 that also carries reviewer and reviewed_on, so the same row passes in a
    // CSV and in a JSON set. It has no review_source_id, so two of them do not count as repeats
    // unless a patch gives them one.
    static Json review(std::string_view patch = "{}") {
        return patched(R"({"source_id": "r1", "rating": 5, "body": "Great", "reviewer": "Teacher",
                           "reviewed_on": "2024-05-01"})",
                       patch);
    }
    // A valid question about r1. Two unpatched questions in one set are a repeat, since the key is
    // the product and the question text.
    static Json question(std::string_view patch = "{}") {
        return patched(R"({"source_id": "r1", "question": "Is it printable?", "response": "Yes."})", patch);
    }
    // A valid CSV set with one store, the resources r1 and r2, plus whatever the case adds.
    static SetBuilder shop() {
        // The two resources take rows 1 and 2, so the first resource a case adds is row 3 in the
        // expected findings. Bundles, reviews and questions still start at row 1, because rows are
        // counted per table.
        return std::move(csv().row("stores", store()).row("resources", resource("r1")).row("resources", resource("r2")));
    }

    // One line of a test table. The set comes from a function and not as a ready value, so it is
    // built inside run, under the trace with the case's name. The last two members default to
    // empty, which stands for nothing uploaded and no other parts.
    struct Case {
        const char* name;
        std::function<ImportSet()> make;
        std::vector<SetIssue> want;
        std::unordered_set<std::string> uploaded = {};
        OtherParts other_parts = {};
    };

    // Uses EXPECT and not ASSERT, so one wrong case does not hide the ones after it, and the trace
    // names the case in each failure. Nothing carries over between cases, as each has its own set,
    // uploaded ids and parts.
    static void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const ImportSet set = c.make();
            EXPECT_EQ(show(validate_set(set, c.uploaded, c.other_parts)), show(c.want));
        }
    }

    // Empty until SetUpTestSuite fills it. The builders read it when a case's function runs, which
    // is after the setup, so it must not be used to initialise a global.
    static fs::path s_folder;
};

// A static data member that is not inline needs this one definition outside the class, or the test
// does not link.
fs::path ValidateSet::s_folder;

// An expected finding for one row. Rows count from 1 within their own table, so the second store
// is row 2 however many resources there are.
SetIssue at(std::string file, std::uint64_t row, std::string column, std::string message) {
    return SetIssue{std::move(file), row, std::move(column), std::move(message)};
}
// An expected finding about a table as a whole: the row is left unset, not 0, and show prints it
// as "-". The column may be a real one, as with logo_path, or "file" when no column is to blame.
SetIssue whole(std::string file, std::string column, std::string message) {
    return SetIssue{std::move(file), std::nullopt, std::move(column), std::move(message)};
}

// Guards against false alarms. The JSON case fills in optional fields on purpose (categories,
// logo, reply, product file with its real digest), so a check that became too strict shows up here
// as an unexpected finding.
TEST_F(ValidateSet, ValidSetHasNoFindings) {
    run({
        {"csv", [] { return shop().row("bundles", bundle("b1")).row("reviews", review()).build(); }, {}},
        {"json",
         [] {
             return json()
                 .row("stores", store(R"({"categories": ["Math", "Art"], "logo_path": "images/c.png"})"))
                 .row("resources", resource("r1", R"({"file_path": "files/a.pdf", "file_sha512": ")" + ABC_SHA512 + R"("})"))
                 .row("resources", resource("r2"))
                 .row("bundles", bundle("b1"))
                 .row("reviews", review(R"({"reply": {"body": "Thanks", "replied_on": "2024-05-02"}})"))
                 .row("q-and-a", question())
                 .build();
         },
         {}},
    });
}

// Covers the checks on store rows: key pattern and repeats, required columns, categories, focal
// points and paths. A row can collect several findings; with '-a' given twice, row 2 gets the
// pattern finding first and the duplicate finding second.
TEST_F(ValidateSet, StoresRows) {
    // Both lists end in the same two faulty items, so their sizes are 510 + 2 = 512 and 511 + 2 =
    // 513. "C1" repeats "c1" once case is ignored, and " x" starts with a space. Standing at the
    // very end, they show that items are still checked when the list is over the limit, and that
    // only 513 adds the count finding.
    Json categories_512 = Json::array();
    Json categories_513 = Json::array();
    for (int i = 1; i <= 511; ++i) categories_513.push_back("c" + std::to_string(i));
    for (int i = 1; i <= 510; ++i) categories_512.push_back("c" + std::to_string(i));
    for (Json* list : {&categories_512, &categories_513}) {
        list->push_back("C1");
        list->push_back(" x");
    }
    // One character over the limit of 80. The finding quotes only the first 40 characters, which
    // are 80 bytes here; a cut by bytes would quote 20 characters, not the expected 40.
    const std::string e81 = repeat("é", 81);
    const std::string e40 = repeat("é", 40);
    // 80 characters but 240 bytes, so it passes only as long as the limit counts characters.
    const std::string euro80 = repeat("€", 80);

    // Non-text items and a categories value that is not a list yield no finding from these checks.
    // Repeats compare the text with its blanks: "Art " next to "Art" is reported for the trailing
    // space but not as a repeat, while " a" and " A" differ only in case and do repeat.
    run({
        {"duplicate key on the second row only",
         [] { return shop().row("stores", store(R"({"store_name": "Other"})")).build(); },
         {at("stores.csv", 2, "store_key", "duplicate store_key 'shop'")}},
        {"invalid key still a store of the set",
         [] {
             // The resource names the same refused key and gets no "not in this set's stores"
             // finding. A store with a bad key still counts as known, so one mistake is not
             // reported again for the products that refer to it.
             return csv()
                 .row("stores", store(R"({"store_key": "My_Store"})"))
                 .row("resources", resource("r1", R"({"store_key": "My_Store"})"))
                 .build();
         },
         {at("stores.csv", 1, "store_key", "'My_Store' is not a valid store key")}},
        {"invalid and repeated key",
         [] { return csv().row("stores", store(R"({"store_key": "-a"})")).row("stores", store(R"({"store_key": "-a"})")).build(); },
         {at("stores.csv", 1, "store_key", "'-a' is not a valid store key"),
          at("stores.csv", 2, "store_key", "'-a' is not a valid store key"),
          at("stores.csv", 2, "store_key", "duplicate store_key '-a'")}},
        {"required columns in order",
         [] { return csv().row("stores", R"({"tagline": "x"})").build(); },
         {at("stores.csv", 1, "store_key", "required value is empty"),
          at("stores.csv", 1, "store_name", "required value is empty"),
          at("stores.csv", 1, "description", "required value is empty")}},
        {"512 categories: items checked, no count finding",
         [&] { Json row = store(); row["categories"] = categories_512; return json().row("stores", row).build(); },
         {at("import.json stores", 1, "categories", "'C1' repeats"),
          at("import.json stores", 1, "categories",
             "' x' must be 1 to 80 characters with no leading or trailing space")}},
        {"513 categories: one count finding, items still checked",
         [&] { Json row = store(); row["categories"] = categories_513; return json().row("stores", row).build(); },
         {at("import.json stores", 1, "categories", "at most 512 categories"),
          at("import.json stores", 1, "categories", "'C1' repeats"),
          at("import.json stores", 1, "categories",
             "' x' must be 1 to 80 characters with no leading or trailing space")}},
        {"81 multi-byte characters quoted by 40; 80 three-byte characters pass",
         [&] {
             Json row = store();
             row["categories"] = Json::array({e81, euro80});
             return json().row("stores", row).build();
         },
         {at("import.json stores", 1, "categories",
             "'" + e40 + "' must be 1 to 80 characters with no leading or trailing space")}},
        {"blank, trailing space, non-text items",
         [] { return json().row("stores", store(R"({"categories": [" ", "Art ", 5, "Art"]})")).build(); },
         {at("import.json stores", 1, "categories",
             "' ' must be 1 to 80 characters with no leading or trailing space"),
          at("import.json stores", 1, "categories",
             "'Art ' must be 1 to 80 characters with no leading or trailing space")}},
        {"a bad item that also repeats gets both findings",
         [] { return json().row("stores", store(R"({"categories": [" a", " A"]})")).build(); },
         {at("import.json stores", 1, "categories",
             "' a' must be 1 to 80 characters with no leading or trailing space"),
          at("import.json stores", 1, "categories",
             "' A' must be 1 to 80 characters with no leading or trailing space"),
          at("import.json stores", 1, "categories", "' A' repeats")}},
        {"case-only repeat within a row (Unicode case), not across rows",
         [] {
             // Case folding has to go beyond ASCII for "ÉTÉ" and "été" to match. The finding
             // quotes the later spelling, and the second store may use "Math" again because the
             // seen items belong to one row.
             return json()
                 .row("stores", store(R"({"categories": ["Math", "math", "ÉTÉ", "été"]})"))
                 .row("stores", store(R"({"store_key": "b", "categories": ["Math"]})"))
                 .build();
         },
         {at("import.json stores", 1, "categories", "'math' repeats"),
          at("import.json stores", 1, "categories", "'été' repeats")}},
        {"categories not a list",
         [] { return json().row("stores", store(R"({"categories": "Math"})")).build(); },
         {}},
        {"banner focal points",
         [] {
             // Row 1 holds both inclusive ends, 100 and 0. Row 2 is one step outside each and gets
             // two findings. Row 3 expects none: -1.5 is not an integer and 18446744073709551615
             // does not fit in a signed 64-bit integer, and such values are passed over here.
             return csv()
                 .row("stores", store(R"({"banner_focal_x": 100, "banner_focal_y": 0})"))
                 .row("stores", store(R"({"store_key": "b", "banner_focal_x": 101, "banner_focal_y": -1})"))
                 .row("stores", store(R"({"store_key": "c", "banner_focal_x": -1.5,
                                          "banner_focal_y": 18446744073709551615})"))
                 .build();
         },
         {at("stores.csv", 2, "banner_focal_x", "must be 0 to 100"),
          at("stores.csv", 2, "banner_focal_y", "must be 0 to 100")}},
        {"file paths of a store row",
         [] { return csv().row("stores", store(R"({"banner_path": "../b.png"})")).build(); },
         {at("stores.csv", 1, "banner_path", "'../b.png' must be relative, with no '..'")}},
    });
}

// Covers checks that need the whole stores table: that there is at least one row, that a product's
// store_key names one of them, and that logos agree. An absent table and an empty one must give
// the same finding with the same label.
TEST_F(ValidateSet, StoresTable) {
    run({
        {"no stores rows: every resource and bundle store_key is unknown",
         [] {
             // The missing store is reported once for the set, and then each store_key that is
             // given counts as unknown. The second resource has no store_key and gets no finding,
             // because the column is optional.
             return csv()
                 .row("resources", resource("r1", R"({"store_key": "shop"})"))
                 .row("resources", resource("r2"))
                 .row("bundles", bundle("b1", R"({"store_key": "other"})"))
                 .build();
         },
         {whole("stores.csv", "file", "at least one store row is needed"),
          at("resources.csv", 1, "store_key", "store_key 'shop' is not in this set's stores"),
          at("bundles.csv", 1, "store_key", "store_key 'other' is not in this set's stores")}},
        {"no stores table at all",
         [] { return csv().without_table("stores").row("resources", resource("r1", R"({"store_key": "shop"})")).build(); },
         {whole("stores.csv", "file", "at least one store row is needed"),
          at("resources.csv", 1, "store_key", "store_key 'shop' is not in this set's stores")}},
        {"an empty set gets the single store finding",
         [] { return csv().build(); },
         {whole("stores.csv", "file", "at least one store row is needed")}},
        {"store_key of an unknown store",
         [] { return shop().row("resources", resource("r3", R"({"store_key": "shop2"})")).build(); },
         {at("resources.csv", 3, "store_key", "store_key 'shop2' is not in this set's stores")}},
        {"logo_path: two different files",
         [] {
             // Five stores, one without a logo and four naming two different files, give a single
             // finding without a row. The check looks at the set of paths, so neither the number
             // of stores nor the return to the first file in the last row adds a finding.
             return json()
                 .row("stores", store(R"({"logo_path": "images/c.png"})"))
                 .row("stores", store(R"({"store_key": "b"})"))
                 .row("stores", store(R"({"store_key": "c", "logo_path": "images/c.png"})"))
                 .row("stores", store(R"({"store_key": "d", "logo_path": "files/a.pdf"})"))
                 .row("stores", store(R"({"store_key": "e", "logo_path": "images/c.png"})"))
                 .build();
         },
         {whole("import.json stores", "logo_path",
                "every store that sets logo_path must name the same file (one photo per seller)")}},
        {"logo_path: one file named twice, a non-text value passed over",
         [] {
             // The number 7 is neither a second file nor a fault here; only texts are compared.
             return json()
                 .row("stores", store(R"({"logo_path": "images/c.png"})"))
                 .row("stores", store(R"({"store_key": "b", "logo_path": "images/c.png"})"))
                 .row("stores", store(R"({"store_key": "c", "logo_path": 7})"))
                 .build();
         },
         {}},
    });
}

// Covers the field checks that resources and bundles share. The row checks of both tables come
// before any bundle item is looked at, so item findings stand after the required-value findings in
// the expected lists.
TEST_F(ValidateSet, ProductRows) {
    run({
        {"required columns in order, bundles with bundle_items",
         [] {
             // The first bundle's items fail although a resource r1 exists: that row has no
             // name_values, so its pair is ("", "r1") and not ("tpt", "r1"). The second bundle has
             // no bundle_items at all and is reported twice, once as a missing required value and
             // later as having fewer than 2 items.
             return csv()
                 .row("stores", store())
                 .row("resources", R"({"source_id": "r1", "snippet": "s"})")
                 .row("bundles", R"({"source_id": "b1", "bundle_items": [{"source": "tpt", "source_id": "r1"},
                                                                           {"source": "tpt", "source_id": "r2"}]})")
                 .row("bundles", R"({"source_id": "b2"})")
                 .build();
         },
         {at("resources.csv", 1, "name_values", "required value is empty"),
          at("resources.csv", 1, "title", "required value is empty"),
          at("resources.csv", 1, "description", "required value is empty"),
          at("resources.csv", 1, "price_cents", "required value is empty"),
          at("resources.csv", 1, "subject", "required value is empty"),
          at("resources.csv", 1, "cover_path", "required value is empty"),
          at("bundles.csv", 1, "name_values", "required value is empty"),
          at("bundles.csv", 1, "title", "required value is empty"),
          at("bundles.csv", 1, "description", "required value is empty"),
          at("bundles.csv", 1, "price_cents", "required value is empty"),
          at("bundles.csv", 1, "subject", "required value is empty"),
          at("bundles.csv", 1, "cover_path", "required value is empty"),
          at("bundles.csv", 2, "name_values", "required value is empty"),
          at("bundles.csv", 2, "title", "required value is empty"),
          at("bundles.csv", 2, "description", "required value is empty"),
          at("bundles.csv", 2, "price_cents", "required value is empty"),
          at("bundles.csv", 2, "subject", "required value is empty"),
          at("bundles.csv", 2, "cover_path", "required value is empty"),
          at("bundles.csv", 2, "bundle_items", "required value is empty"),
          at("bundles.csv", 1, "bundle_items", "source_id 'r1' is not in resources.csv or already uploaded"),
          at("bundles.csv", 1, "bundle_items", "source_id 'r2' is not in resources.csv or already uploaded"),
          at("bundles.csv", 2, "bundle_items", "a bundle needs at least 2 items")}},
        {"source_id pattern and subject",
         [] {
             // These rows are 3, 4 and 5. The subject is matched with its case, so 'math' is
             // refused; "Unknown" and the non-text 5 get no finding. The last source_id is one
             // character over the limit of 128 and is quoted in full.
             return shop()
                 .row("resources", resource("a b", R"({"subject": "math"})"))
                 .row("resources", resource("r4", R"({"subject": "Unknown"})"))
                 .row("resources", resource(repeat("x", 129), R"({"subject": 5})"))
                 .build();
         },
         {at("resources.csv", 3, "source_id", "'a b' must be 1-128 of A-Z a-z 0-9 . _ : -"),
          at("resources.csv", 3, "subject", "'math' is not a format v1 subject"),
          at("resources.csv", 5, "source_id", "'" + repeat("x", 129) + "' must be 1-128 of A-Z a-z 0-9 . _ : -")}},
        {"prices: integers refused, the rest passed over",
         [] {
             // Only integers that fit in a signed 64-bit value are judged. Row 4 holds
             // 18446744073709551615 and 9223372036854775808, which a plain cast to signed would
             // turn into -1 and the lowest negative number, so a check without a range test would
             // report them. Fractions and texts are passed over even when negative, and 0 is
             // allowed.
             return shop()
                 .row("resources", resource("r3", R"({"price_cents": -1, "sale_price_cents": -2,
                                                      "discount_price_cents": -3,
                                                      "additional_license_price_cents": -4})"))
                 .row("resources", resource("r4", R"({"price_cents": 18446744073709551615,
                                                      "sale_price_cents": 9223372036854775808,
                                                      "discount_price_cents": -1.5,
                                                      "additional_license_price_cents": "-1"})"))
                 .row("resources", resource("r5", R"({"price_cents": 0, "sale_price_cents": 50.5,
                                                      "discount_price_cents": -9223372036854775807,
                                                      "additional_license_price_cents": -0.5})"))
                 .build();
         },
         {at("resources.csv", 3, "price_cents", "must not be negative"),
          at("resources.csv", 3, "sale_price_cents", "must not be negative"),
          at("resources.csv", 3, "discount_price_cents", "must not be negative"),
          at("resources.csv", 3, "additional_license_price_cents", "must not be negative"),
          at("resources.csv", 5, "discount_price_cents", "must not be negative")}},
        {"on_sale needs a sale price only when it is the boolean true",
         [] {
             // The text "true" does not count as on sale, so only row 3 lacks a price it needs;
             // row 6 shows that giving the price settles it.
             return shop()
                 .row("resources", resource("r3", R"({"on_sale": true})"))
                 .row("resources", resource("r4", R"({"on_sale": "true"})"))
                 .row("resources", resource("r5", R"({"on_sale": false})"))
                 .row("resources", resource("r6", R"({"on_sale": true, "sale_price_cents": 50})"))
                 .build();
         },
         {at("resources.csv", 3, "sale_price_cents", "on_sale is true but no sale price")}},
        {"standards, keywords, cover and previews",
         [] {
             // A keyword of 64 two-byte characters passes and one of 65 is refused, quoted by its
             // first 20 characters and "...". The .gif cover and preview get two findings each,
             // for the ending and for the missing file; the file checks run after the other checks
             // of the row, so those findings come last. The non-text 7 and 5 are passed over.
             return shop()
                 .row("resources", resource("r3", R"({
                     "standards": ["CCSS;RL.1.1", "CCSS", 7, "-x;y"],
                     "keywords": [")" + repeat("ü", 64) + R"(", ")" + repeat("ü", 65) + R"("],
                     "cover_path": "images/c.gif",
                     "previews": ["images/c.png", "images/p.gif", 5]})"))
                 .build();
         },
         {at("resources.csv", 3, "standards", "'CCSS' must be FRAMEWORK;CODE"),
          at("resources.csv", 3, "standards", "'-x;y' must be FRAMEWORK;CODE"),
          at("resources.csv", 3, "keywords", "'" + repeat("ü", 20) + "...' is over 64 characters"),
          at("resources.csv", 3, "cover_path", "cover must be .png, .jpg, .jpeg or .webp"),
          at("resources.csv", 3, "previews", "'images/p.gif' must be .png, .jpg, .jpeg or .webp"),
          at("resources.csv", 3, "cover_path", "file 'images/c.gif' was not found in the set"),
          at("resources.csv", 3, "previews", "file 'images/p.gif' was not found in the set")}},
    });
}

// The pattern check and the comparison with the file are independent: a digest can fail either or
// both. The comparison needs a file that is present and whose path was accepted.
TEST_F(ValidateSet, ProductDigests) {
    // The right digest in the wrong case. It fails the pattern and also the comparison, which is
    // therefore exact and does not fold case.
    const std::string upper = util::to_upper(ABC_SHA512);
    // 128 zeros satisfy the pattern, so this value isolates the comparison with the file content.
    const std::string wrong = repeat("0", 128);
    // Returns a function that builds the set later, inside run. The two views are copied into
    // strings owned by the closure, so it does not depend on the arguments still existing by then.
    const auto with = [](std::string_view path, std::string_view digest) {
        return [path = std::string(path), digest = std::string(digest)] {
            Json row = resource("r3");
            row["file_path"] = path;
            row["file_sha512"] = digest;
            return shop().row("resources", row).build();
        };
    };
    // The path with '..' leads back to the real files/a.pdf. Its wrong digest brings no second
    // finding, which shows that a refused path is never opened. A missing file likewise yields
    // only the not-found finding, and a digest without file_path is checked for its pattern alone.
    run({
        {"correct digest", with("files/a.pdf", ABC_SHA512), {}},
        {"wrong digest", with("files/a.pdf", wrong),
         {at("resources.csv", 3, "file_sha512", "does not match the SHA-512 of file_path")}},
        {"upper-case digest: pattern and digest findings", with("files/a.pdf", upper),
         {at("resources.csv", 3, "file_sha512", "must be 128 lowercase hex characters"),
          at("resources.csv", 3, "file_sha512", "does not match the SHA-512 of file_path")}},
        {"missing file: no digest finding", with("files/b.pdf", wrong),
         {at("resources.csv", 3, "file_path", "file 'files/b.pdf' was not found in the set")}},
        {"unsafe path: not digested", with("files/../files/a.pdf", wrong),
         {at("resources.csv", 3, "file_path", "'files/../files/a.pdf' must be relative, with no '..'")}},
        {"malformed digest of a present file", with("files/a.pdf", "abc"),
         {at("resources.csv", 3, "file_sha512", "must be 128 lowercase hex characters"),
          at("resources.csv", 3, "file_sha512", "does not match the SHA-512 of file_path")}},
        {"digest without file_path",
         [] { return shop().row("resources", resource("r3", R"({"file_sha512": "abc"})")).build(); },
         {at("resources.csv", 3, "file_sha512", "must be 128 lowercase hex characters")}},
    });
}

// A product is identified by source and source_id together, over resources and bundles in one
// table of seen pairs. The finding names the table where the pair was first seen, so the second
// bundle r1 still points to resources.csv and not to the first bundle.
TEST_F(ValidateSet, DuplicatePairs) {
    run({
        {"a bundle repeating a resource's pair names the resources label; the first label stays",
         [] { return shop().row("bundles", bundle("r1")).row("bundles", bundle("r1")).build(); },
         {at("bundles.csv", 1, "source_id", "duplicate source 'tpt' source_id 'r1' (also in resources.csv)"),
          at("bundles.csv", 2, "source_id", "duplicate source 'tpt' source_id 'r1' (also in resources.csv)"),
          // Their item r1 now names a bundle pair as well.
          at("bundles.csv", 1, "bundle_items", "'r1' is a bundle; bundles cannot contain bundles"),
          at("bundles.csv", 2, "bundle_items", "'r1' is a bundle; bundles cannot contain bundles")}},
        {"two source-less resources with one source_id",
         [] {
             // The patch replaces the default name_values, and a source of blanks only counts as
             // no source. Both rows therefore have the pair ("", "x") and the second one, row 4,
             // is a duplicate.
             const char* no_source = R"({"name_values": [{"name": "grade", "value": "K"},
                                                          {"name": "source", "value": "  "}]})";
             return shop().row("resources", resource("x", no_source)).row("resources", resource("x", no_source)).build();
         },
         {at("resources.csv", 4, "source_id", "duplicate source '' source_id 'x' (also in resources.csv)")}},
        {"same source_id under another source is no repeat",
         [] {
             // The pairs are ("tpt", "r1") from shop and ("etsy", "r1") here, so comparing the ids
             // alone would report a repeat that is none.
             return shop().row("resources", resource("r1", R"({"name_values": [{"name": "source", "value": "etsy"}]})")).build();
         },
         {}},
        {"pairs are never joined: line feeds cannot make two pairs collide",
         [] {
             // Joined with a line feed, ("a\nb", "c") and ("a", "b\nc") would both become
             // "a\nb\nc" and look like one product. Compared as pairs they differ, so only the
             // pattern finding for the second source_id is left.
             return json()
                 .row("stores", store())
                 .row("resources", resource("c", R"({"name_values": [{"name": "source", "value": "a\nb"}]})"))
                 .row("resources", resource("b\nc", R"({"name_values": [{"name": "source", "value": "a"}]})"))
                 .build();
         },
         {at("import.json resources", 2, "source_id", "'b\nc' must be 1-128 of A-Z a-z 0-9 . _ : -")}},
    });
}

// An item has to name a resource by its full pair, in this set or in an earlier part, or by an id
// already uploaded. Items naming bundles are refused wherever that bundle is.
TEST_F(ValidateSet, BundleItems) {
    // The other parts as seen from part 2: p1 is earlier and p3 later, each with one resource (e1,
    // l1) and one bundle (eb, lb). That covers the four combinations of kind and position.
    OtherParts parts;
    parts[ItemPair{"tpt", "e1"}] = OtherPartsEntry{"resources", PartPosition::earlier, "p1"};
    parts[ItemPair{"tpt", "l1"}] = OtherPartsEntry{"resources", PartPosition::later, "p3"};
    parts[ItemPair{"tpt", "eb"}] = OtherPartsEntry{"bundles", PartPosition::earlier, "p1"};
    parts[ItemPair{"tpt", "lb"}] = OtherPartsEntry{"bundles", PartPosition::later, "p3"};
    // Splices the items into the patch as JSON text, so a case can also pass something that is not
    // a list or has odd elements. The text is moved into the closure because the set is built
    // later.
    const auto with_items = [](std::string items) {
        return [items = std::move(items)] {
            return shop().row("bundles", bundle("b1", R"({"bundle_items": )" + items + "}")).build();
        };
    };
    // Each occurrence of an item is checked by itself: the missing 'm' given twice is reported
    // twice, with the duplicate finding between them. Malformed elements still count towards the
    // minimum of 2, so the list of four gets no count finding. The uploaded ids hold no source, so
    // "up" matches by its id alone.
    run({
        {"one element: counted once, still checked",
         with_items(R"([{"source": "tpt", "source_id": "zz"}])"),
         {at("bundles.csv", 1, "bundle_items", "a bundle needs at least 2 items"),
          at("bundles.csv", 1, "bundle_items", "source_id 'zz' is not in resources.csv or already uploaded")}},
        {"a text instead of a list", with_items(R"("source=tpt;source_id=r1")"),
         {at("bundles.csv", 1, "bundle_items", "a bundle needs at least 2 items")}},
        {"a duplicated missing item",
         with_items(R"([{"source": "tpt", "source_id": "m"}, {"source": "tpt", "source_id": "m"}])"),
         {at("bundles.csv", 1, "bundle_items", "source_id 'm' is not in resources.csv or already uploaded"),
          at("bundles.csv", 1, "bundle_items", "duplicate item source=tpt;source_id=m"),
          at("bundles.csv", 1, "bundle_items", "source_id 'm' is not in resources.csv or already uploaded")}},
        {"elements without both texts; a blank source counts as given",
         with_items(R"([{"source": "", "source_id": "r1"}, "tpt;r1", {"source": "tpt", "source_id": 5},
                        {"source": " ", "source_id": "r1"}])"),
         {at("bundles.csv", 1, "bundle_items", "each item is source and source_id"),
          at("bundles.csv", 1, "bundle_items", "each item is source and source_id"),
          at("bundles.csv", 1, "bundle_items", "each item is source and source_id"),
          at("bundles.csv", 1, "bundle_items", "source_id 'r1' is not in resources.csv or already uploaded")}},
        {"an item naming a bundle of the set, itself included",
         [] {
             // The first bundle names itself and b2, which stands in a later row. Both are
             // recognised, so the bundle pairs have to be collected from the whole table before
             // any item is judged.
             return shop()
                 .row("bundles", bundle("b1", R"({"bundle_items": [{"source": "tpt", "source_id": "b1"},
                                                                     {"source": "tpt", "source_id": "b2"}]})"))
                 .row("bundles", bundle("b2"))
                 .build();
         },
         {at("bundles.csv", 1, "bundle_items", "'b1' is a bundle; bundles cannot contain bundles"),
          at("bundles.csv", 1, "bundle_items", "'b2' is a bundle; bundles cannot contain bundles")}},
        {"an item matches a resource only through its full pair",
         with_items(R"([{"source": "etsy", "source_id": "r1"}, {"source": "tpt", "source_id": "r2"}])"),
         {at("bundles.csv", 1, "bundle_items", "source_id 'r1' is not in resources.csv or already uploaded")}},
        {"an already uploaded id is present",
         with_items(R"([{"source": "tpt", "source_id": "up"}, {"source": "tpt", "source_id": "r2"}])"),
         {},
         {"up"}},
        {"the same item in two bundles is no duplicate",
         [] { return shop().row("bundles", bundle("b1")).row("bundles", bundle("b2")).build(); },
         {}},
        {"across the parts of an export, from part 2",
         [] {
             // Expects nothing for e1, which is in an earlier part, or r1, which is in this one. A
             // resource in a later part has its own message, and a bundle is refused whether its
             // part is earlier or later. For 'none' the text says "or an earlier part", where a
             // set that is not an export part says "or already uploaded".
             return SetBuilder()
                 .folder(s_folder)
                 .export_part("p2")
                 .row("stores", store())
                 .row("resources", resource("r1"))
                 .row("bundles", bundle("b1", R"({"bundle_items": [
                     {"source": "tpt", "source_id": "e1"}, {"source": "tpt", "source_id": "l1"},
                     {"source": "tpt", "source_id": "eb"}, {"source": "tpt", "source_id": "lb"},
                     {"source": "tpt", "source_id": "none"}, {"source": "tpt", "source_id": "r1"}]})"))
                 .build();
         },
         {at("p2/import.json bundles", 1, "bundle_items",
             "source_id 'l1' is in a later part (p3); a bundle's items must be in its own part or an earlier one"),
          at("p2/import.json bundles", 1, "bundle_items", "'eb' is a bundle (in p1); bundles cannot contain bundles"),
          at("p2/import.json bundles", 1, "bundle_items", "'lb' is a bundle (in p3); bundles cannot contain bundles"),
          at("p2/import.json bundles", 1, "bundle_items",
             "source_id 'none' is not in p2/import.json resources or an earlier part")},
         {},
         parts},
        {"a set folder read from JSON says already uploaded",
         [] {
             // The same parts are passed, but the set is not an export part. Item e1 still counts
             // as present through them, while r1 has no resource row here and gets the "already
             // uploaded" wording.
             return json()
                 .row("stores", store())
                 .row("bundles", bundle("b1", R"({"bundle_items": [{"source": "tpt", "source_id": "r1"},
                                                                     {"source": "tpt", "source_id": "e1"}]})"))
                 .build();
         },
         {at("import.json bundles", 1, "bundle_items",
             "source_id 'r1' is not in import.json resources or already uploaded")},
         {},
         parts},
    });
}

// Reviews need at least one product row in the set, reported once without a row and before the
// findings of the single reviews. The rows are still checked after that, so the review of r1 also
// gets its own unknown source_id finding.
TEST_F(ValidateSet, PackageCheck) {
    run({
        {"reviews without products",
         [] { return csv().row("stores", store()).row("reviews", review()).build(); },
         {whole("reviews.csv", "file", "a package with reviews needs at least one resource or bundle row"),
          at("reviews.csv", 1, "source_id", "source_id 'r1' does not match a resource in this set")}},
        {"reviews of a bundle without resource rows",
         [] {
             // A bundle alone is enough as a product, so there is no finding for the package, and
             // the review may name b1. The two findings come from the default items, since this
             // set has no r1 or r2.
             return csv()
                 .row("stores", store())
                 .row("bundles", bundle("b1"))
                 .row("reviews", review(R"({"source_id": "b1"})"))
                 .build();
         },
         {at("bundles.csv", 1, "bundle_items", "source_id 'r1' is not in resources.csv or already uploaded"),
          at("bundles.csv", 1, "bundle_items", "source_id 'r2' is not in resources.csv or already uploaded")}},
    });
}

// Each case holds one review, so the findings after the bundle's belong to that row. Length limits
// are tested at the limit and one above it, with multi-byte text for the body, so that a change to
// counting bytes is noticed.
TEST_F(ValidateSet, Reviews) {
    // Builds a set with the resource r1, the bundle b1 and one patched review. A repeated item
    // still counts as two, so the bundle gets the duplicate finding but not the one about needing
    // at least 2 items.
    const auto one = [](std::string patch, bool from_json = false) {
        return [patch = std::move(patch), from_json] {
            SetBuilder builder = from_json ? json() : csv();
            return builder.row("stores", store())
                .row("resources", resource("r1"))
                .row("bundles", bundle("b1", R"({"bundle_items": [{"source": "tpt", "source_id": "r1"},
                                                                    {"source": "tpt", "source_id": "r1"}]})"))
                .row("reviews", review(patch))
                .build();
        };
    };
    // The bundle above repeats its item on purpose; its finding shows up in every case.
    const SetIssue dup = at("bundles.csv", 1, "bundle_items", "duplicate item source=tpt;source_id=r1");
    // The same finding under the label of a JSON set. A case has to pick the one that matches the
    // from_json argument it gives to one.
    const SetIssue dup_json = at("import.json bundles", 1, "bundle_items", "duplicate item source=tpt;source_id=r1");
    // For cases that build a CSV set; the review is row 1 in all of them.
    const auto r = [](std::string column, std::string message) {
        return at("reviews.csv", 1, std::move(column), std::move(message));
    };
    // The JSON counterpart, used for the reply cases, as a reply is a nested object.
    const auto rj = [](std::string column, std::string message) {
        return at("import.json reviews", 1, std::move(column), std::move(message));
    };
    // One message covers several faults: a name over 64 characters, an '@' and a "://". A name
    // with both '@' and "://" gets it once.
    const std::string reviewer_message =
        "Teacher, or a first name and last initial; at most 64 characters, no email or link";
    run({
        {"required columns: CSV", one(R"({"reviewer": null, "reviewed_on": null, "body": null})"),
         {dup, r("body", "required value is empty"), r("reviewer", "required value is empty"),
          r("reviewed_on", "required value is empty")}},
        {"required columns: JSON", one(R"({"reviewer": null, "reviewed_on": null})", true), {dup_json}},
        {"a bundle's source_id is accepted", one(R"({"source_id": "b1"})"), {dup}},
        {"an unknown source_id", one(R"({"source_id": "zz"})"),
         {dup, r("source_id", "source_id 'zz' does not match a resource in this set")}},
        {"rating 0", one(R"({"rating": 0})"), {dup, r("rating", "must be 1 to 5")}},
        {"rating 6", one(R"({"rating": 6})"), {dup, r("rating", "must be 1 to 5")}},
        {"rating -3", one(R"({"rating": -3})"), {dup, r("rating", "must be 1 to 5")}},
        {"rating 1", one(R"({"rating": 1})"), {dup}},
        {"rating 4.5", one(R"({"rating": 4.5})"), {dup}},
        {"rating as text", one(R"({"rating": "9"})"), {dup}},
        {"rating 0.5", one(R"({"rating": 0.5})"), {dup}},
        {"rating 6.5", one(R"({"rating": 6.5})"), {dup}},
        {"rating above the i64 range", one(R"({"rating": 18446744073709551615})"), {dup}},
        {"body of 5000 multi-byte characters", one(R"({"body": ")" + repeat("ж", 5000) + R"("})"), {dup}},
        {"body of 5001 multi-byte characters", one(R"({"body": ")" + repeat("ж", 5001) + R"("})"),
         {dup, r("body", "at most 5000 characters")}},
        {"title of 120", one(R"({"title": ")" + repeat("t", 120) + R"("})"), {dup}},
        {"title of 121", one(R"({"title": ")" + repeat("t", 121) + R"("})"),
         {dup, r("title", "at most 120 characters")}},
        {"reviewer of 64", one(R"({"reviewer": ")" + repeat("a", 64) + R"("})"), {dup}},
        {"reviewer of 65", one(R"({"reviewer": ")" + repeat("a", 65) + R"("})"), {dup, r("reviewer", reviewer_message)}},
        {"reviewer with @ and ://", one(R"({"reviewer": "a@b http://x"})"), {dup, r("reviewer", reviewer_message)}},
        {"listing_url https", one(R"({"listing_url": "https://example.test/p/1"})"), {dup}},
        {"listing_url ftp", one(R"({"listing_url": "ftp://example.test"})"),
         {dup, r("listing_url", "must be an http or https address")}},
        {"listing_url with a space", one(R"({"listing_url": "https://a b"})"),
         {dup, r("listing_url", "must be an http or https address")}},
        {"listing_url of 2049", one(R"({"listing_url": "https://)" + repeat("a", 2041) + R"("})"),
         {dup, r("listing_url", "must be an http or https address")}},
        {"listing_url of 2048", one(R"({"listing_url": "https://)" + repeat("a", 2040) + R"("})"), {dup}},
        {"reviewed_on", one(R"({"reviewed_on": "2024-02-30"})"),
         {dup, r("reviewed_on", "must be a real date, YYYY-MM-DD, or a timestamp ending in Z or a UTC offset")}},
        {"reply body blank", one(R"({"reply": {"body": "   "}})", true),
         {dup_json, rj("reply", "body is 1 to 2000 characters")}},
        {"reply body of 2000 with blanks around",
         one(R"({"reply": {"body": "  )" + repeat("y", 2000) + R"( "}})", true), {dup_json}},
        {"reply body of 2001", one(R"({"reply": {"body": ")" + repeat("y", 2001) + R"("}})", true),
         {dup_json, rj("reply", "body is 1 to 2000 characters")}},
        {"reply body of 2001 with markup: only the length finding",
         one(R"({"reply": {"body": "<)" + repeat("y", 2000) + R"("}})", true),
         {dup_json, rj("reply", "body is 1 to 2000 characters")}},
        {"reply markup", one(R"({"reply": {"body": "Thanks <b>so</b> much"}})", true),
         {dup_json, rj("reply", "body is plain text (no markup)")}},
        {"reply replied_on also when the body was refused",
         one(R"({"reply": {"body": 5, "replied_on": "yesterday"}})", true),
         {dup_json, rj("reply", "body is 1 to 2000 characters"),
          rj("reply", "replied_on must be YYYY-MM-DD or a timestamp ending in Z or a UTC offset")}},
        {"reply markup and bad replied_on", one(R"({"reply": {"body": "<", "replied_on": "2024-05-01T08:30"}})", true),
         {dup_json, rj("reply", "body is plain text (no markup)"),
          rj("reply", "replied_on must be YYYY-MM-DD or a timestamp ending in Z or a UTC offset")}},
        {"reply given as text", one(R"({"reply": "thanks"})", true), {dup_json}},
        {"review_source_id with a space", one(R"({"review_source_id": "a b"})"),
         {dup, r("review_source_id", "1 to 120 letters, digits, '.', '_', ':' or '-'")}},
        {"review_source_id of 121", one(R"({"review_source_id": ")" + repeat("a", 121) + R"("})"),
         {dup, r("review_source_id", "1 to 120 letters, digits, '.', '_', ':' or '-'")}},
    });
}

// A review_source_id must be unique per product, not per set. The key is the review's source_id
// together with its review_source_id.
TEST_F(ValidateSet, ReviewRepeats) {
    run({
        {"same product and review_source_id repeats; another product does not",
         [] {
             // Row 2 uses rv1 for r2 and is fine; row 3 uses it again for r1 and repeats row 1.
             // The last two rows share the malformed "a b" and get only the pattern finding, so an
             // id that fails the pattern takes no part in the repeat check.
             return csv()
                 .row("stores", store())
                 .row("resources", resource("r1"))
                 .row("resources", resource("r2"))
                 .row("reviews", review(R"({"review_source_id": "rv1"})"))
                 .row("reviews", review(R"({"source_id": "r2", "review_source_id": "rv1"})"))
                 .row("reviews", review(R"({"review_source_id": "rv1"})"))
                 .row("reviews", review(R"({"review_source_id": "a b"})"))
                 .row("reviews", review(R"({"review_source_id": "a b"})"))
                 .build();
         },
         {at("reviews.csv", 3, "review_source_id", "repeats for this resource"),
          at("reviews.csv", 4, "review_source_id", "1 to 120 letters, digits, '.', '_', ':' or '-'"),
          at("reviews.csv", 5, "review_source_id", "1 to 120 letters, digits, '.', '_', ':' or '-'")}},
        {"reviews without a source_id share the empty key",
         [] {
             // The null removes source_id from the first review and the second has a number there,
             // so both fall under the empty product key and the second rv1 is a repeat. The number
             // itself brings no finding: it is neither an empty value nor a text to look up.
             return json()
                 .row("stores", store())
                 .row("resources", resource("r1"))
                 .row("reviews", review(R"({"source_id": null, "review_source_id": "rv1"})"))
                 .row("reviews", review(R"({"source_id": 7, "review_source_id": "rv1"})"))
                 .build();
         },
         {at("import.json reviews", 1, "source_id", "required value is empty"),
          at("import.json reviews", 2, "review_source_id", "repeats for this resource")}},
    });
}

// Questions may refer to resources and to bundles. Lengths count characters, and a repeat is the
// same product with the same question text after outer blanks are removed.
TEST_F(ValidateSet, Questions) {
    // Builds a set with r1, r2 and b1, then adds the questions in order, so position in the list
    // is the row number in the expected findings. The builder is kept in a variable because the
    // rows are added in a loop.
    const auto qa = [](std::vector<Json> questions) {
        return [questions = std::move(questions)] {
            SetBuilder builder = json();
            builder.row("stores", store()).row("resources", resource("r1")).row("resources", resource("r2"));
            builder.row("bundles", bundle("b1"));
            for (const Json& q : questions) builder.row("q-and-a", q);
            return builder.build();
        };
    };
    // Takes the row as an argument, unlike the review helpers, since these cases hold several
    // questions.
    const auto q = [](std::uint64_t row, std::string column, std::string message) {
        return at("import.json q-and-a", row, std::move(column), std::move(message));
    };
    // 999 letters and two blanks make 1001 characters, and it is refused: the question is measured
    // with its outer blanks, unlike a reply body.
    Json long_q = question();
    long_q["question"] = repeat("q", 999) + "  ";
    // 1000 characters in 2000 bytes, exactly at the limit, and expected to pass.
    Json q1000 = question();
    q1000["question"] = repeat("ё", 1000);
    Json q1001 = question();
    q1001["question"] = repeat("ё", 1001);
    Json r10001 = question();
    r10001["response"] = repeat("r", 10001);
    // Its key was added by the refused long_q, so it repeats.
    Json q999 = question();
    // Trimming the two blanks from long_q leaves exactly this text. Its own length is within the
    // limit, so the repeat is its only finding.
    q999["question"] = repeat("q", 999);
    // The fourth question holds two spaces and a no-break space; it is 3 characters long but still
    // refused, so that character has to count as blank. In the second case a different capital
    // letter makes another question, unlike categories, which ignore case. A set without products
    // gets no finding for the package here, only the one for the row.
    run({
        {"lengths and blanks",
         qa({long_q, q1000, q1001, question(R"({"question": " \u00a0 "})"), r10001,
             question(R"({"question": "Other?", "response": "  "})"), q999}),
         {q(1, "question", "1 to 1000 characters"), q(3, "question", "1 to 1000 characters"),
          q(4, "question", "1 to 1000 characters"), q(5, "response", "1 to 10000 characters"),
          q(6, "response", "1 to 10000 characters"), q(7, "question", "repeats for this resource")}},
        {"repeats differ only in outer blanks; another product does not repeat",
         qa({question(), question(R"({"question": "  Is it printable?\t"})"),
             question(R"({"source_id": "r2"})"), question(R"({"question": "is it printable?"})")}),
         {q(2, "question", "repeats for this resource")}},
        {"source_id of a bundle, of nothing, required columns",
         qa({question(R"({"source_id": "b1"})"), question(R"({"source_id": "zz"})"),
             question(R"({"source_id": null, "response": null})")}),
         {q(2, "source_id", "source_id 'zz' does not match a resource or bundle in this set"),
          q(3, "source_id", "required value is empty"), q(3, "response", "required value is empty")}},
        {"no products at all",
         [] { return json().row("stores", store()).row("q-and-a", question()).build(); },
         {q(1, "source_id", "source_id 'r1' does not match a resource or bundle in this set")}},
    });
}

// Some review columns, given as names in a product's name_values, are reported only for a CSV set
// that has reviews. The two flags of the helper switch these conditions off one at a time.
TEST_F(ValidateSet, ReviewNamesInNameValues) {
    const auto names = [](std::string list, bool from_json = false, bool with_review = true) {
        return [list = std::move(list), from_json, with_review] {
            SetBuilder builder = from_json ? json() : csv();
            // The list replaces the default name_values of r1, so it has to bring its own source
            // entry. The second resource keeps the default and should stay without findings.
            builder.row("stores", store())
                .row("resources", resource("r1", R"({"name_values": )" + list + "}"))
                .row("resources", resource("r2"));
            // Without this row the set has no reviews and the same names must pass unreported.
            if (with_review) builder.row("reviews", review());
            return builder.build();
        };
    };
    // Four of these are reported: "Reviewer 2", "Reviewer", "Reviewed on 12" and "listing_url".
    // The match is exact in case and allows one space and a number after the name, so "reviewer
    // 2", "Reviewer 2a", "Reviewer " and "Reviewer 2 3" pass. The element that is a text and the
    // one whose name is a number are passed over.
    const std::string mixed = R"([{"name": "source", "value": "tpt"}, {"name": "Reviewer 2", "value": "Ann"},
        {"name": "reviewer 2", "value": "x"}, {"name": "Reviewer 2a", "value": "x"}, {"name": "Reviewer ", "value": "x"},
        {"name": "Reviewer", "value": "x"}, {"name": "Reviewed on 12", "value": "x"}, {"name": "listing_url", "value": "x"},
        "Reviewer", {"name": 5}, {"name": "Reviewer 2 3", "value": "x"}])";
    run({
        {"CSV set with reviews", names(mixed),
         {at("resources.csv", 1, "name_values", "'Reviewer 2' comes from reviews.csv; remove it here"),
          at("resources.csv", 1, "name_values", "'Reviewer' comes from reviews.csv; remove it here"),
          at("resources.csv", 1, "name_values", "'Reviewed on 12' comes from reviews.csv; remove it here"),
          at("resources.csv", 1, "name_values", "'listing_url' comes from reviews.csv; remove it here")}},
        {"JSON set", names(mixed, true), {}},
        {"CSV set without reviews", names(mixed, false, false), {}},
        {"bundles too, with the bundles label",
         [] {
             // The finding carries the label of the table that holds the row, while its message
             // names the reviews table. The source entry is repeated in the patch so that the
             // bundle keeps its "tpt" pair.
             return shop()
                 .row("bundles", bundle("b1", R"({"name_values": [{"name": "source", "value": "tpt"},
                                                                    {"name": "Reviewed on", "value": "x"}]})"))
                 .row("reviews", review())
                 .build();
         },
         {at("bundles.csv", 1, "name_values", "'Reviewed on' comes from reviews.csv; remove it here")}},
    });
}

// Puts a fault into each section at once to pin down the order: store rows, logos, resources,
// bundles, bundle items, reviews, questions, and last the review names in name_values. That last
// finding is about resource row 1 but does not stand with the other findings of that row.
TEST_F(ValidateSet, FindingsComeInSectionOrder) {
    // The set has JSON labels, yet json_origin(false) makes it count as not read from JSON.
    // Without that call the name_values check would not run, as the JSON case of the test before
    // shows, and the last expected finding would be missing.
    const ImportSet set =
        json()
            .row("stores", store(R"({"store_key": "Bad", "logo_path": "images/c.png"})"))
            .row("stores", store(R"({"store_key": "b", "logo_path": "files/a.pdf"})"))
            .row("resources", resource("r1", R"({"subject": "Maths",
                 "name_values": [{"name": "source", "value": "tpt"}, {"name": "Reviewer 2", "value": "x"}]})"))
            .row("resources", resource("r2"))
            .row("bundles", bundle("b1", R"({"price_cents": -5, "bundle_items": [{"source": "tpt", "source_id": "r1"},
                                                                                 {"source": "tpt", "source_id": "zz"}]})"))
            .row("reviews", review(R"({"rating": 9})"))
            .row("q-and-a", question(R"({"source_id": "nope"})"))
            .json_origin(false)
            .build();
    const std::vector<SetIssue> want = {
        at("import.json stores", 1, "store_key", "'Bad' is not a valid store key"),
        whole("import.json stores", "logo_path",
              "every store that sets logo_path must name the same file (one photo per seller)"),
        at("import.json resources", 1, "subject", "'Maths' is not a format v1 subject"),
        at("import.json bundles", 1, "price_cents", "must not be negative"),
        at("import.json bundles", 1, "bundle_items", "source_id 'zz' is not in import.json resources or already uploaded"),
        at("import.json reviews", 1, "rating", "must be 1 to 5"),
        at("import.json q-and-a", 1, "source_id", "source_id 'nope' does not match a resource or bundle in this set"),
        at("import.json resources", 1, "name_values", "'Reviewer 2' comes from import.json reviews; remove it here"),
    };
    EXPECT_EQ(show(validate_set(set, {}, {})), show(want));
}

// Calls the function directly with a list that already holds findings, as it would after other
// checks have reported on the same row.
TEST(CheckRequiredValues, SuppressedOnlyBySameFileRowAndColumn) {
    ImportRow row;
    row.table = "resources";
    row.row = 3;
    row.cells = json_of(R"({"source_id": "r1"})");
    const std::vector<std::string_view> columns = {"source_id", "title", "price_cents", "subject"};

    // The first two entries match row 3 of the same file and silence price_cents and title,
    // although the price finding has a different message. The two for subject differ in row or in
    // file and silence nothing, so subject is the one column still reported.
    std::vector<SetIssue> findings = {
        at("resources.csv", 3, "price_cents", "'abc' is not a whole number"),
        at("resources.csv", 3, "title", "required value is empty"),
        at("resources.csv", 4, "subject", "required value is empty"),
        at("other.csv", 3, "subject", "required value is empty"),
    };
    // Copied before the call because findings is changed in place. Comparing against the copy plus
    // one entry shows that older findings stay untouched and the new one goes to the end.
    const std::vector<SetIssue> before = findings;
    check_required_values(row, "resources.csv", columns, findings);
    std::vector<SetIssue> want = before;
    want.push_back(at("resources.csv", 3, "subject", "required value is empty"));
    EXPECT_EQ(show(findings), show(want));

    // With nothing reported yet, each missing column gets a finding in the order of the column
    // list, not of the row. The source_id is given and so is left out.
    std::vector<SetIssue> empty;
    check_required_values(row, "resources.csv", columns, empty);
    EXPECT_EQ(show(empty), show(std::vector<SetIssue>{at("resources.csv", 3, "title", "required value is empty"),
                                                      at("resources.csv", 3, "price_cents", "required value is empty"),
                                                      at("resources.csv", 3, "subject", "required value is empty")}));
}

// The four rows cover a normal id, a number as id, no id, and a repeated id without a source. The
// bundles table is removed to check that an absent table gives an empty result and no failure.
TEST(CollectSource, IdsAndPairs) {
    const ImportSet set = SetBuilder()
                              .json_set()
                              .rows("resources", R"([
                                  {"source_id": "r1", "name_values": [{"name": "source", "value": "tpt"}]},
                                  {"source_id": 5, "name_values": [{"name": "source", "value": "tpt"}]},
                                  {"title": "no id"},
                                  {"source_id": "r1"}])")
                              .without_table("bundles")
                              .build();
    // The two r1 rows fall together into one entry, and the number 5 is dropped, not turned into
    // "5".
    EXPECT_EQ(collect_source_ids(set, "resources"), (std::unordered_set<std::string>{"r1"}));
    EXPECT_TRUE(collect_source_ids(set, "bundles").empty());
    // Unlike the ids, no row is dropped here: the number and the missing id both become "", and
    // the missing source does too. The two r1 rows stay apart because only one of them has the
    // source "tpt", so four rows give four pairs.
    EXPECT_EQ(collect_source_pairs(set, "resources"),
              (ItemPairSet{ItemPair{"tpt", "r1"}, ItemPair{"tpt", ""}, ItemPair{"", ""}, ItemPair{"", "r1"}}));
    EXPECT_TRUE(collect_source_pairs(set, "bundles").empty());
}

}  // namespace
}  // namespace vd::format
