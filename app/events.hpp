// File: app/events.hpp
// Events to the web interface: the sink the shell implements, the payload records and their
// compact JSON writers (members in field order, every member present, absent values null,
// counts as plain decimals), and the read-progress senders of the store reads.
//
// Thread rules: events may be sent from any thread, several at once. `EventSink::emit` never
// blocks or throws; its error is for callers to drop.
#pragma once

#include "vd-core/util/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::app {

// Letters, digits, "-", "/", ":" and "_", at least one.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

class EventSink {
public:
    virtual ~EventSink() = default;

    // Checks the name, then hands the payload (JSON text) over for delivery.
    [[nodiscard]] Result<void, std::string> emit(std::string_view name, std::string payload) noexcept;

protected:
    // Must not block; called with a checked name.
    virtual Result<void, std::string> deliver(std::string_view name, std::string payload) = 0;
};

struct UploadProgress {
    std::string phase;
    std::string file;
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t done_files = 0;
    std::uint64_t total_files = 0;
    std::string message;
};

struct Tally {
    std::uint64_t created = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
};

struct PartOutcome {
    std::string name;
    std::string status;
    std::map<std::string, Tally> summary;  // kind -> tally, byte order of the kind
};

struct UploadOutcome {
    std::vector<PartOutcome> parts;
    std::vector<std::string> failures;
    std::vector<std::string> notes;
    std::optional<std::string> stopped_at;
};

struct UploadFinished {
    std::string phase;
    std::string message;
    std::optional<UploadOutcome> outcome;
};

struct Progress {
    std::string_view step;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// min(total, done + extra), without overflow.
[[nodiscard]] std::uint64_t progress_done_bytes(std::uint64_t done, std::uint64_t extra, std::uint64_t total);

[[nodiscard]] std::string write_upload_progress(const UploadProgress& progress);
[[nodiscard]] std::string write_upload_finished(const UploadFinished& finished);
[[nodiscard]] std::string write_log_line(std::string_view line);
[[nodiscard]] std::string write_progress(const Progress& progress);

// Writes `progress` and sends it as `event_name` ("etsy-progress" or "shopify-progress").
[[nodiscard]] Result<void, std::string> emit_read_progress(EventSink& sink, std::string_view event_name,
                                                          const Progress& progress);

// The progress callbacks handed to the store readers: {step, done, total 0}, failures dropped.
void report_etsy_progress(EventSink& sink, std::string_view step, std::uint64_t done);
void report_shopify_progress(EventSink& sink, std::string_view step, std::uint64_t done);

}  // namespace vd::app
