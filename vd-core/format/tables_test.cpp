#include "vd-core/format/tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vd::format {
namespace {

using Names = std::vector<std::string>;

const Names STORE_COLUMNS{"store_key",      "store_name",     "description", "tagline",
                          "bio",            "banner_path",    "banner_focal_x",
                          "banner_focal_y", "active",         "default_for_new_resources"};

const Names RESOURCE_COLUMNS{
    "source_id",          "name_values",        "source_url",
    "title",              "description",        "snippet",
    "price_cents",        "on_sale",            "sale_price_cents",
    "discount_price_cents", "additional_license_price_cents", "tax_code",
    "resource_type",      "subject",            "subjects",
    "topics",             "grades",             "standards",
    "keywords",           "tags",               "formats",
    "pages",              "teaching_duration",  "answer_key_included",
    "ai_level",           "canva_template_url", "included_files",
    "file_path",          "file_sha512",        "cover_path",
    "previews",           "preview_pdf_path",   "preview_video_path",
    "draft",              "show_on_store",      "show_on_marketplace",
    "full_preview_enabled", "store_key",        "store_categories",
    "publish_at",         "publish_zone"};

const Names REVIEW_COLUMNS{"source_id",        "rating",      "body",
                           "title",            "met_expectations", "great_value",
                           "standards_aligned", "grades_used", "reviewer",
                           "listing_url",      "reviewed_on", "review_source_id"};

const Names QA_COLUMNS{"source_id", "question", "response"};

Names bundle_columns() {
    Names columns = RESOURCE_COLUMNS;
    columns.insert(columns.end(), {"bundle_items", "bonus_title", "bonus_description"});
    return columns;
}

bool has(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(Tables, FiveTablesInFixedOrderWithFileNamesAndListKeys) {
    const auto list = tables();
    ASSERT_EQ(list.size(), 5u);
    const std::array<std::array<std::string_view, 3>, 5> expected{{
        {"stores", "stores.csv", "stores"},
        {"resources", "resources.csv", "resources"},
        {"reviews", "reviews.csv", "reviews"},
        {"bundles", "bundles.csv", "bundles"},
        {"q-and-a", "q-and-a.csv", "q-and-a"},
    }};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list[i].name, expected[i][0]);
        EXPECT_EQ(list[i].csv_file, expected[i][1]);
        EXPECT_EQ(list[i].json_key, expected[i][2]);
        EXPECT_EQ(table_names()[i], expected[i][0]);
        EXPECT_EQ(table_info(expected[i][0]), &list[i]);
    }
    EXPECT_EQ(table_info("Stores"), nullptr);
    EXPECT_EQ(table_info("stores.csv"), nullptr);
}

TEST(Tables, ColumnListsInFormatOrder) {
    struct Case {
        std::string_view table;
        std::size_t count;
        Names columns;
    };
    const Case cases[] = {
        {"stores", 10, STORE_COLUMNS},      {"resources", 41, RESOURCE_COLUMNS},
        {"reviews", 12, REVIEW_COLUMNS},    {"bundles", 44, bundle_columns()},
        {"q-and-a", 3, QA_COLUMNS},
        // Any other name falls back to the q-and-a columns; letter case counts.
        {"", 3, QA_COLUMNS},                {"Stores", 3, QA_COLUMNS},
        {"stores.csv", 3, QA_COLUMNS},      {"nonsense", 3, QA_COLUMNS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table));
        const Names got = format_v1_columns(c.table);
        EXPECT_EQ(got.size(), c.count);
        EXPECT_EQ(got, c.columns);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size())
            << "a column appears twice";
    }
}

TEST(Tables, BundlesAreResourcesFollowedByTheThreeBundleColumns) {
    Names expected = format_v1_columns("resources");
    expected.insert(expected.end(), {"bundle_items", "bonus_title", "bonus_description"});
    EXPECT_EQ(format_v1_columns("bundles"), expected);
}

TEST(Tables, JsonOnlyKeysAreNotColumns) {
    struct Case {
        std::string_view table;
        std::vector<std::string_view> keys;
    };
    const Case cases[] = {
        {"stores", {"categories", "logo_path"}},
        {"resources", {}},
        {"reviews", {"reply"}},
        {"bundles", {}},
        {"q-and-a", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table));
        EXPECT_EQ(json_only_keys(c.table), c.keys);
        const Names columns = format_v1_columns(c.table);
        for (std::string_view key : {"categories", "logo_path", "reply"}) {
            EXPECT_FALSE(has(columns, key)) << key;
        }
    }
}

TEST(Tables, ColumnKindGoesByNameInEveryTable) {
    struct Case {
        std::string_view column;
        CellKind kind;
    };
    const Case cases[] = {
        {"rating", CellKind::whole_number},
        {"price_cents", CellKind::whole_number},
        {"banner_focal_x", CellKind::whole_number},
        {"banner_focal_y", CellKind::whole_number},
        {"sale_price_cents", CellKind::whole_number},
        {"discount_price_cents", CellKind::whole_number},
        {"additional_license_price_cents", CellKind::whole_number},
        {"active", CellKind::true_false},
        {"default_for_new_resources", CellKind::true_false},
        {"on_sale", CellKind::true_false},
        {"answer_key_included", CellKind::true_false},
        {"draft", CellKind::true_false},
        {"show_on_store", CellKind::true_false},
        {"show_on_marketplace", CellKind::true_false},
        {"full_preview_enabled", CellKind::true_false},
        {"met_expectations", CellKind::true_false},
        {"great_value", CellKind::true_false},
        {"standards_aligned", CellKind::true_false},
        {"categories", CellKind::list_of_texts},
        {"subjects", CellKind::list_of_texts},
        {"topics", CellKind::list_of_texts},
        {"grades", CellKind::list_of_texts},
        {"standards", CellKind::list_of_texts},
        {"keywords", CellKind::list_of_texts},
        {"tags", CellKind::list_of_texts},
        {"formats", CellKind::list_of_texts},
        {"previews", CellKind::list_of_texts},
        {"store_categories", CellKind::list_of_texts},
        {"grades_used", CellKind::list_of_texts},
        {"name_values", CellKind::name_value_list},
        {"pages", CellKind::page_counts},
        {"included_files", CellKind::included_files},
        {"bundle_items", CellKind::bundle_items},
        {"reply", CellKind::reply},
        {"subject", CellKind::text},
        {"cover_path", CellKind::text},
        {"reviewed_on", CellKind::text},
        {"logo_path", CellKind::text},
        {"no_such_column", CellKind::text},
        {"Rating", CellKind::text},
        {"", CellKind::text},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(column_kind(c.column), c.kind) << c.column;
    }
}

