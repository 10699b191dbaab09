// File: tests/support/recording_sink.hpp
// An UploadSink that records every call in order with the time it came, and can start
// answering `is_cancelled` with true after a given number of calls. Safe from any thread.
#pragma once

#include "vd-core/upload/run.hpp"
#include "vd-core/util/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vd::test {

struct SinkCall {
    enum class Op : std::uint8_t { LogLine, FileEvent, ProgressTick, IsCancelled };
    Op op = Op::LogLine;
    std::string text;  // the line (LogLine) or the file (FileEvent, ProgressTick)
    upload::FileEventKind kind = upload::FileEventKind::Sending;
    std::optional<std::string> message;
    std::uint64_t bytes_sent = 0;
    std::uint64_t file_size = 0;
    bool answer = false;  // IsCancelled
    std::chrono::steady_clock::time_point at;
};

struct FileEvent {
    std::string file;
    upload::FileEventKind kind = upload::FileEventKind::Sending;
    std::optional<std::string> message;
    bool operator==(const FileEvent&) const = default;
};

class RecordingSink final : public upload::UploadSink {
public:
    explicit RecordingSink(const util::Clock& clock = util::system_clock()) : m_clock(clock) {}

    void log_line(std::string_view line) override;
    void on_file_event(std::string_view file, upload::FileEventKind kind,
                       std::optional<std::string_view> message) override;
    void on_progress_tick(std::string_view file, std::uint64_t bytes_sent, std::uint64_t file_size) override;
    bool is_cancelled() override;

    // Forgets every call recorded so far.
    void clear();
    // The first `calls` calls of is_cancelled answer false, every later one true.
    void cancel_after(std::size_t calls);

    [[nodiscard]] std::vector<SinkCall> calls() const;
    [[nodiscard]] std::vector<std::string> lines() const;
    [[nodiscard]] std::vector<FileEvent> file_events() const;
    [[nodiscard]] std::vector<SinkCall> ticks() const;

private:
    void add(SinkCall call);

    const util::Clock& m_clock;
    mutable std::mutex m_mutex;
    std::vector<SinkCall> m_calls;
    std::optional<std::size_t> m_cancel_after;
    std::size_t m_cancel_asked = 0;
};

}  // namespace vd::test
