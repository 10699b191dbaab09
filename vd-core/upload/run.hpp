// File: upload/run.hpp
// One upload (or dry run) of one import set: the run's own copy of the set, its progress
// file, what the seller is told at the end (failures, notes, per-kind tallies, reviews the
// marketplace ignored), the borrowed client and the sink the run reports through, and the
// sleeper that every wait of the run goes through. Failure texts and log lines of a run have
// the API key replaced by "[redacted]".
//
// Threads: a run belongs to one thread from creation to drop; the sink is called from that
// thread only (`on_progress_tick` from inside a file body's streaming).
#pragma once

#include "vd-core/format/set.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/upload/state.hpp"
#include "vd-core/util/clock.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vd::upload {

enum class FileEventKind : std::uint8_t { Sending = 0, Uploaded = 1, AlreadyThere = 2, SendFailed = 3 };

class UploadSink {
public:
    virtual ~UploadSink() = default;
    virtual void log_line(std::string_view line) = 0;
    // `file` is the set-relative name; `message` only with SendFailed.
    virtual void on_file_event(std::string_view file, FileEventKind kind, std::optional<std::string_view> message) = 0;
    // `bytes_sent` counts from 0 in each attempt; `file_size` is 0 when unknown.
    virtual void on_progress_tick(std::string_view file, std::uint64_t bytes_sent, std::uint64_t file_size) = 0;
    // Cheap; asked many times. True makes the current step stop with RunError Paused.
    virtual bool is_cancelled() = 0;
};

class SilentSink final : public UploadSink {
public:
    void log_line(std::string_view) override {}
    void on_file_event(std::string_view, FileEventKind, std::optional<std::string_view>) override {}
    void on_progress_tick(std::string_view, std::uint64_t, std::uint64_t) override {}
    bool is_cancelled() override { return false; }
};

struct RunError {
    enum class Kind : std::uint8_t { Paused, Api, Message };
    Kind kind = Kind::Paused;
    ApiError api;         // Api
    std::string message;  // Message: shown unchanged

    static RunError paused() { return {Kind::Paused, {}, {}}; }
    static RunError from_api(ApiError error) { return {Kind::Api, std::move(error), {}}; }
    static RunError from_message(std::string text) { return {Kind::Message, {}, std::move(text)}; }
    static RunError from_state(const StateError& error) { return from_message(error.message); }

    bool operator==(const RunError&) const = default;
};

// "Paused.", the ApiError's own text, or the message.
[[nodiscard]] std::string fmt_run_error(const RunError& error);

struct Tally {
    std::uint64_t created = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
    bool operator==(const Tally&) const = default;
};

using UploadedElsewhere = std::function<bool(const std::string& item_key)>;

// Always false.
[[nodiscard]] bool default_run_hook(const std::string& item_key);

// True for a key in `item_keys`, or done under "resources" in one of `progress_files`.
struct known_items_hook {
    std::vector<std::shared_ptr<const ProgressFile>> progress_files;
    std::set<std::string> item_keys;

    [[nodiscard]] bool operator()(const std::string& item_key) const;
};

struct UploadRun {
    format::ImportSet set;
    ProgressFile progress;
    std::vector<std::string> failures;
    std::vector<std::string> notes;
    const ApiClient& client;
    UploadSink& sink;
    UploadedElsewhere uploaded_elsewhere;
    std::map<std::string, Tally> summary;                    // byte order of the kind
    std::map<std::string, std::uint64_t> ignored_reviews;    // byte order of the reason
    bool reviews_allowed = true;
    std::reference_wrapper<util::Sleeper> sleeper;           // every wait of the run
};

// Never fails: six zero tallies, the set's notes, default hook, reviews allowed, the system
// sleeper.
[[nodiscard]] UploadRun new_upload_run(format::ImportSet set, const ApiClient& client, ProgressFile progress,
                                       UploadSink& sink);

// A deep copy; the links map is shared (it is never changed after loading).
[[nodiscard]] format::ImportSet clone_import_set(const format::ImportSet& set);

// "created", "skipped", anything else counts as failed.
void count_outcome(UploadRun& run, std::string_view kind, std::string_view outcome);

// Counts one failed item, keeps "{file} row {row} [{column}]: {message}" (key redacted) and
// logs it behind "FAIL ". The progress file is not touched.
void record_failure(UploadRun& run, std::string_view kind, std::string_view file, std::uint64_t row,
                    std::string_view column, std::string_view message);

// Adds an answer's "reviews_ignored" (a whole "count" of at least 1; "reason" or "unknown").
void tally_ignored_reviews(UploadRun& run, const Json& answer);

// The member's value when it is a JSON string, else "" (also for a non-object).
[[nodiscard]] std::string member_text(const Json& object, std::string_view key);

// The one way a run logs: the line with the key redacted.
void log_run_line(UploadRun& run, std::string_view line);

}  // namespace vd::upload
