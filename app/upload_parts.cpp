#include "app/upload_parts.hpp"

#include "app/review_notes.hpp"
#include "app/upload_plan.hpp"
#include "vd-core/upload/imports.hpp"
#include "vd-core/upload/state.hpp"
#include "vd-core/upload/uploader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace vd::app {

void complete_part(UploadOutcome& outcome, const upload::UploadRun& run, const std::string& key) {
    for (const auto& [reason, count] : run.ignored_reviews) {
        outcome.notes.push_back(
            fmt::format("{} review(s) were not uploaded: {}", count, ignored_reviews_text(reason)));
    }
    const std::size_t before = outcome.notes.size();
    for (const auto& note : run.notes) {
        const auto end = outcome.notes.begin() + static_cast<std::ptrdiff_t>(before);
        if (std::find(outcome.notes.begin(), end, note) == end) outcome.notes.push_back(note);
    }
    outcome.failures.insert(outcome.failures.end(), run.failures.begin(), run.failures.end());
    PartOutcome part{key, run.failures.empty() ? "done" : "failed", {}};
    for (const auto& [kind, tally] : run.summary) {
        part.summary[kind] = Tally{tally.created, tally.skipped, tally.failed};
    }
    outcome.parts.push_back(std::move(part));
}

Result<UploadOutcome, upload::RunError> upload_parts(const AttemptSettings& settings, const CheckedFolder& folder,
                                                    std::string_view target, UploadReporter& reporter) {
    std::optional<upload::PartsState> parts_state;
    if (folder.from_parts) {
        auto opened = upload::open_parts_state(parts_state_path(folder), target);
        if (!opened) return fail(upload::RunError::from_state(opened.error()));
        parts_state = std::move(*opened);
    }
    UploadOutcome outcome;
    outcome.notes = folder.notes;
    EarlierPartsLookup known;
    for (const auto& part : folder.parts) {
        if (!part.set) continue;
        if (parts_state && upload::is_part_done(*parts_state, part.key)) {
            outcome.parts.push_back(PartOutcome{part.key, "skipped", {}});
        } else {
            reporter.log_line(fmt::format("Uploading {}", part.key));
            auto progress = upload::open_progress_file(part.progress_file, target);
            if (!progress) return fail(upload::RunError::from_state(progress.error()));
            upload::UploadRun run = upload::new_upload_run(upload::clone_import_set(*part.set), settings.client,
                                                           std::move(*progress), reporter);
            run.uploaded_elsewhere = known;
            run.reviews_allowed = settings.reviews_allowed;
            run.sleeper = settings.sleeper;
            VD_TRY(upload::upload_set(run));
            complete_part(outcome, run, part.key);
            if (!run.failures.empty()) {
                outcome.stopped_at = part.key;
                return outcome;
            }
            if (parts_state) {
                parts_state->doc["parts"][part.key] = Json{{"number", part.number}, {"status", "done"}};
                auto saved = upload::save_progress_file(parts_state->path, parts_state->doc);
                if (!saved) return fail(upload::RunError::from_state(saved.error()));
            }
        }
        if (const auto* rows = upload::rows_of_table(*part.set, "resources")) {
            for (const auto& row : *rows) known.item_keys.insert(upload::item_key(row.cells));
        }
        auto again = upload::open_progress_file(part.progress_file, target);
        if (!again) return fail(upload::RunError::from_state(again.error()));
        known.progress_files.push_back(std::make_shared<const upload::ProgressFile>(std::move(*again)));
    }
    return outcome;
}

}  // namespace vd::app
