#include "vd-core/format/tables.hpp"

#include <algorithm>

namespace vd::format {

namespace {

constexpr std::array<TableInfo, 5> TABLES{{
    {"stores", "stores.csv", "stores"},
    {"resources", "resources.csv", "resources"},
    {"reviews", "reviews.csv", "reviews"},
    {"bundles", "bundles.csv", "bundles"},
    {"q-and-a", "q-and-a.csv", "q-and-a"},
}};

constexpr std::array<std::string_view, 5> TABLE_NAMES{"stores", "resources", "reviews", "bundles",
                                                      "q-and-a"};

constexpr std::array<std::string_view, 10> STORE_COLUMNS{
    "store_key",   "store_name",     "description",    "tagline", "bio",
    "banner_path", "banner_focal_x", "banner_focal_y", "active",  "default_for_new_resources",
};

constexpr std::array<std::string_view, 41> RESOURCE_COLUMNS{
    "source_id",
    "name_values",
    "source_url",
    "title",
    "description",
    "snippet",
    "price_cents",
    "on_sale",
    "sale_price_cents",
    "discount_price_cents",
    "additional_license_price_cents",
    "tax_code",
    "resource_type",
    "subject",
    "subjects",
    "topics",
    "grades",
    "standards",
    "keywords",
    "tags",
    "formats",
    "pages",
    "teaching_duration",
    "answer_key_included",
    "ai_level",
    "canva_template_url",
    "included_files",
    "file_path",
    "file_sha512",
    "cover_path",
    "previews",
    "preview_pdf_path",
    "preview_video_path",
    "draft",
    "show_on_store",
    "show_on_marketplace",
    "full_preview_enabled",
    "store_key",
    "store_categories",
    "publish_at",
    "publish_zone",
};

constexpr std::array<std::string_view, 3> BUNDLE_EXTRA_COLUMNS{"bundle_items", "bonus_title",
                                                               "bonus_description"};

constexpr std::array<std::string_view, 12> REVIEW_COLUMNS{
    "source_id",         "rating",      "body",     "title",
    "met_expectations",  "great_value", "standards_aligned", "grades_used",
    "reviewer",          "listing_url", "reviewed_on",       "review_source_id",
};

constexpr std::array<std::string_view, 3> QA_COLUMNS{"source_id", "question", "response"};

constexpr std::array<std::string_view, 7> WHOLE_NUMBER_COLUMNS{
    "rating",           "price_cents",          "banner_focal_x",
    "banner_focal_y",   "sale_price_cents",     "discount_price_cents",
    "additional_license_price_cents",
};

constexpr std::array<std::string_view, 11> TRUE_FALSE_COLUMNS{
    "active",        "default_for_new_resources", "on_sale",          "answer_key_included",
    "draft",         "show_on_store",             "show_on_marketplace", "full_preview_enabled",
    "met_expectations", "great_value",            "standards_aligned",
};

constexpr std::array<std::string_view, 11> LIST_OF_TEXTS_COLUMNS{
    "categories", "subjects", "topics",   "grades",           "standards",   "keywords",
    "tags",       "formats",  "previews", "store_categories", "grades_used",
};

constexpr std::array<std::string_view, 4> UNTRIMMED_COLUMNS{"description", "bio", "body",
                                                            "bonus_description"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

template <std::size_t N>
void append(std::vector<std::string>& out, const std::array<std::string_view, N>& list) {
    for (std::string_view name : list) out.emplace_back(name);
}

}  // namespace

constinit const std::array<std::string_view, 31> SUBJECT_NAMES{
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

constinit const std::array<std::string_view, 22> GRADE_CODES{
    "PREK", "K",  "1",       "2",             "3",             "4",      "5",     "6",
    "7",    "8",  "9",       "10",            "11",            "12",     "COLLEGE",
    "UNDERGRADUATE", "POST_GRADUATE", "HIGHER", "ADULT", "HOMESCHOOL", "STAFF", "NOT_SPECIFIC",
};

constinit const std::array<std::string_view, 13> RESOURCE_TYPES{
    "Digital Download", "Worksheets", "Task Cards", "Bell Ringers",          "Lesson Plans",
    "Centers",          "Assessments", "Posters",   "Games",                 "Interactive Notebooks",
    "Projects",         "Writing Prompts", "Other",
};

std::span<const TableInfo> tables() { return TABLES; }

const std::array<std::string_view, 5>& table_names() { return TABLE_NAMES; }

const TableInfo* table_info(std::string_view name) {
    for (const TableInfo& table : TABLES) {
        if (table.name == name) return &table;
    }
    return nullptr;
}

std::vector<std::string> format_v1_columns(std::string_view table) {
    std::vector<std::string> columns;
    if (table == "stores") {
        append(columns, STORE_COLUMNS);
    } else if (table == "resources") {
        append(columns, RESOURCE_COLUMNS);
    } else if (table == "reviews") {
        append(columns, REVIEW_COLUMNS);
    } else if (table == "bundles") {
        append(columns, RESOURCE_COLUMNS);
        append(columns, BUNDLE_EXTRA_COLUMNS);
    } else {
        append(columns, QA_COLUMNS);
    }
    return columns;
}

CellKind column_kind(std::string_view column) {
    if (contains(WHOLE_NUMBER_COLUMNS, column)) return CellKind::whole_number;
    if (contains(TRUE_FALSE_COLUMNS, column)) return CellKind::true_false;
    if (contains(LIST_OF_TEXTS_COLUMNS, column)) return CellKind::list_of_texts;
    if (column == "name_values") return CellKind::name_value_list;
    if (column == "pages") return CellKind::page_counts;
    if (column == "included_files") return CellKind::included_files;
    if (column == "bundle_items") return CellKind::bundle_items;
    if (column == "reply") return CellKind::reply;
    return CellKind::text;
}

bool is_untrimmed_column(std::string_view column) { return contains(UNTRIMMED_COLUMNS, column); }

std::vector<std::string_view> json_only_keys(std::string_view table) {
    if (table == "stores") return {"categories", "logo_path"};
    if (table == "reviews") return {"reply"};
    return {};
}

std::vector<std::string_view> required_columns(std::string_view table, bool json_origin) {
    if (table == "stores") return {"store_key", "store_name", "description"};
    if (table == "resources") {
        return {"source_id", "name_values", "title", "description", "price_cents", "subject",
                "cover_path"};
    }
    if (table == "bundles") {
        return {"source_id", "name_values", "title",      "description",
                "price_cents", "subject",   "cover_path", "bundle_items"};
    }
    if (table == "reviews") {
        if (json_origin) return {"source_id", "rating", "body"};
        return {"source_id", "rating", "body", "reviewer", "reviewed_on"};
    }
    if (table == "q-and-a") return {"source_id", "question", "response"};
    return {};
}

std::size_t grade_rank(std::string_view code) {
    for (std::size_t i = 0; i < GRADE_CODES.size(); ++i) {
        if (GRADE_CODES[i] == code) return i;
    }
    return 99;
}

}  // namespace vd::format
