#include "vd-core/checks/bundles.hpp"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

namespace vd::checks {

namespace {

const std::string kMissingName = "bundle_items_missing";

std::string text_member(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

format::ItemPair pair_of_row(const format::ImportRow& row) {
    return format::ItemPair{format::source_of_row(row.cells), text_member(row.cells, "source_id")};
}

format::ItemPair pair_of_entry(const Json& entry) {
    return format::ItemPair{text_member(entry, "source"), text_member(entry, "source_id")};
}

bool is_present(const Json& entry, const format::ItemPairSet& own_pairs, const format::OtherParts& other_parts) {
    const format::ItemPair pair = pair_of_entry(entry);
    if (pair.source.empty() || pair.source_id.empty()) return true;
    return own_pairs.contains(pair) || other_parts.contains(pair);
}

std::vector<format::ImportRow>* table_of(format::ImportSet& set, const char* table) {
    const auto found = set.tables.find(table);
    return found == set.tables.end() ? nullptr : &found->second;
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

void record_missing(Json& cells, const std::string& missing) {
    Json kept = Json::array();
    const auto old = cells.find("name_values");
    if (old != cells.end() && old->is_array()) {
        for (Json& entry : *old) {
            if (text_member(entry, "name") == kMissingName) continue;
            kept.push_back(std::move(entry));
        }
    }
    Json added = Json::object();
    added["name"] = kMissingName;
    added["value"] = missing;
    kept.push_back(std::move(added));
    cells["name_values"] = std::move(kept);
}

// Drops the rows of a left-out bundle; a row whose source_id also names a resource of the part
// stays, since the upload finds that resource first.
std::size_t drop_rows_of(std::vector<format::ImportRow>* rows, const std::unordered_set<std::string>& left_out,
                         const std::unordered_set<std::string>& resource_ids) {
    if (rows == nullptr) return 0;
    std::vector<format::ImportRow> kept;
    kept.reserve(rows->size());
    std::size_t dropped = 0;
    for (format::ImportRow& row : *rows) {
        const std::string id = text_member(row.cells, "source_id");
        if (left_out.contains(id) && !resource_ids.contains(id)) {
            ++dropped;
            continue;
        }
        kept.push_back(std::move(row));
    }
    *rows = std::move(kept);
    return dropped;
}

void reconcile_part(std::vector<ExportPart>& parts, std::size_t position, std::vector<std::string>& notes) {
    const format::OtherParts other_parts = index_other_parts(parts, position);
    format::ImportSet& set = *parts[position].set;
    format::ItemPairSet own_pairs = format::collect_source_pairs(set, "resources");
    own_pairs.merge(format::collect_source_pairs(set, "bundles"));

    std::vector<format::ImportRow>* bundles = table_of(set, "bundles");
    if (bundles == nullptr) return;
    const std::string label = format::file_name_of_table(set, "bundles");
    std::vector<format::ImportRow> rows = std::move(*bundles);
    bundles->clear();
    std::vector<format::ImportRow> kept;
    kept.reserve(rows.size());
    std::unordered_set<std::string> left_out;

    for (format::ImportRow& row : rows) {
        const auto items = row.cells.find("bundle_items");
        if (items == row.cells.end() || !items->is_array()) {
            kept.push_back(std::move(row));
            continue;
        }
        const std::size_t total = items->size();
        std::vector<Json> present = next_bundle_item_key(*items, own_pairs, other_parts);
        // Presence depends on an entry's value alone, so the entries equal to no present entry
        // are exactly those that are not present: one pass, not a comparison of every pair.
        std::vector<std::string> absent;
        for (const Json& entry : *items) {
            if (!is_present(entry, own_pairs, other_parts)) absent.push_back(text_member(entry, "source_id"));
        }
        if (absent.empty() || total == 1) {
            kept.push_back(std::move(row));
            continue;
        }
        const std::string name = text_member(row.cells, "source_id");
        const std::string missing = join(absent);
        if (present.size() < MIN_BUNDLE_ITEMS) {
            left_out.insert(name);
            notes.push_back(fmt::format(
                "{} row {} [bundle_items]: bundle {} left out: only {} of its {} items are in this export "
                "(not in it: {}), and a bundle needs {}. Make it in Veldramart after the upload.",
                label, row.row, name, present.size(), total, missing, MIN_BUNDLE_ITEMS));
            continue;
        }
        *items = Json(std::move(present));
        record_missing(row.cells, missing);
        notes.push_back(fmt::format(
            "{} row {} [bundle_items]: bundle {} is uploaded without {} item(s) that are not in this export "
            "({}); add them to the bundle in Veldramart once they are there.",
            label, row.row, name, absent.size(), missing));
        kept.push_back(std::move(row));
    }
    *bundles = std::move(kept);
    if (left_out.empty()) return;

    const std::unordered_set<std::string> resource_ids = format::collect_source_ids(set, "resources");
    const std::size_t reviews = drop_rows_of(table_of(set, "reviews"), left_out, resource_ids);
    const std::size_t questions = drop_rows_of(table_of(set, "q-and-a"), left_out, resource_ids);
    if (reviews > 0) {
        notes.push_back(fmt::format("{}: {} review(s) of left-out bundles are not uploaded",
                                    format::file_name_of_table(set, "reviews"), reviews));
    }
    if (questions > 0) {
        notes.push_back(fmt::format("{}: {} question(s) of left-out bundles are not uploaded",
                                    format::file_name_of_table(set, "q-and-a"), questions));
    }
}

}  // namespace

format::OtherParts index_other_parts(const std::vector<ExportPart>& parts, std::size_t position) {
    format::OtherParts index;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i == position || !parts[i].set) continue;
        const format::PartPosition where = i < position ? format::PartPosition::earlier : format::PartPosition::later;
        for (const char* table : {"resources", "bundles"}) {
            const auto rows = parts[i].set->tables.find(table);
            if (rows == parts[i].set->tables.end()) continue;
            for (const format::ImportRow& row : rows->second) {
                index.try_emplace(pair_of_row(row), format::OtherPartsEntry{table, where, parts[i].key});
            }
        }
    }
    return index;
}

std::vector<Json> next_bundle_item_key(const Json& entries, const format::ItemPairSet& own_pairs,
                                       const format::OtherParts& other_parts) {
    std::vector<Json> present;
    if (!entries.is_array()) return present;
    for (const Json& entry : entries) {
        if (is_present(entry, own_pairs, other_parts)) present.push_back(entry);
    }
    return present;
}

std::vector<std::string> reconcile_bundle_items(std::vector<ExportPart>& parts) {
    std::vector<std::string> notes;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].set) reconcile_part(parts, i, notes);
    }
    return notes;
}

}  // namespace vd::checks