TEST(Tables, UntrimmedColumns) {
    std::vector<std::string> untrimmed;
    std::set<std::string> all;
    for (const TableInfo& table : tables()) {
        for (const std::string& column : format_v1_columns(table.name)) all.insert(column);
    }
    for (const std::string& column : all) {
        if (is_untrimmed_column(column)) untrimmed.push_back(column);
    }
    EXPECT_EQ(untrimmed, (std::vector<std::string>{"bio", "body", "bonus_description",
                                                   "description"}));
    EXPECT_FALSE(is_untrimmed_column("Description"));
}

TEST(Tables, RequiredColumns) {
    struct Case {
        std::string_view table;
        bool json_origin;
        std::vector<std::string_view> columns;
    };
    const std::vector<std::string_view> resource{"source_id",   "name_values", "title",
                                                 "description", "price_cents", "subject",
                                                 "cover_path"};
    std::vector<std::string_view> bundle = resource;
    bundle.push_back("bundle_items");
    const Case cases[] = {
        {"stores", false, {"store_key", "store_name", "description"}},
        {"stores", true, {"store_key", "store_name", "description"}},
        {"resources", false, resource},
        {"resources", true, resource},
        {"bundles", false, bundle},
        {"bundles", true, bundle},
        {"reviews", false, {"source_id", "rating", "body", "reviewer", "reviewed_on"}},
        {"reviews", true, {"source_id", "rating", "body"}},
        {"q-and-a", false, {"source_id", "question", "response"}},
        {"q-and-a", true, {"source_id", "question", "response"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + (c.json_origin ? " json" : " csv"));
        const auto got = required_columns(c.table, c.json_origin);
        EXPECT_EQ(got, c.columns);
        const Names columns = format_v1_columns(c.table);
        for (std::string_view column : got) EXPECT_TRUE(has(columns, column)) << column;
    }
}

TEST(Tables, SubjectNames) {
    const std::vector<std::string_view> expected{
        "Math",
        "English Language Arts",
        "Reading & Literacy",
        "Science",
        "Social Studies",
        "History",
        "Art",
        "Music",
        "Drama & Stage Arts",
        "Dance",
        "Physical Education",
        "Health & Wellness",
        "World Languages",
        "English Language Learners (ELL/ESL)",
        "Special Education",
        "Early Childhood",
        "Social-Emotional Learning",
        "Character Education",
        "Bible & Religious Studies",
        "Homeschool",
        "Adult Education",
        "Career Education",
        "Technical Education",
        "Business Education",
        "Technology & Computer Science",
        "Thinking & Study Skills",
        "Test Prep",
        "School Counseling",
        "Classroom Management",
        "Teacher Tools",
        "Holidays & Seasonal",
    };
    ASSERT_EQ(expected.size(), 31u);
    EXPECT_EQ(std::vector<std::string_view>(SUBJECT_NAMES.begin(), SUBJECT_NAMES.end()), expected);
    // The placeholder for a subject still to be chosen is not a subject.
    EXPECT_EQ(std::find(SUBJECT_NAMES.begin(), SUBJECT_NAMES.end(), "Unknown"),
              SUBJECT_NAMES.end());
}

TEST(Tables, ResourceTypes) {
    const std::vector<std::string_view> expected{
        "Digital Download", "Worksheets",            "Task Cards", "Bell Ringers",
        "Lesson Plans",     "Centers",               "Assessments", "Posters",
        "Games",            "Interactive Notebooks", "Projects",   "Writing Prompts",
        "Other"};
    ASSERT_EQ(expected.size(), 13u);
    EXPECT_EQ(std::vector<std::string_view>(RESOURCE_TYPES.begin(), RESOURCE_TYPES.end()),
              expected);
}

TEST(Tables, GradeCodesAndRank) {
    const std::vector<std::string_view> expected{
        "PREK", "K", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12",
        "COLLEGE", "UNDERGRADUATE", "POST_GRADUATE", "HIGHER", "ADULT", "HOMESCHOOL", "STAFF",
        "NOT_SPECIFIC"};
    ASSERT_EQ(expected.size(), 22u);
    EXPECT_EQ(std::vector<std::string_view>(GRADE_CODES.begin(), GRADE_CODES.end()), expected);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(grade_rank(expected[i]), i) << expected[i];
    }

    struct Case {
        std::string_view code;
        std::size_t rank;
    };
    const Case cases[] = {
        {"PREK", 0}, {"12", 13}, {"NOT_SPECIFIC", 21}, {"k", 99},      {"PreK", 99},
        {"", 99},    {" K", 99}, {"K ", 99},           {"Grade 1", 99}, {"01", 99},
        {"13", 99},  {"Unknown", 99},
    };
    for (const Case& c : cases) EXPECT_EQ(grade_rank(c.code), c.rank) << "'" << c.code << "'";
}

}  // namespace
}  // namespace vd::format
