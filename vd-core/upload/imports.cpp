#include "vd-core/upload/imports.hpp"

#include "vd-core/upload/sending.hpp"
#include "vd-core/util/crash_point.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <unordered_map>
#include <utility>

namespace vd::upload {

namespace {

bool is_text(const Json& object, std::string_view key, std::string_view value) {
    if (!object.is_object()) return false;
    const auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == value;
}

bool has_value(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array()) return !value.empty();
    return true;
}

std::optional<std::string> store_for(const UploadRun& run, const Json& cells, const StoreIds& store_ids) {
    const std::string explicit_key = member_text(cells, "store_key");
    if (!explicit_key.empty()) {
        const auto found = store_ids.find(explicit_key);
        if (found == store_ids.end()) return std::nullopt;
        return found->second;
    }
    const auto* stores = rows_of_table(run.set, "stores");
    if (stores == nullptr || stores->empty()) return std::nullopt;
    const format::ImportRow* chosen = &stores->front();
    for (const auto& row : *stores) {
        const auto flag = row.cells.find("default_for_new_resources");
        if (flag != row.cells.end() && flag->is_boolean() && flag->get<bool>()) {
            chosen = &row;
            break;
        }
    }
    const auto found = store_ids.find(member_text(chosen->cells, "store_key"));
    if (found == store_ids.end()) return std::nullopt;
    return found->second;
}

// The listing entry of the item, as the outcome and the standards retry read it.
const Json* listing_for(const Json& answer, const std::string& source_id) {
    const auto listings = answer.find("listings");
    if (listings == answer.end() || !listings->is_array()) return nullptr;
    for (const Json& entry : *listings) {
        if (is_text(entry, "source_id", source_id)) return &entry;
    }
    return nullptr;
}

// The label of the first failed listing of the item whose reason refuses one of the row's
// standards, or none.
std::optional<std::string> refused_standard(const Json& answer, const std::string& source_id, const Json& cells) {
    const auto standards = cells.find("standards");
    const std::vector<std::string> labels =
        collect_json_texts(standards != cells.end() ? *standards : Json());
    if (labels.empty()) return std::nullopt;
    const auto listings = answer.find("listings");
    if (listings == answer.end() || !listings->is_array()) return std::nullopt;
    const util::Regex& pattern = standards_not_in_catalog_regex();
    const auto group = pattern.group_number("label");
    for (const Json& entry : *listings) {
        if (!is_text(entry, "source_id", source_id) || !is_text(entry, "status", "failed")) continue;
        const std::string reason = member_text(entry, "reason");
        const auto match = pattern.search_groups(reason);
        if (match.outcome != util::MatchOutcome::match || !group || *group >= match.groups.size() ||
            !match.groups[*group]) {
            continue;
        }
        const std::string label(*match.groups[*group]);
        for (const auto& known : labels) {
            if (known == label) return label;
        }
    }
    return std::nullopt;
}

void drop_standard(Json& cells, const std::string& label) {
    Json kept = Json::array();
    for (const Json& item : cells["standards"]) {
        if (!(item.is_string() && item.get_ref<const std::string&>() == label)) kept.push_back(item);
    }
    if (kept.empty()) {
        cells.erase("standards");
    } else {
        cells["standards"] = std::move(kept);
    }
    if (!cells.contains("name_values") || !cells["name_values"].is_array()) cells["name_values"] = Json::array();
    Json& name_values = cells["name_values"];
    for (Json& entry : name_values) {
        if (is_text(entry, "name", "standards_not_matched")) {
            entry["value"] = fmt::format("{}, {}", member_text(entry, "value"), label);
            return;
        }
    }
    name_values.push_back(Json{{"name", "standards_not_matched"}, {"value", label}});
}

Result<void, RunError> decide_outcome(UploadRun& run, std::string_view table, const std::string& label,
                                      const format::ImportRow& row, const std::string& source_id,
                                      const std::string& key, const std::string& store_id, const Json& answer) {
    const std::string kind(table);
    Json entry = Json::object();
    if (const Json* found = listing_for(answer, source_id)) {
        entry = *found;
    } else if (is_text(answer, "status", "rejected")) {
        const auto listings = answer.find("listings");
        if (listings != answer.end() && listings->is_array() && !listings->empty()) entry = listings->front();
    }
    const std::string status = member_text(entry, "status");
    const auto id = entry.is_object() ? entry.find("resource_id") : entry.end();
    const bool has_id = entry.is_object() && id != entry.end() && !id->is_null() &&
                        !(id->is_string() && id->get_ref<const std::string&>().empty());
    const auto id_value = [&]() { return entry.is_object() && entry.contains("resource_id") ? entry["resource_id"] : Json(); };
    if ((status == "imported" || status == "failed" || status == "skipped") && has_id) {
        if (const auto slots = join_slot_failures(answer, source_id)) {
            record_failure(run, kind, label, row.row, "(files)",
                           fmt::format("{} (upload again to send only the missing files)", *slots));
            return {};
        }
    }
    if (status == "imported") {
        Json record = Json::object();
        record["status"] = "done";
        record["resource_id"] = id_value();
        record["import_id"] = answer.contains("import_id") ? answer["import_id"] : Json();
        record["store_id"] = store_id;
        auto saved = save_item_record(run.progress, kind, key, std::move(record));
        if (!saved) return fail(RunError::from_state(saved.error()));
        count_outcome(run, kind, "created");
        return {};
    }
    if (is_text(entry, "reason", "A resource with this source id already exists.") && has_id) {
        Json record = Json::object();
        record["status"] = "already-present";
        record["resource_id"] = id_value();
        record["store_id"] = store_id;
        auto saved = save_item_record(run.progress, kind, key, std::move(record));
        if (!saved) return fail(RunError::from_state(saved.error()));
        count_outcome(run, kind, "skipped");
        return {};
    }
    const auto field = entry.is_object() ? entry.find("field") : entry.end();
    const std::string column = field != entry.end() && field->is_string() ? field->get<std::string>() : "(row)";
    const auto reason = entry.is_object() ? entry.find("reason") : entry.end();
    const std::string message =
        reason != entry.end() && reason->is_string() ? reason->get<std::string>() : read_import_status(answer);
    record_failure(run, kind, label, row.row, column, message);
    return {};
}

}  // namespace

