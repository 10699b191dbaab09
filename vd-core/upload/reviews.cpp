#include "vd-core/upload/reviews.hpp"

#include "vd-core/upload/imports.hpp"
#include "vd-core/upload/sending.hpp"
#include "vd-core/util/crash_point.hpp"
#include "vd-core/util/text.hpp"

#include <fmt/format.h>

#include <set>

namespace vd::upload {

namespace {

// The reviews of the list answer: the list itself, or its "reviews".
const Json* review_list(const Json& answer) {
    if (answer.is_array()) return &answer;
    if (answer.is_object()) {
        const auto found = answer.find("reviews");
        if (found != answer.end() && found->is_array()) return &*found;
    }
    return nullptr;
}

}  // namespace

std::set<std::string> handled_bundle_ids(const format::ImportSet& set) {
    std::set<std::string> ids;
    const auto bundles = set.tables.find("bundles");
    if (bundles == set.tables.end()) return ids;
    for (const auto& row : bundles->second) ids.insert(source_id_text(row.cells));
    return ids;
}

bool handled_in_pass(const std::set<std::string>& bundle_ids, std::string_view table, const std::string& source_id) {
    return bundle_ids.contains(source_id) == (table == "bundles");
}

std::string review_key(const format::ImportRow& review) {
    const std::string own = member_text(review.cells, "review_source_id");
    return source_id_text(review.cells) + "#" + (own.empty() ? std::to_string(review.row) : own);
}

Result<Json, ApiError> fetch_item_reviews(const ApiClient& client, std::string_view resource_id) {
    auto answer = send_api_request(client, "GET", fmt::format("/resources/{}/reviews", resource_id), std::nullopt, {200});
    if (!answer) return fail(std::move(answer).error());
    if (!answer->body || !(answer->body->is_array() || answer->body->is_object())) {
        return fail(ApiError::bad_answer("expected a JSON list or object"));
    }
    return std::move(*answer->body);
}

std::optional<Json> find_parent_record(const ProgressFile& progress, std::string_view source_id) {
    if (auto record = find_item_record(progress, "resources", source_id)) return record;
    return find_item_record(progress, "bundles", source_id);
}

std::optional<ParentItem> uploaded_parent(const ProgressFile& progress, std::string_view source_id) {
    const auto record = find_parent_record(progress, source_id);
    if (!record) return std::nullopt;
    const std::string resource_id = member_text(*record, "resource_id");
    if (resource_id.empty()) return std::nullopt;
    return ParentItem{resource_id, member_text(*record, "store_id")};
}

bool is_path_safe_id(std::string_view id) {
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '/' || c == '?' || c == '#') return false;
    }
    return true;
}

std::string rejected_answer_text(const UploadRun& run, const Json& answer) {
    return clean_api_text(message_from_error_json(answer), run.client.api_key);
}

Result<void, RunError> record_reviews(UploadRun& run, std::string_view table) {
    if (!run.reviews_allowed) return {};
    const std::set<std::string> bundle_ids = handled_bundle_ids(run.set);
    const std::string label = format::file_name_of_table(run.set, "reviews");
    bool first = true;
    for (const format::ImportRow& row : table_rows(run, "reviews")) {
        if (run.sink.is_cancelled()) return fail(RunError::paused());
        const std::string source_id = source_id_text(row.cells);
        if (!handled_in_pass(bundle_ids, table, source_id)) continue;
        if (!first) util::crash_point("between-reviews");
        first = false;
        const std::string key = review_key(row);
        if (is_item_done(run.progress, "reviews", key)) {
            count_outcome(run, "reviews", "skipped");
            continue;
        }
        const auto parent = uploaded_parent(run.progress, source_id);
        if (!parent) {
            record_failure(run, "reviews", label, row.row, "source_id",
                           fmt::format("resource {} was not uploaded", source_id));
            continue;
        }
        if (!is_path_safe_id(parent->resource_id) || !is_path_safe_id(parent->store_id)) {
            record_failure(run, "reviews", label, row.row, "source_id",
                           fmt_api_error(ApiError::bad_answer("an id from the server that cannot go into a request path")));
            continue;
        }
        BulkSendResult sent = send_bulk_import(run, review_document(run.set, row.cells), parent->store_id);
        if (sent.kind == BulkSendResult::Kind::Stop) return fail(std::move(sent.stop));
        if (sent.kind == BulkSendResult::Kind::ItemFailed) {
            record_failure(run, "reviews", label, row.row, "(request)", sent.failure);
            continue;
        }
        const Json& answer = sent.answer;
        if (answer.contains("status") && answer["status"] == "rejected") {
            record_failure(run, "reviews", label, row.row, "(request)",
                           "HTTP 422: " + rejected_answer_text(run, answer));
            continue;
        }
        const auto ignored = answer.find("reviews_ignored");
        if (ignored != answer.end() && !ignored->is_null() && *ignored != Json(false) && *ignored != Json::object()) {
            count_outcome(run, "reviews", "skipped");
            continue;
        }
        util::crash_point("review-imported");
        auto list = fetch_item_reviews(run.client, parent->resource_id);
        if (!list) {
            if (list.error().kind != ApiErrorKind::Http) return fail(RunError::from_api(std::move(list).error()));
            record_failure(run, "reviews", label, row.row, "(request)", fmt_api_error(list.error()));
            continue;
        }
        const std::string body(util::trim(member_text(row.cells, "body")));
        bool shown = false;
        if (const Json* reviews = review_list(*list)) {
            for (const Json& review : *reviews) {
                if (util::trim(member_text(review, "body")) == body) {
                    shown = true;
                    break;
                }
            }
        }
        if (!shown) {
            record_failure(run, "reviews", label, row.row, "body",
                           "the upload finished, but the server does not show this review on its item");
            continue;
        }
        auto saved = save_item_record(run.progress, "reviews", key,
                                      Json{{"status", "done"}, {"resource_id", parent->resource_id}});
        if (!saved) return fail(RunError::from_state(saved.error()));
        count_outcome(run, "reviews", "created");
    }
    return {};
}

}  // namespace vd::upload
