// File: tests/support/set_builder.hpp
// Builds an ImportSet for tests straight from inline JSON rows, table by table, without going
// through the readers. Rows are numbered from 1 per table in the order added; values the
// readers never keep (null, "", []) are dropped, as the readers do. Labels default to the CSV
// file names; `json_set` and `export_part` switch them to the JSON and export-part forms.
// A builder is used by one thread at a time.
#pragma once

#include "vd-core/format/set.hpp"
#include "vd-core/util/json.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::test {

class SetBuilder {
public:
    SetBuilder();

    // Read from JSON: json_origin true, labels "<file> <table>".
    SetBuilder& json_set(std::string_view file_name = "import.json");
    // An export part: as json_set, with part_key set and "<key>/" in front of every label.
    SetBuilder& export_part(std::string_view key, std::string_view file_name = "import.json");

    SetBuilder& json_origin(bool value);
    SetBuilder& part_key(std::string_view key);
    SetBuilder& label(std::string_view table, std::string_view label);
    // Named files come from this folder (location and files both set).
    SetBuilder& folder(const std::filesystem::path& path);
    SetBuilder& files(format::SetFiles files);

    // Appends rows from a JSON array of objects (a parse failure is a test failure).
    SetBuilder& rows(std::string_view table, std::string_view json_array);
    SetBuilder& rows(std::string_view table, const char* json_array) {
        return rows(table, std::string_view(json_array));
    }
    SetBuilder& rows(std::string_view table, const std::string& json_array) {
        return rows(table, std::string_view(json_array));
    }
    SetBuilder& rows(std::string_view table, const Json& array);
    // Appends one row from a JSON object.
    SetBuilder& row(std::string_view table, std::string_view json_object);
    SetBuilder& row(std::string_view table, const char* json_object) {
        return row(table, std::string_view(json_object));
    }
    SetBuilder& row(std::string_view table, const std::string& json_object) {
        return row(table, std::string_view(json_object));
    }
    SetBuilder& row(std::string_view table, const Json& object);
    // Leaves the table out of the set altogether.
    SetBuilder& without_table(std::string_view table);

    [[nodiscard]] format::ImportSet build() const;

private:
    format::ImportSet m_set;
    std::optional<std::string> m_json_file;
    std::string m_label_prefix;
    std::map<std::string, std::string> m_labels;  // explicit labels win over the defaults
};

// Parses inline JSON written in a test; a parse failure is a test failure and gives null.
[[nodiscard]] Json json_of(std::string_view text);

}  // namespace vd::test