const std::vector<format::ImportRow>* rows_of_table(const format::ImportSet& set, std::string_view table) {
    const auto found = set.tables.find(std::string(table));
    return found == set.tables.end() ? nullptr : &found->second;
}

std::string source_id_text(const Json& cells) { return member_text(cells, "source_id"); }

std::string item_key(const Json& cells) {
    std::string key = format::source_of_row(cells);
    key += '\n';
    if (cells.is_object()) {
        const auto found = cells.find("source_id");
        if (found != cells.end() && !found->is_null()) {
            key += found->is_string() ? found->get<std::string>() : util::dump_compact(*found);
        }
    }
    return key;
}

bool store_page_has_content(const Json& cells) {
    if (!cells.is_object()) return false;
    for (const char* column :
         {"tagline", "bio", "banner_path", "banner_focal_x", "banner_focal_y", "categories", "logo_path"}) {
        const auto found = cells.find(column);
        if (found != cells.end() && has_value(*found)) return true;
    }
    return false;
}

Json build_import_document(const std::vector<Json>& resources, const std::optional<Json>& bundle,
                           const std::optional<Json>& review, const std::optional<Json>& store,
                           const std::vector<Json>& questions) {
    Json document = Json::object();
    document["format_version"] = 1;
    if (store) document["stores"] = Json::array({*store});
    document["resources"] = Json::array();
    for (const Json& row : resources) document["resources"].push_back(row);
    if (bundle) document["bundles"] = Json::array({*bundle});
    if (review) document["reviews"] = Json::array({*review});
    if (!questions.empty()) document["q-and-a"] = Json(questions);
    return document;
}

std::optional<Json> find_row_by_source_id(const format::ImportSet& set, std::string_view table,
                                          std::string_view source_id) {
    const auto* rows = rows_of_table(set, table);
    if (rows == nullptr) return std::nullopt;
    for (const auto& row : *rows) {
        if (source_id_text(row.cells) == source_id) return row.cells;
    }
    return std::nullopt;
}

