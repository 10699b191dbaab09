#include "vd-core/upload/run.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace vd::upload {

std::string fmt_run_error(const RunError& error) {
    switch (error.kind) {
        case RunError::Kind::Paused:
            return "Paused.";
        case RunError::Kind::Api:
            return fmt_api_error(error.api);
        case RunError::Kind::Message:
            return error.message;
    }
    return error.message;
}

bool default_run_hook(const std::string&) { return false; }

bool known_items_hook::operator()(const std::string& item_key) const {
    if (!item_keys.empty() && item_keys.contains(item_key)) return true;
    for (const auto& file : progress_files) {
        if (file && is_item_done(*file, "resources", item_key)) return true;
    }
    return false;
}

UploadRun new_upload_run(format::ImportSet set, const ApiClient& client, ProgressFile progress, UploadSink& sink) {
    std::vector<std::string> notes = set.notes;
    std::map<std::string, Tally> summary;
    for (const auto kind : STATE_SECTIONS) summary.emplace(std::string(kind), Tally{});
    return UploadRun{
        .set = std::move(set),
        .progress = std::move(progress),
        .failures = {},
        .notes = std::move(notes),
        .client = client,
        .sink = sink,
        .uploaded_elsewhere = default_run_hook,
        .summary = std::move(summary),
        .ignored_reviews = {},
        .reviews_allowed = true,
        .sleeper = util::system_sleeper(),
    };
}

format::ImportSet clone_import_set(const format::ImportSet& set) { return set; }

void count_outcome(UploadRun& run, std::string_view kind, std::string_view outcome) {
    Tally& tally = run.summary[std::string(kind)];
    if (outcome == "created") {
        ++tally.created;
    } else if (outcome == "skipped") {
        ++tally.skipped;
    } else {
        ++tally.failed;
    }
}

void record_failure(UploadRun& run, std::string_view kind, std::string_view file, std::uint64_t row,
                    std::string_view column, std::string_view message) {
    count_outcome(run, kind, "failed");
    std::string text =
        redact_api_key(fmt::format("{} row {} [{}]: {}", file, row, column, message), run.client.api_key);
    // Redacted once only: the key could be a piece of "FAIL " or of "[redacted]".
    run.sink.log_line("FAIL " + text);
    run.failures.push_back(std::move(text));
}

void tally_ignored_reviews(UploadRun& run, const Json& answer) {
    if (!answer.is_object()) return;
    const auto ignored = answer.find("reviews_ignored");
    if (ignored == answer.end() || !ignored->is_object()) return;
    const auto count = ignored->find("count");
    if (count == ignored->end() || !count->is_number_integer()) return;
    std::uint64_t n = 0;
    if (count->is_number_unsigned()) {
        n = count->get<std::uint64_t>();
    } else {
        const auto value = count->get<std::int64_t>();
        if (value < 1) return;
        n = static_cast<std::uint64_t>(value);
    }
    if (n < 1) return;
    const auto reason = ignored->find("reason");
    const std::string key = reason != ignored->end() && reason->is_string() ? reason->get<std::string>() : "unknown";
    std::uint64_t& total = run.ignored_reviews[key];
    total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                  : total + n;
}

std::string member_text(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void log_run_line(UploadRun& run, std::string_view line) {
    run.sink.log_line(redact_api_key(line, run.client.api_key));
}

}  // namespace vd::upload
