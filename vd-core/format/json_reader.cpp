#include "vd-core/format/json_reader.hpp"

#include "vd-core/format/field_formats.hpp"
#include "vd-core/format/tables.hpp"
#include "vd-core/util/text.hpp"

#include <algorithm>
#include <initializer_list>

namespace vd::format {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

bool counts_as_absent(const Json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_array() && value.empty());
}

bool is_string_value(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

bool has_only_members(const Json& object, std::initializer_list<std::string_view> allowed) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::find(allowed.begin(), allowed.end(), std::string_view(it.key())) ==
            allowed.end()) {
            return false;
        }
    }
    return true;
}

template <typename Predicate>
bool is_list_of(const Json& value, Predicate&& item_is_good) {
    if (!value.is_array()) return false;
    return std::all_of(value.begin(), value.end(), item_is_good);
}

bool is_page_count(const Json& item) {
    if (!item.is_object() || item.size() != 2 || !is_string_value(item, "type")) return false;
    const auto number = item.find("number");
    return number != item.end() && number->is_number_integer();
}

bool is_name_value(const Json& item) {
    return item.is_object() && item.size() == 2 && is_string_value(item, "name") &&
           is_string_value(item, "value");
}

bool is_included_file(const Json& item) {
    if (!item.is_object() || !has_only_members(item, {"file_name", "file_type", "page_count"})) {
        return false;
    }
    if (!is_string_value(item, "file_name") || !is_string_value(item, "file_type")) return false;
    const auto pages = item.find("page_count");
    return pages == item.end() || pages->is_number_integer();
}

bool is_bundle_item(const Json& item) {
    if (!item.is_object() || item.size() != 2 || !is_string_value(item, "source") ||
        !is_string_value(item, "source_id")) {
        return false;
    }
    return !util::is_blank(item["source"].get_ref<const std::string&>()) &&
           source_id_pattern().matches(item["source_id"].get_ref<const std::string&>());
}

bool is_reply(const Json& value) {
    if (!value.is_object() || !has_only_members(value, {"body", "replied_on"})) return false;
    if (!value.contains("body")) return false;
    return std::all_of(value.begin(), value.end(),
                       [](const Json& member) { return member.is_null() || member.is_string(); });
}

Json rebuilt_reply(const Json& reply) {
    Json kept = Json::object();
    for (auto it = reply.begin(); it != reply.end(); ++it) {
        if (counts_as_absent(*it)) continue;
        kept[it.key()] = *it;
    }
    return kept;
}

std::string quoted(const Json& value, std::string_view rest) {
    std::string message = "'";
    message += json_scalar_to_text(value);
    message += "'";
    message += rest;
    return message;
}

// The accepted value for the row (moved out of `value`), or the finding's message.
Result<Json, std::string> checked_value(std::string_view column, Json& value) {
    switch (column_kind(column)) {
        case CellKind::text:
            if (value.is_string()) return std::move(value);
            return fail(std::string("must be a string"));
        case CellKind::whole_number:
            if (value.is_number_integer()) return std::move(value);
            return fail(quoted(value, " is not a whole number"));
        case CellKind::true_false:
            if (value.is_boolean()) return std::move(value);
            return fail(quoted(value, " must be true or false"));
        case CellKind::list_of_texts:
            if (is_list_of(value, [](const Json& item) { return item.is_string(); })) return std::move(value);
            return fail(std::string("must be a list of strings"));
        case CellKind::page_counts:
            if (is_list_of(value, is_page_count)) return std::move(value);
            return fail(std::string(R"(must be a list of {"number": count, "type": ...})"));
        case CellKind::name_value_list:
            if (is_list_of(value, is_name_value)) return std::move(value);
            return fail(std::string(R"(must be a list of {"name": ..., "value": ...})"));
        case CellKind::included_files:
            if (is_list_of(value, is_included_file)) return std::move(value);
            return fail(
                std::string(R"(must be a list of {"file_name", "file_type"[, "page_count"]})"));
        case CellKind::bundle_items:
            if (is_list_of(value, is_bundle_item)) return std::move(value);
            return fail(std::string(R"(each item must be {"source": ..., "source_id": ...})"));
        case CellKind::reply:
            if (is_reply(value)) return rebuilt_reply(value);
            return fail(std::string(R"(must be {"body": ...[, "replied_on": ...]})"));
    }
    return fail(std::string("must be a string"));
}

bool is_one(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
    if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
    if (value.is_number_float()) return value.get<double>() == 1.0;
    return false;
}

// Adds a finding paid from the budget; false (with the one finding of a stopped reading) when
// the budget ran out.
bool add_finding(LoadedSet& out, ReadingBudget& budget, SetIssue issue) {
    if (!budget.spend(ReadingBudget::issue_bytes(issue))) {
        out.findings.push_back(
            new_set_issue(issue.file, issue.row, issue.column, TOO_MANY_VALUES));
        return false;
    }
    out.findings.push_back(std::move(issue));
    return true;
}

