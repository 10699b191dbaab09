#include "vd-core/upload/uploader.hpp"

#include "vd-core/upload/imports.hpp"
#include "vd-core/upload/questions.hpp"
#include "vd-core/upload/reviews.hpp"
#include "vd-core/upload/sending.hpp"
#include "vd-core/util/crash_point.hpp"
#include "vd-core/util/text.hpp"

#include <fmt/format.h>

#include <optional>

namespace vd::upload {

namespace {

bool is_json(const Json& object, std::string_view key, const Json& value) {
    if (!object.is_object()) return false;
    const auto found = object.find(key);
    return found != object.end() && *found == value && found->type() == value.type();
}

std::string name_of(const Json& store) { return util::to_lower(util::trim(member_text(store, "store_name"))); }

Result<void, RunError> digest_pass(UploadRun& run) {
    std::uint64_t count = 0;
    for (const char* table : {"resources", "bundles"}) {
        const auto found = run.set.tables.find(table);
        if (found == run.set.tables.end()) continue;
        for (auto& row : found->second) {
            if (run.sink.is_cancelled()) return fail(RunError::paused());
            const std::string file = member_text(row.cells, "file_path");
            if (file.empty() || row.cells.contains("file_sha512") ||
                is_item_done(run.progress, table, item_key(row.cells)) || !format::set_has_file(run.set.files, file)) {
                continue;
            }
            auto digest = format::sha512_of_set_file(run.set.files, file);
            if (!digest) continue;
            row.cells["file_sha512"] = std::move(*digest);
            ++count;
        }
    }
    if (count > 0) {
        log_run_line(run, fmt::format("SHA-512 computed for {} product file(s); the server checks each one as it arrives",
                                      count));
    }
    return {};
}

Result<void, RunError> save(UploadRun& run, std::string_view section, const std::string& key, Json record) {
    auto saved = save_item_record(run.progress, section, key, std::move(record));
    if (!saved) return fail(RunError::from_state(saved.error()));
    return {};
}

Result<void, RunError> stores_step(UploadRun& run, StoreIds& store_ids) {
    const auto* table = rows_of_table(run.set, "stores");
    if (table == nullptr) return {};
    const std::vector<format::ImportRow> rows = *table;
    const std::string label = format::file_name_of_table(run.set, "stores");
    std::optional<std::vector<Json>> existing;
    for (const auto& row : rows) {
        if (run.sink.is_cancelled()) return fail(RunError::paused());
        const std::string key = member_text(row.cells, "store_key");
        const Json& section = run.progress.doc["stores"];
        if (section.is_object()) {
            const auto record = section.find(key);
            if (record != section.end() && is_json(*record, "status", Json("done"))) {
                store_ids[key] = member_text(*record, "store_id");
                count_outcome(run, "stores", "skipped");
                continue;
            }
        }
        if (!existing) {
            auto listed = list_stores(run.client);
            if (!listed) return fail(RunError::from_api(std::move(listed).error()));
            existing = std::move(*listed);
        }
        const std::string name = name_of(row.cells);
        const Json* match = nullptr;
        for (const Json& store : *existing) {
            if (name_of(store) == name) {
                match = &store;
                break;
            }
        }
        if (match != nullptr) {
            const auto id_value = match->find("store_id");
            const std::string id = id_value == match->end() ? std::string()
                                   : id_value->is_string() ? id_value->get<std::string>()
                                                           : util::dump_compact(*id_value);
            if (!is_path_safe_id(id)) {
                record_failure(run, "stores", label, row.row, "store_name",
                               fmt_api_error(ApiError::bad_answer("a store id that cannot go into a request path")));
                continue;
            }
            store_ids[key] = id;
            if (auto step = save(run, "stores", key,
                        Json{{"status", "done"}, {"store_id", id}, {"note", "matched existing store by name"}}); !step) return step;
            count_outcome(run, "stores", "skipped");
            if (is_json(row.cells, "active", Json(false)) && is_json(*match, "active", Json(true))) {
                run.notes.push_back(fmt::format("Your store {} is open on Veldramart, but this export says it should be "
                                                "closed. Close it on Veldramart if it should be hidden.",
                                                key));
            }
            continue;
        }
        const std::string description = member_text(row.cells, "description");
        Json body = Json::object();
        body["store_name"] = row.cells.contains("store_name") ? row.cells["store_name"] : Json();
        body["store_description_json"] = description;
        body["store_description_html"] = description;
        body["store_description_css"] = "";
        body["active"] = !is_json(row.cells, "active", Json(false));
        auto created = send_api_request(run.client, "POST", "/stores", body, {201})
                           .and_then([](ApiAnswer answer) { return expect_json_object(answer.body); })
                           .and_then([](Json object) -> Result<std::string, ApiError> {
                               const std::string id = member_text(object, "store_id");
                               if (id.empty()) return fail(ApiError::bad_answer("no store_id in the answer"));
                               return id;
                           });
        if (!created) {
            if (created.error().kind != ApiErrorKind::Http) return fail(RunError::from_api(std::move(created).error()));
            record_failure(run, "stores", label, row.row, "store_name", fmt_api_error(created.error()));
            continue;
        }
        if (!is_path_safe_id(*created)) {
            record_failure(run, "stores", label, row.row, "store_name",
                           fmt_api_error(ApiError::bad_answer("a store id that cannot go into a request path")));
            continue;
        }
        store_ids[key] = *created;
        if (auto step = save(run, "stores", key, Json{{"status", "done"}, {"store_id", *created}}); !step) return step;
        count_outcome(run, "stores", "created");
    }
    return {};
}

Result<void, RunError> store_pages_step(UploadRun& run, const StoreIds& store_ids) {
    const auto* table = rows_of_table(run.set, "stores");
    if (table == nullptr) return {};
    const std::vector<format::ImportRow> rows = *table;
    const std::string label = format::file_name_of_table(run.set, "stores");
    for (const auto& row : rows) {
        if (run.sink.is_cancelled()) return fail(RunError::paused());
        if (!store_page_has_content(row.cells)) continue;
        const std::string key = member_text(row.cells, "store_key");
        if (is_item_done(run.progress, "store pages", key)) {
            count_outcome(run, "store pages", "skipped");
            continue;
        }
        const auto store = store_ids.find(key);
        if (store == store_ids.end()) {
            record_failure(run, "store pages", label, row.row, "store_key", "its store was not uploaded");
            continue;
        }
        BulkSendResult sent = send_bulk_import(
            run, build_import_document({}, std::nullopt, std::nullopt, row.cells, {}), store->second);
        if (sent.kind == BulkSendResult::Kind::Stop) return fail(std::move(sent.stop));
        if (sent.kind == BulkSendResult::Kind::ItemFailed) {
            record_failure(run, "store pages", label, row.row, "(request)", sent.failure);
            continue;
        }
        const Json& answer = sent.answer;
        std::vector<std::string> texts;
        const auto listings = answer.find("listings");
        if (listings != answer.end() && listings->is_array()) {
            for (const Json& entry : *listings) {
                if (!is_json(entry, "status", Json("failed"))) continue;
                const auto piece = [&](const char* name) {
                    const auto found = entry.find(name);
                    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string("None");
                };
                texts.push_back(fmt::format("[{}] {}", piece("field"), piece("reason")));
            }
        }
        const auto slots = answer.find("slot_failures");
        if (slots != answer.end() && slots->is_object()) {
            for (const auto& [source, list] : slots->items()) {
                for (auto& text : collect_json_texts(list)) texts.push_back(std::move(text));
            }
        }
        if (!is_json(answer, "status", Json("rejected")) && texts.empty()) {
            util::crash_point("import-answered");
            if (auto step = save(run, "store pages", key, Json{{"status", "done"}, {"store_id", store->second}}); !step) return step;
            count_outcome(run, "store pages", "created");
            continue;
        }
        std::string message;
        for (const auto& text : texts) {
            if (!message.empty()) message += "; ";
            message += text;
        }
        if (texts.empty()) message = rejected_answer_text(run, answer);
        record_failure(run, "store pages", label, row.row, "(store)", message);
    }
    return {};
}

Result<void, RunError> bundles_step(UploadRun& run, const StoreIds& store_ids) {
    const auto* table = rows_of_table(run.set, "bundles");
    if (table == nullptr) return {};
    const std::size_t count = table->size();
    const std::string label = format::file_name_of_table(run.set, "bundles");
    for (std::size_t i = 0; i < count; ++i) {
        const format::ImportRow& row = run.set.tables["bundles"][i];
        std::vector<std::string> missing;
        const auto items = row.cells.find("bundle_items");
        if (items != row.cells.end() && items->is_array()) {
            for (const Json& item : *items) {
                const std::string source_id = member_text(item, "source_id");
                if (source_id.empty()) continue;
                const std::string key = member_text(item, "source") + "\n" + source_id;
                if (is_item_done(run.progress, "resources", key) || is_item_done(run.progress, "resources", source_id) ||
                    (run.uploaded_elsewhere && run.uploaded_elsewhere(key))) {
                    continue;
                }
                missing.push_back(source_id);
            }
        }
        if (!missing.empty()) {
            std::string joined;
            for (const auto& id : missing) {
                if (!joined.empty()) joined += ", ";
                joined += id;
            }
            record_failure(run, "bundles", label, row.row, "bundle_items", "items not uploaded yet: " + joined);
            continue;
        }
        if (auto step = upload_item(run, "bundles", i, store_ids); !step) return step;
    }
    return {};
}

}  // namespace

Result<std::vector<Json>, ApiError> list_stores(const ApiClient& client) {
    auto answer = send_api_request(client, "GET", "/stores", std::nullopt, {200});
    if (!answer) return fail(std::move(answer).error());
    if (!answer->body || !answer->body->is_array()) return fail(ApiError::bad_answer("expected a JSON list"));
    std::vector<Json> stores;
    for (const Json& store : *answer->body) {
        if (!store.is_object()) return fail(ApiError::bad_answer("a store entry is not a JSON object"));
    }
    for (const Json& store : *answer->body) {
        const auto id = store.find("store_id");
        if (id == store.end() || id->is_null() || (id->is_string() && id->get_ref<const std::string&>().empty())) {
            return fail(ApiError::bad_answer("no store_id in the answer"));
        }
        stores.push_back(store);
    }
    return stores;
}

Result<void, RunError> upload_set(UploadRun& run) {
    if (auto step = digest_pass(run); !step) return step;
    StoreIds store_ids;
    if (auto step = stores_step(run, store_ids); !step) return step;
    if (auto step = store_pages_step(run, store_ids); !step) return step;
    if (const auto* resources = rows_of_table(run.set, "resources")) {
        const std::size_t count = resources->size();
        for (std::size_t i = 0; i < count; ++i) if (auto step = upload_item(run, "resources", i, store_ids); !step) return step;
    }
    if (auto step = record_reviews(run, "resources"); !step) return step;
    if (auto step = record_questions(run, "resources"); !step) return step;
    if (auto step = bundles_step(run, store_ids); !step) return step;
    if (auto step = record_reviews(run, "bundles"); !step) return step;
    if (auto step = record_questions(run, "bundles"); !step) return step;
    return {};
}

}  // namespace vd::upload
