// File: format/tables.hpp
// The import format version 1 as data: the five tables in their fixed order, their file
// names and JSON list keys, the column lists, the kind of every column, the required columns
// and the three vocabularies. Everything here is constant and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vd::format {

struct TableInfo {
    std::string_view name;      // "stores"
    std::string_view csv_file;  // "stores.csv"
    std::string_view json_key;  // "stores"
};

// The five tables in their fixed order: stores, resources, reviews, bundles, q-and-a.
[[nodiscard]] std::span<const TableInfo> tables();
[[nodiscard]] const std::array<std::string_view, 5>& table_names();
// The table of that name, or nullptr for any other name.
[[nodiscard]] const TableInfo* table_info(std::string_view name);

enum class CellKind {
    text,
    whole_number,
    true_false,
    list_of_texts,
    name_value_list,
    page_counts,
    included_files,
    bundle_items,
    reply,
};

// The column list of a table in format order; any other name gives the q-and-a columns.
[[nodiscard]] std::vector<std::string> format_v1_columns(std::string_view table);

// The kind of a column, by its name alone (the same in every table); text for any other name.
[[nodiscard]] CellKind column_kind(std::string_view column);

// The four text columns whose CSV cells are taken without trimming.
[[nodiscard]] bool is_untrimmed_column(std::string_view column);

// Keys a JSON row may carry beyond the column list: stores {categories, logo_path},
// reviews {reply}; none for the other tables.
[[nodiscard]] std::vector<std::string_view> json_only_keys(std::string_view table);

// Columns a row must have a value in. For reviews, reviewer and reviewed_on are required
// only when the set was not read from JSON.
[[nodiscard]] std::vector<std::string_view> required_columns(std::string_view table, bool json_origin);

extern const std::array<std::string_view, 31> SUBJECT_NAMES;
extern const std::array<std::string_view, 22> GRADE_CODES;
extern const std::array<std::string_view, 13> RESOURCE_TYPES;

// Position of a grade code in GRADE_CODES (from 0), or 99 for any other text (case-sensitive).
[[nodiscard]] std::size_t grade_rank(std::string_view code);

}  // namespace vd::format
