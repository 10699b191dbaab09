#include "vd-core/format/set.hpp"

#include "vd-core/format/tables.hpp"
#include "vd-core/util/text.hpp"

namespace vd::format {

ImportSet new_import_set(std::string_view location, bool json_origin) {
    ImportSet set;
    set.location = std::string(location);
    set.files = Folder{std::filesystem::path(std::string(location))};
    for (const TableInfo& table : tables()) {
        set.tables.emplace(std::string(table.name), std::vector<ImportRow>{});
        set.file_labels.emplace(std::string(table.name), std::string(table.csv_file));
    }
    set.json_origin = json_origin;
    return set;
}

SetIssue new_set_issue(std::string_view file, std::optional<std::uint64_t> row,
                       std::string_view column, std::string_view message) {
    return SetIssue{std::string(file), row, std::string(column), std::string(message)};
}

std::string file_name_of_table(const ImportSet& set, std::string_view table) {
    const auto it = set.file_labels.find(std::string(table));
    return it == set.file_labels.end() ? std::string(table) : it->second;
}

std::string source_of_row(const Json& cells) {
    if (!cells.is_object()) return {};
    const auto list = cells.find("name_values");
    if (list == cells.end() || !list->is_array()) return {};
    for (const Json& item : *list) {
        if (!item.is_object()) continue;
        const auto name = item.find("name");
        const auto value = item.find("value");
        if (name == item.end() || value == item.end()) continue;
        if (!name->is_string() || name->get_ref<const std::string&>() != "source") continue;
        if (!value->is_string()) continue;
        const auto& text = value->get_ref<const std::string&>();
        if (!util::is_blank(text)) return text;
    }
    return {};
}

}  // namespace vd::format
