#include "app/upload_reporter.hpp"

namespace vd::app {

UploadReporter::UploadReporter(std::shared_ptr<EventSink> app, std::shared_ptr<std::atomic<bool>> paused,
                               ReporterCounts counts, const util::Clock& clock)
    : m_app(std::move(app)),
      m_paused(std::move(paused)),
      m_file_sizes(counts.file_sizes.begin(), counts.file_sizes.end()),
      m_done_bytes(counts.done_bytes),
      m_done_files(counts.done_files),
      m_total_bytes(counts.total_bytes),
      m_total_files(counts.total_files),
      m_clock(clock),
      m_last_tick(clock.now()) {}

void UploadReporter::log_line(std::string_view line) {
    if (m_app) {
        (void)m_app->emit("upload-log", write_log_line(line));
    }
}

void UploadReporter::on_file_event(std::string_view file, upload::FileEventKind kind,
                                   std::optional<std::string_view> message) {
    if (kind == upload::FileEventKind::Uploaded || kind == upload::FileEventKind::AlreadyThere) {
        const auto it = m_file_sizes.find(file);
        m_done_bytes.fetch_add(it == m_file_sizes.end() ? 0 : it->second);
        m_done_files.fetch_add(1);
    }
    emit_upload_progress("uploading", file, 0, message.value_or(""));
}

void UploadReporter::on_progress_tick(std::string_view file, std::uint64_t bytes_sent, std::uint64_t) {
    {
        std::lock_guard lock(m_tick_mutex);
        const auto now = m_clock.now();
        if (now < m_last_tick || now - m_last_tick < TICK_INTERVAL) {
            return;
        }
        m_last_tick = m_clock.now();
    }
    emit_upload_progress("uploading", file, bytes_sent, "");
}

bool UploadReporter::is_cancelled() {
    return m_paused && m_paused->load();
}

void UploadReporter::emit_upload_progress(std::string_view phase, std::string_view file, std::uint64_t extra_bytes,
                                          std::string_view message) {
    if (!m_app) {
        return;
    }
    try {
        UploadProgress progress{std::string(phase),
                                std::string(file),
                                progress_done_bytes(m_done_bytes.load(), extra_bytes, m_total_bytes),
                                m_total_bytes,
                                m_done_files.load(),
                                m_total_files,
                                std::string(message)};
        (void)m_app->emit("upload-progress", write_upload_progress(progress));
    } catch (...) {
        // A failure to send is dropped: the upload never waits on the page.
    }
}

void finish_upload(UploadReporter& reporter, EventSink& app, std::string_view phase, std::string message,
                   std::optional<UploadOutcome> outcome) {
    reporter.emit_upload_progress(phase, "", 0, message);
    try {
        UploadFinished finished{std::string(phase), std::move(message), std::move(outcome)};
        (void)app.emit("upload-finished", write_upload_finished(finished));
    } catch (...) {
        // Dropped like every other send failure.
    }
}

}  // namespace vd::app
