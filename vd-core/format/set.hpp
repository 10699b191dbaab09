// File: format/set.hpp
// The records every part of the core passes around: a loaded import set, one row of one of
// its tables, and one finding about a set. A set is filled by exactly one reader, then only
// read; copies share one links map.
#pragma once

#include "vd-core/format/set_files.hpp"
#include "vd-core/util/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::format {

struct ImportRow {
    std::string table;
    Json cells = Json::object();  // column -> value, in the order met; no empty values
    std::uint64_t row = 0;        // from 1 within its table
};

struct SetIssue {
    std::string file;                  // file label of the table, or a file name
    std::optional<std::uint64_t> row;  // absent: whole file or table; 0: a CSV header
    std::string column;                // "file", "header", "(row)", "(document)" or a column
    std::string message;

    friend bool operator==(const SetIssue&, const SetIssue&) = default;
};

struct ImportSet {
    std::string location;
    std::string part_key;
    std::vector<std::string> notes;
    SetFiles files;
    // Keyed by table name, so map order is name order: walk tables in format order instead.
    std::map<std::string, std::vector<ImportRow>> tables;
    std::map<std::string, std::string> file_labels;
    bool json_origin = false;
};

[[nodiscard]] ImportSet new_import_set(std::string_view location, bool json_origin);

[[nodiscard]] SetIssue new_set_issue(std::string_view file, std::optional<std::uint64_t> row,
                                     std::string_view column, std::string_view message);

// The table's file label, or the table name when it has none.
[[nodiscard]] std::string file_name_of_table(const ImportSet& set, std::string_view table);

// The value of the first name_values item named exactly "source" whose value is a text with a
// non-blank character, untrimmed; "" when there is none.
[[nodiscard]] std::string source_of_row(const Json& cells);

}  // namespace vd::format
