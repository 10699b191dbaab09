#include "app/upload_plan.hpp"

#include "vd-core/upload/imports.hpp"
#include "vd-core/upload/sending.hpp"
#include "vd-core/util/json.hpp"

#include <fmt/format.h>

namespace vd::app {

namespace {

// Resources and bundles are the only kinds recorded as done on their own.
bool kind_done_alone(std::string_view kind) {
    return kind == "resources" || kind == "bundles";
}

}  // namespace

std::filesystem::path parts_state_path(const CheckedFolder& folder) {
    return folder.folder / std::string(upload::PARTS_STATE_FILE_NAME);
}

PlanTotals plan_upload_totals(const CheckedFolder& folder, const upload::PartsState* parts_state,
                              std::string_view target) {
    const upload::ApiClient planning_client = upload::new_api_client("http://127.0.0.1:9", "");
    upload::SilentSink silent;
    PlanTotals totals;
    for (const auto& part : folder.parts) {
        if (!part.set) continue;
        const bool part_done = parts_state != nullptr && upload::is_part_done(*parts_state, part.key);
        auto own = upload::open_progress_file(part.progress_file, target);
        upload::UploadRun run = upload::new_upload_run(upload::clone_import_set(*part.set), planning_client,
                                                       upload::fresh_progress_file("x"), silent);
        for (const auto& step : upload::list_pending_work(run)) {
            for (const auto& request : step.requests) {
                const bool done = part_done || (kind_done_alone(step.kind) && own &&
                                                upload::is_item_done(*own, step.kind, upload::item_key(request.row.cells)));
                for (const auto& name : upload::collect_set_files(request.document)) {
                    const std::uint64_t size = upload::set_file_size(part.set->files, name).value_or(0);
                    auto [it, added] = totals.file_sizes.try_emplace(name, size);
                    if (!added) {
                        // A name counts once, with the done state where it was met first.
                        totals.total_bytes = totals.total_bytes - it->second + size;
                        it->second = size;
                        continue;
                    }
                    totals.total_files += 1;
                    totals.total_bytes += size;
                    if (done) {
                        totals.done_files += 1;
                        totals.done_bytes += size;
                    }
                }
            }
        }
    }
    return totals;
}

std::string problem_text(const Json* value) {
    if (value == nullptr) return "None";
    if (value->is_string()) return value->get<std::string>();
    return util::dump_compact(*value);
}

std::string problems_message(const std::vector<std::string>& lines) {
    std::string out = fmt::format("Veldramart found {} thing(s) to fix before uploading:", lines.size());
    for (const auto& line : lines) {
        out += '\n';
        out += line;
    }
    return out;
}

Result<std::vector<std::string>, upload::RunError> check_with_marketplace(const CheckedFolder& folder,
                                                                          std::string_view target,
                                                                          const upload::ApiClient& client,
                                                                          UploadReporter& reporter,
                                                                          bool reviews_allowed) {
    reporter.emit_upload_progress("checking", "", 0, CHECKING_TEXT);
    std::optional<upload::PartsState> parts_state;
    if (folder.from_parts) {
        auto opened = upload::open_parts_state(parts_state_path(folder), target);
        if (!opened) return fail(upload::RunError::from_state(opened.error()));
        parts_state = std::move(*opened);
    }
    std::vector<std::string> lines;
    for (const auto& part : folder.parts) {
        if (!part.set || (parts_state && upload::is_part_done(*parts_state, part.key))) continue;
        reporter.log_line(fmt::format("Checking {} with Veldramart", part.key));
        auto progress = upload::open_progress_file(part.progress_file, target);
        if (!progress) return fail(upload::RunError::from_state(progress.error()));
        upload::UploadRun run =
            upload::new_upload_run(upload::clone_import_set(*part.set), client, std::move(*progress), reporter);
        run.reviews_allowed = reviews_allowed;
        for (const auto& step : upload::list_pending_work(run)) {
            for (const auto& request : step.requests) {
                // What is up already is not checked again.
                if (kind_done_alone(step.kind) &&
                    upload::is_item_done(run.progress, step.kind, upload::item_key(request.row.cells))) {
                    continue;
                }
                if (run.sink.is_cancelled()) return fail(upload::RunError::paused());
                auto answer = upload::send_api_request(client, "POST", "/bulk-import/validate", request.document, {200});
                if (!answer) return fail(upload::RunError::from_api(std::move(answer).error()));
                auto object = upload::expect_json_object(answer->body);
                if (!object) return fail(upload::RunError::from_api(std::move(object).error()));
                const auto problems = object->find("problems");
                if (problems == object->end() || !problems->is_array()) continue;
                for (const auto& entry : *problems) {
                    const Json* field = nullptr;
                    const Json* message = nullptr;
                    if (entry.is_object()) {
                        if (auto f = entry.find("field"); f != entry.end()) field = &*f;
                        if (auto m = entry.find("message"); m != entry.end()) message = &*m;
                    }
                    lines.push_back(fmt::format("{} row {} [{}]: {} (server)", step.file, request.row.row,
                                                problem_text(field), problem_text(message)));
                }
            }
        }
    }
    return lines;
}

}  // namespace vd::app