Json item_document(const format::ImportSet& set, std::string_view table, std::size_t index) {
    const auto& row = rows_of_table(set, table)->at(index);
    if (table == "bundles") return bundle_document(set, row.cells);
    return build_import_document({row.cells}, std::nullopt, std::nullopt, std::nullopt, {});
}

Json bundle_document(const format::ImportSet& set, const Json& bundle) {
    std::map<std::string, const Json*> by_key;  // the later row wins
    if (const auto* rows = rows_of_table(set, "resources")) {
        for (const auto& row : *rows) by_key.insert_or_assign(item_key(row.cells), &row.cells);
    }
    std::vector<Json> resources;
    const auto items = bundle.is_object() ? bundle.find("bundle_items") : bundle.end();
    if (bundle.is_object() && items != bundle.end() && items->is_array()) {
        for (const Json& entry : *items) {
            const std::string key = member_text(entry, "source") + "\n" + member_text(entry, "source_id");
            const auto found = by_key.find(key);
            if (found != by_key.end()) resources.push_back(*found->second);
        }
    }
    return build_import_document(resources, bundle, std::nullopt, std::nullopt, {});
}

namespace {

// The item rows of a review or question document: the resource with the source id, else
// the bundle with it.
std::pair<std::vector<Json>, std::optional<Json>> item_rows(const format::ImportSet& set, std::string_view source_id) {
    if (auto resource = find_row_by_source_id(set, "resources", source_id)) return {{std::move(*resource)}, std::nullopt};
    return {{}, find_row_by_source_id(set, "bundles", source_id)};
}

}  // namespace

Json review_document(const format::ImportSet& set, const Json& review) {
    auto [resources, bundle] = item_rows(set, source_id_text(review));
    return build_import_document(resources, bundle, review, std::nullopt, {});
}

Json question_document(const format::ImportSet& set, std::string_view source_id,
                       const std::vector<format::ImportRow>& rows) {
    auto [resources, bundle] = item_rows(set, source_id);
    std::vector<Json> questions;
    questions.reserve(rows.size());
    for (const auto& row : rows) questions.push_back(row.cells);
    return build_import_document(resources, bundle, std::nullopt, std::nullopt, questions);
}

std::vector<QuestionGroup> group_questions_by_item(const std::vector<format::ImportRow>& rows) {
    std::vector<QuestionGroup> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& row : rows) {
        const std::string id = source_id_text(row.cells);
        const auto [found, added] = index.emplace(id, groups.size());
        if (added) groups.emplace_back(id, std::vector<format::ImportRow>{});
        groups[found->second].second.push_back(row);
    }
    return groups;
}

std::vector<std::pair<format::ImportRow, Json>> store_page_documents(const std::vector<format::ImportRow>& rows) {
    std::vector<std::pair<format::ImportRow, Json>> pages;
    for (const auto& row : rows) {
        if (!store_page_has_content(row.cells)) continue;
        pages.emplace_back(row, build_import_document({}, std::nullopt, std::nullopt, row.cells, {}));
    }
    return pages;
}

std::vector<format::ImportRow> table_rows(const UploadRun& run, std::string_view table) {
    if (table == "reviews" && !run.reviews_allowed) return {};
    const auto* rows = rows_of_table(run.set, table);
    return rows == nullptr ? std::vector<format::ImportRow>{} : *rows;
}

std::vector<std::string> collect_json_texts(const Json& list) {
    std::vector<std::string> texts;
    if (!list.is_array()) return texts;
    for (const Json& item : list) {
        if (item.is_string()) texts.push_back(item.get<std::string>());
    }
    return texts;
}

std::optional<std::string> join_slot_failures(const Json& answer, std::string_view source_id) {
    if (!answer.is_object()) return std::nullopt;
    const auto slots = answer.find("slot_failures");
    if (slots == answer.end() || !slots->is_object()) return std::nullopt;
    const auto list = slots->find(source_id);
    if (list == slots->end()) return std::nullopt;
    const auto texts = collect_json_texts(*list);
    if (texts.empty()) return std::nullopt;
    std::string joined;
    for (const auto& text : texts) {
        if (!joined.empty()) joined += "; ";
        joined += text;
    }
    return joined;
}

