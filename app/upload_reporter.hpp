// File: app/upload_reporter.hpp
// The application's UploadSink for real uploads, one per upload run: turns the uploader's
// reports into "upload-log" and "upload-progress" events, keeps the run's byte and file
// counters, answers whether the seller paused, and sends the two events that end a run.
// Byte ticks go out at most once every 150 ms (one window shared by all files).
//
// Threads: any thread, several at once. Counters change by atomic additions only; the tick
// lock is held only for the clock check. No lock is held while an event is sent; every send
// failure is dropped.
#pragma once

#include "app/events.hpp"
#include "vd-core/upload/run.hpp"
#include "vd-core/util/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vd::app {

inline constexpr std::chrono::nanoseconds TICK_INTERVAL{150'000'000};

struct ReporterCounts {
    std::map<std::string, std::uint64_t> file_sizes;
    std::uint64_t done_bytes = 0;
    std::uint64_t done_files = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t total_files = 0;
};

class UploadReporter final : public upload::UploadSink {
public:
    // `last_tick` starts at the clock's reading now; `clock` outlives the reporter.
    UploadReporter(std::shared_ptr<EventSink> app, std::shared_ptr<std::atomic<bool>> paused,
                   ReporterCounts counts, const util::Clock& clock);

    void log_line(std::string_view line) override;
    void on_file_event(std::string_view file, upload::FileEventKind kind,
                       std::optional<std::string_view> message) override;
    void on_progress_tick(std::string_view file, std::uint64_t bytes_sent, std::uint64_t file_size) override;
    bool is_cancelled() override;

    void emit_upload_progress(std::string_view phase, std::string_view file, std::uint64_t extra_bytes,
                              std::string_view message);

    [[nodiscard]] std::uint64_t done_bytes() const { return m_done_bytes.load(); }
    [[nodiscard]] std::uint64_t done_files() const { return m_done_files.load(); }
    [[nodiscard]] const std::shared_ptr<EventSink>& app() const { return m_app; }

private:
    std::shared_ptr<EventSink> m_app;
    std::shared_ptr<std::atomic<bool>> m_paused;
    std::map<std::string, std::uint64_t, std::less<>> m_file_sizes;
    std::atomic<std::uint64_t> m_done_bytes;
    std::atomic<std::uint64_t> m_done_files;
    std::uint64_t m_total_bytes;
    std::uint64_t m_total_files;
    const util::Clock& m_clock;
    std::mutex m_tick_mutex;
    std::chrono::steady_clock::time_point m_last_tick;
};

// The final "upload-progress" (empty file, the counters as they stand), then "upload-finished"
// through `app`.
void finish_upload(UploadReporter& reporter, EventSink& app, std::string_view phase, std::string message,
                   std::optional<UploadOutcome> outcome);

}  // namespace vd::app