// Reads one table, moving accepted values out of the document; false when the budget ran out.
bool read_table(LoadedSet& out, const TableInfo& table, Json& document,
                std::string_view document_name, ReadingBudget& budget) {
    const auto member = document.find(std::string(table.json_key));
    if (member == document.end() || member->is_null()) return true;
    if (!member->is_array()) {
        return add_finding(out, budget,
                           new_set_issue(document_name, std::nullopt, table.name, "must be a list"));
    }
    const std::string label = file_name_of_table(out.set, table.name);
    std::vector<std::string> known = format_v1_columns(table.name);
    for (const std::string_view key : json_only_keys(table.name)) known.emplace_back(key);

    std::vector<ImportRow>& rows = out.set.tables[std::string(table.name)];
    rows.reserve(member->size());
    std::uint64_t number = 0;
    for (Json& entry : *member) {
        ++number;
        if (!entry.is_object()) {
            if (!add_finding(out, budget,
                             new_set_issue(label, number, "(row)", "each entry must be an object")))
                return false;
            continue;
        }
        std::vector<bool> is_known(entry.size());
        std::size_t kept = 0;
        std::size_t at = 0;
        for (auto it = entry.begin(); it != entry.end(); ++it, ++at) {
            is_known[at] = std::find(known.begin(), known.end(), it.key()) != known.end();
            if (is_known[at] && !counts_as_absent(*it)) ++kept;
        }
        if (!budget.spend(ReadingBudget::row_bytes(kept))) {
            out.findings.push_back(new_set_issue(label, number, "(row)", TOO_MANY_VALUES));
            return false;
        }
        ImportRow row{std::string(table.name), Json::object(), number};
        // Member names are unique in a parsed object, so append directly instead of searching
        // the ordered map.
        auto& cells =
            static_cast<Json::object_t::Container&>(row.cells.get_ref<Json::object_t&>());
        cells.reserve(kept);
        at = 0;
        for (auto it = entry.begin(); it != entry.end(); ++it) {
            const std::string& name = it.key();
            if (!is_known[at++]) {
                if (!add_finding(out, budget, new_set_issue(label, number, name, "unknown field")))
                    return false;
                continue;
            }
            if (counts_as_absent(*it)) continue;
            Result<Json, std::string> value = checked_value(name, *it);
            if (!value) {
                if (!add_finding(out, budget, new_set_issue(label, number, name, value.error())))
                    return false;
                continue;
            }
            if (!budget.spend(ReadingBudget::text_bytes(name.size()))) {
                out.findings.push_back(new_set_issue(label, number, name, TOO_MANY_VALUES));
                return false;
            }
            cells.emplace_back(name, std::move(*value));
        }
        rows.push_back(std::move(row));
    }
    return true;
}

}  // namespace

std::string json_scalar_to_text(const Json& value) {
    if (value.is_null()) return "None";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_string()) return util::repair_utf8(value.get_ref<const std::string&>());
    return util::dump_compact(value);
}

LoadedSet read_json_set(ImportSet set, std::string_view document_name, std::string_view bytes,
                        ReadingLimits limits) {
    LoadedSet out{std::move(set), {}};
    for (const TableInfo& table : tables()) {
        std::string label(document_name);
        label += ' ';
        label += table.name;
        out.set.file_labels[std::string(table.name)] = std::move(label);
    }

    if (bytes.starts_with(BOM)) bytes.remove_prefix(BOM.size());
    // The one mark allowed is gone; a second one is damage, not something to skip.
    Result<Json, util::JsonParseError> parsed =
        util::parse_json(bytes, util::JsonParseOptions{
                                    .refuse_bom = true,
                                    .max_memory = bytes.size() * util::JSON_MEMORY_PER_BYTE +
                                                  limits.allowance + 1});
    if (!parsed) {
        out.findings.push_back(new_set_issue(
            document_name, std::nullopt, "file",
            parsed.error().too_large
                ? std::string(TOO_MANY_VALUES)
                : "not valid UTF-8 JSON: " + util::repair_utf8(parsed.error().message)));
        return out;
    }
    Json& document = *parsed;
    if (!document.is_object()) {
        out.findings.push_back(
            new_set_issue(document_name, std::nullopt, "file", "the file must be a JSON object"));
        return out;
    }

    ReadingBudget budget(bytes.size(), limits);
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string& name = it.key();
        const bool known = name == "format_version" ||
                           std::any_of(tables().begin(), tables().end(),
                                       [&](const TableInfo& t) { return t.json_key == name; });
        if (!known &&
            !add_finding(out, budget, new_set_issue(document_name, std::nullopt, name, "unknown field")))
            return out;
    }
    const auto version = document.find("format_version");
    if (version == document.end() || !is_one(*version)) {
        out.findings.push_back(
            new_set_issue(document_name, std::nullopt, "format_version", "must be 1"));
    }
    if (!document.contains("resources")) {
        out.findings.push_back(
            new_set_issue(document_name, std::nullopt, "resources",
                          "required (it may be an empty list when the file only builds bundles)"));
    }

    for (const TableInfo& table : tables()) {
        if (!read_table(out, table, document, document_name, budget)) break;
    }
    return out;
}

}  // namespace vd::format
