#include "vd-core/upload/questions.hpp"

#include "vd-core/upload/imports.hpp"
#include "vd-core/upload/reviews.hpp"
#include "vd-core/upload/sending.hpp"
#include "vd-core/util/crash_point.hpp"
#include "vd-core/util/digest.hpp"
#include "vd-core/util/text.hpp"

#include <fmt/format.h>

namespace vd::upload {

namespace {

// The first answer entry whose "row" is the whole number `row` (2.0 and "2" are not).
const Json* entry_for_row(const Json& answer, std::uint64_t row) {
    const auto entries = answer.find("q_and_a");
    if (entries == answer.end() || !entries->is_array()) return nullptr;
    for (const Json& entry : *entries) {
        if (!entry.is_object()) continue;
        const auto number = entry.find("row");
        if (number == entry.end() || !number->is_number_integer()) continue;
        const bool same = number->is_number_unsigned() ? number->get<std::uint64_t>() == row
                                                       : number->get<std::int64_t>() >= 0 &&
                                                             static_cast<std::uint64_t>(number->get<std::int64_t>()) == row;
        if (same) return &entry;
    }
    return nullptr;
}

void fail_all(UploadRun& run, const std::string& label, const std::vector<format::ImportRow>& rows,
              std::string_view column, std::string_view message) {
    for (const auto& row : rows) record_failure(run, "q-and-a", label, row.row, column, message);
}

}  // namespace

std::string question_key(std::string_view source_id, std::string_view question) {
    return fmt::format("{}#{}", source_id, util::sha256_hex(util::trim(question)).substr(0, 32));
}

Result<void, RunError> record_questions(UploadRun& run, std::string_view table) {
    const std::set<std::string> bundle_ids = handled_bundle_ids(run.set);
    const std::string label = format::file_name_of_table(run.set, "q-and-a");
    for (const auto& [source_id, rows] : group_questions_by_item(table_rows(run, "q-and-a"))) {
        if (run.sink.is_cancelled()) return fail(RunError::paused());
        if (!handled_in_pass(bundle_ids, table, source_id)) continue;
        std::vector<format::ImportRow> pending;
        std::vector<std::string> keys;
        for (const auto& row : rows) {
            std::string key = question_key(source_id, member_text(row.cells, "question"));
            if (is_item_done(run.progress, "q-and-a", key)) {
                count_outcome(run, "q-and-a", "skipped");
            } else {
                pending.push_back(row);
                keys.push_back(std::move(key));
            }
        }
        if (pending.empty()) continue;
        const auto parent = uploaded_parent(run.progress, source_id);
        if (!parent) {
            fail_all(run, label, pending, "source_id", fmt::format("resource {} was not uploaded", source_id));
            continue;
        }
        if (!is_path_safe_id(parent->store_id)) {
            fail_all(run, label, pending, "source_id",
                     fmt_api_error(ApiError::bad_answer("an id from the server that cannot go into a request path")));
            continue;
        }
        BulkSendResult sent = send_bulk_import(run, question_document(run.set, source_id, pending), parent->store_id);
        if (sent.kind == BulkSendResult::Kind::Stop) return fail(std::move(sent.stop));
        if (sent.kind == BulkSendResult::Kind::ItemFailed) {
            fail_all(run, label, pending, "(request)", sent.failure);
            continue;
        }
        const Json& answer = sent.answer;
        if (answer.contains("status") && answer["status"] == "rejected") {
            fail_all(run, label, pending, "(row)", rejected_answer_text(run, answer));
            continue;
        }
        util::crash_point("import-answered");
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const format::ImportRow& row = pending[i];
            const Json* entry = entry_for_row(answer, i + 1);
            if (entry == nullptr) {
                record_failure(run, "q-and-a", label, row.row, "(row)",
                               "the server did not report this question; it may not read q-and-a yet");
                continue;
            }
            const std::string status = member_text(*entry, "status");
            if (status == "imported" || status == "skipped") {
                Json record = {{"status", "done"},
                               {"resource_id", parent->resource_id},
                               {"question_id", entry->contains("question_id") ? (*entry)["question_id"] : Json()}};
                auto saved = save_item_record(run.progress, "q-and-a", keys[i], std::move(record));
                if (!saved) return fail(RunError::from_state(saved.error()));
                count_outcome(run, "q-and-a", status == "imported" ? "created" : "skipped");
                continue;
            }
            const auto reason = entry->find("reason");
            record_failure(run, "q-and-a", label, row.row, "(row)",
                           reason != entry->end() && reason->is_string() ? reason->get<std::string>() : "not stored");
        }
    }
    return {};
}

}  // namespace vd::upload