std::string read_import_status(const Json& answer) {
    const auto status = answer.is_object() ? answer.find("status") : answer.end();
    if (!answer.is_object() || status == answer.end()) return "import status None";
    return fmt::format("import status {}", status->is_string() ? status->get<std::string>() : util::dump_compact(*status));
}

const util::Regex& standards_not_in_catalog_regex() {
    static const util::Regex pattern = [] {
        auto compiled = util::Regex::compile(R"(^(?P<label>[^;\s][^;]*;\S.*) is not a standard in the catalog\.$)");
        if (!compiled) std::abort();  // a fixed pattern: failing is a build fault
        return std::move(*compiled);
    }();
    return pattern;
}

Result<void, RunError> upload_item(UploadRun& run, std::string_view table, std::size_t index,
                                   const StoreIds& store_ids) {
    if (run.sink.is_cancelled()) return fail(RunError::paused());
    const std::string kind(table);
    const std::string label = format::file_name_of_table(run.set, table);
    const format::ImportRow row = rows_of_table(run.set, table)->at(index);
    const std::string source_id = source_id_text(row.cells);
    const std::string key = item_key(row.cells);
    if (is_item_done(run.progress, kind, key)) {
        count_outcome(run, kind, "skipped");
        return {};
    }
    const auto store_id = store_for(run, row.cells, store_ids);
    if (!store_id) {
        record_failure(run, kind, label, row.row, "store_key", "its store was not uploaded");
        return {};
    }
    for (;;) {
        BulkSendResult sent = send_bulk_import(run, item_document(run.set, table, index), *store_id);
        if (sent.kind == BulkSendResult::Kind::Stop) return fail(std::move(sent.stop));
        if (sent.kind == BulkSendResult::Kind::ItemFailed) {
            record_failure(run, kind, label, row.row, "(request)", sent.failure);
            return {};
        }
        Json& cells = run.set.tables[kind][index].cells;
        const auto refused = refused_standard(sent.answer, source_id, cells);
        if (!refused) {
            util::crash_point("import-answered");
            return decide_outcome(run, table, label, row, source_id, key, *store_id, sent.answer);
        }
        drop_standard(cells, *refused);
        run.notes.push_back(fmt::format(
            "{} row {} [standards]: {} is not a standard in the catalog; the draft was saved without it (see "
            "standards_not_matched)",
            label, row.row, *refused));
    }
}

std::vector<PlannedStep> list_pending_work(const UploadRun& run) {
    const format::ImportSet& set = run.set;
    std::vector<PlannedStep> steps;
    PlannedStep pages{"store pages", format::file_name_of_table(set, "stores"), {}};
    for (auto& [row, document] : store_page_documents(table_rows(run, "stores"))) {
        pages.requests.push_back({std::move(row), std::move(document)});
    }
    steps.push_back(std::move(pages));

    PlannedStep resources{"resources", format::file_name_of_table(set, "resources"), {}};
    const auto resource_rows = table_rows(run, "resources");
    for (std::size_t i = 0; i < resource_rows.size(); ++i) {
        resources.requests.push_back({resource_rows[i], item_document(set, "resources", i)});
    }
    steps.push_back(std::move(resources));

    PlannedStep reviews{"reviews", format::file_name_of_table(set, "reviews"), {}};
    for (auto& row : table_rows(run, "reviews")) {
        Json document = review_document(set, row.cells);
        reviews.requests.push_back({std::move(row), std::move(document)});
    }
    steps.push_back(std::move(reviews));

    PlannedStep bundles{"bundles", format::file_name_of_table(set, "bundles"), {}};
    for (auto& row : table_rows(run, "bundles")) {
        Json document = bundle_document(set, row.cells);
        bundles.requests.push_back({std::move(row), std::move(document)});
    }
    steps.push_back(std::move(bundles));

    PlannedStep questions{"q-and-a", format::file_name_of_table(set, "q-and-a"), {}};
    for (auto& [source_id, rows] : group_questions_by_item(table_rows(run, "q-and-a"))) {
        Json document = question_document(set, source_id, rows);
        questions.requests.push_back({rows.front(), std::move(document)});
    }
    steps.push_back(std::move(questions));
    return steps;
}

}  // namespace vd::upload
