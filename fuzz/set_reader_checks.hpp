// File: fuzz/set_reader_checks.hpp
// What must hold for any bytes given to the set readers: the fuzz targets abort when it does
// not, and the regression test replays saved inputs through the same checks. Pure; any thread.
#pragma once

#include "vd-core/format/csv_reader.hpp"
#include "vd-core/format/json_reader.hpp"
#include "vd-core/format/set.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/text.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace vd::fuzz {

// Empty when the reading is sound, else what broke.
inline std::string set_reading_fault(const format::LoadedSet& loaded) {
    for (const format::SetIssue& f : loaded.findings) {
        if (!util::is_valid_utf8(f.file) || !util::is_valid_utf8(f.column) ||
            !util::is_valid_utf8(f.message)) {
            return "a finding is not valid UTF-8: " + util::repair_utf8(f.message);
        }
        try {
            // The check report dumps findings with the library's strict dump.
            (void)Json(f.message).dump();
            (void)Json(f.column).dump();
        } catch (const std::exception& e) {
            return std::string("a finding does not dump: ") + e.what();
        }
    }
    for (const auto& [table, rows] : loaded.set.tables) {
        std::uint64_t last = 0;
        for (const format::ImportRow& row : rows) {
            if (row.table != table) return "a row names another table";
            if (row.row <= last) return "row numbers do not increase";
            last = row.row;
            if (!row.cells.is_object()) return "cells are not an object";
            for (auto it = row.cells.begin(); it != row.cells.end(); ++it) {
                const Json& value = *it;
                if (value.is_null() ||
                    (value.is_string() && value.get_ref<const std::string&>().empty()) ||
                    (value.is_array() && value.empty())) {
                    return "an empty value was kept in " + it.key();
                }
                try {
                    (void)value.dump();
                } catch (const std::exception& e) {
                    return std::string("a cell does not dump: ") + e.what();
                }
            }
        }
    }
    return {};
}

// The CSV target: the first byte picks the table, the rest is the file's content.
inline std::string csv_input_fault(std::string_view data) {
    static constexpr std::array<std::string_view, 4> TABLES{"stores", "resources", "reviews",
                                                            "bundles"};
    const std::string_view table =
        data.empty() ? TABLES[0] : TABLES[static_cast<unsigned char>(data[0]) % TABLES.size()];
    const std::string_view bytes = data.empty() ? data : data.substr(1);

    // The reader parses the text after a leading byte order mark, so the records it may build
    // rows from are those of that text.
    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const format::CsvRecords records = format::parse_csv_records(text);
    for (const auto& record : records.records) {
        if (record.empty()) return "a record without cells";
    }
    format::LoadedSet loaded{format::new_import_set("fuzz", false), {}};
    format::read_csv_table(loaded, table, bytes);
    if (loaded.set.tables.at(std::string(table)).size() > records.records.size()) {
        return "more rows than records";
    }
    return set_reading_fault(loaded);
}

// The JSON target: the whole input is the document.
inline std::string json_input_fault(std::string_view data) {
    const format::LoadedSet loaded =
        format::read_json_set(format::new_import_set("fuzz", true), "import.json", data);
    if (loaded.set.file_labels.at("resources") != "import.json resources") return "labels not set";
    return set_reading_fault(loaded);
}

}  // namespace vd::fuzz
