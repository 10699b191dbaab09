#include "tests/support/set_builder.hpp"

#include "vd-core/format/tables.hpp"

#include <gtest/gtest.h>

namespace vd::test {
namespace {

bool is_empty_value(const Json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_array() && value.empty());
}

}  // namespace

Json json_of(std::string_view text) {
    auto parsed = util::parse_json(text);
    if (!parsed) {
        ADD_FAILURE() << "test JSON does not parse: " << parsed.error().message;
        return Json();
    }
    return std::move(*parsed);
}

SetBuilder::SetBuilder() : m_set(format::new_import_set("", false)) {}

SetBuilder& SetBuilder::json_set(std::string_view file_name) {
    m_set.json_origin = true;
    m_json_file = std::string(file_name);
    return *this;
}

SetBuilder& SetBuilder::export_part(std::string_view key, std::string_view file_name) {
    json_set(file_name);
    m_set.part_key = std::string(key);
    m_label_prefix = std::string(key) + "/";
    return *this;
}

SetBuilder& SetBuilder::json_origin(bool value) {
    m_set.json_origin = value;
    return *this;
}

SetBuilder& SetBuilder::part_key(std::string_view key) {
    m_set.part_key = std::string(key);
    return *this;
}

SetBuilder& SetBuilder::label(std::string_view table, std::string_view label) {
    m_labels[std::string(table)] = std::string(label);
    return *this;
}

SetBuilder& SetBuilder::folder(const std::filesystem::path& path) {
    m_set.location = path.string();
    m_set.files = format::Folder{path};
    return *this;
}

SetBuilder& SetBuilder::files(format::SetFiles files) {
    m_set.files = std::move(files);
    return *this;
}

SetBuilder& SetBuilder::rows(std::string_view table, std::string_view json_array) {
    return rows(table, json_of(json_array));
}

SetBuilder& SetBuilder::rows(std::string_view table, const Json& array) {
    if (!array.is_array()) {
        ADD_FAILURE() << "rows of " << table << " must be a JSON array";
        return *this;
    }
    for (const Json& object : array) row(table, object);
    return *this;
}

SetBuilder& SetBuilder::row(std::string_view table, std::string_view json_object) {
    return row(table, json_of(json_object));
}

SetBuilder& SetBuilder::row(std::string_view table, const Json& object) {
    if (!object.is_object()) {
        ADD_FAILURE() << "a row of " << table << " must be a JSON object";
        return *this;
    }
    std::vector<format::ImportRow>& rows = m_set.tables[std::string(table)];
    format::ImportRow row;
    row.table = std::string(table);
    row.row = rows.size() + 1;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!is_empty_value(it.value())) row.cells[it.key()] = it.value();
    }
    rows.push_back(std::move(row));
    return *this;
}

SetBuilder& SetBuilder::without_table(std::string_view table) {
    m_set.tables.erase(std::string(table));
    return *this;
}

format::ImportSet SetBuilder::build() const {
    format::ImportSet set = m_set;
    for (const format::TableInfo& info : format::tables()) {
        const std::string table(info.name);
        std::string label = m_json_file ? *m_json_file + " " + table : std::string(info.csv_file);
        set.file_labels[table] = m_label_prefix + label;
    }
    for (const auto& [table, label] : m_labels) set.file_labels[table] = label;
    return set;
}

}  // namespace vd::test
