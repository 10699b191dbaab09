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

// A set as a reader leaves it, with the findings in the order they were made.
struct LoadedSet {
    ImportSet set;
    std::vector<SetIssue> findings;
};

[[nodiscard]] ImportSet new_import_set(std::string_view location, bool json_origin);

[[nodiscard]] SetIssue new_set_issue(std::string_view file, std::optional<std::uint64_t> row,
                                     std::string_view column, std::string_view message);

// What a reader may hold while reading one file: a number of bytes per byte of the file plus
// an allowance. The readers count the rows, values and findings they keep (as the allocator
// hands out their memory) and stop at the first that would go over, with one finding
// (TOO_MANY_VALUES), so that no shape of file can make them hold much more than its size.
struct ReadingLimits {
    std::size_t per_byte;
    std::size_t allowance;
};

class ReadingBudget {
public:
    ReadingBudget(std::size_t file_size, ReadingLimits limits)
        : m_left(file_size * limits.per_byte + limits.allowance) {}

    // False, and nothing spent, when `bytes` would go over.
    [[nodiscard]] bool spend(std::size_t bytes) {
        if (bytes > m_left) return false;
        m_left -= bytes;
        return true;
    }
    [[nodiscard]] std::size_t left() const { return m_left; }

    // The heap bytes of a text's own buffer beyond the short-string space.
    [[nodiscard]] static std::size_t text_bytes(std::size_t length) {
        return length > 15 ? (length + 1 + 8 + 15) & ~std::size_t{15} : 0;
    }
    [[nodiscard]] static std::size_t issue_bytes(const SetIssue& issue) {
        return sizeof(SetIssue) + text_bytes(issue.file.size()) + text_bytes(issue.column.size()) +
               text_bytes(issue.message.size());
    }
    // A row with `members` cells, their values not counted.
    [[nodiscard]] static std::size_t row_bytes(std::size_t members) {
        return sizeof(ImportRow) + 32 + members * sizeof(Json::object_t::Container::value_type);
    }

private:
    std::size_t m_left;
};

// The finding's message when a reader stops for its budget.
inline constexpr std::string_view TOO_MANY_VALUES =
    "too many values for a file of this size; the rest of the file is not read";

// The table's file label, or the table name when it has none.
[[nodiscard]] std::string file_name_of_table(const ImportSet& set, std::string_view table);

// The value of the first name_values item named exactly "source" whose value is a text with a
// non-blank character, untrimmed; "" when there is none.
[[nodiscard]] std::string source_of_row(const Json& cells);

}  // namespace vd::format
