#include "tests/support/recording_sink.hpp"

#include <utility>

namespace vd::test {

void RecordingSink::add(SinkCall call) {
    call.at = m_clock.now();
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
}

void RecordingSink::log_line(std::string_view line) {
    SinkCall call;
    call.op = SinkCall::Op::LogLine;
    call.text = std::string(line);
    add(std::move(call));
}

void RecordingSink::on_file_event(std::string_view file, upload::FileEventKind kind,
                                  std::optional<std::string_view> message) {
    SinkCall call;
    call.op = SinkCall::Op::FileEvent;
    call.text = std::string(file);
    call.kind = kind;
    if (message) call.message = std::string(*message);
    add(std::move(call));
}

void RecordingSink::on_progress_tick(std::string_view file, std::uint64_t bytes_sent, std::uint64_t file_size) {
    SinkCall call;
    call.op = SinkCall::Op::ProgressTick;
    call.text = std::string(file);
    call.bytes_sent = bytes_sent;
    call.file_size = file_size;
    add(std::move(call));
}

bool RecordingSink::is_cancelled() {
    bool answer = false;
    {
        std::lock_guard lock(m_mutex);
        answer = m_cancel_after && m_cancel_asked >= *m_cancel_after;
        ++m_cancel_asked;
    }
    SinkCall call;
    call.op = SinkCall::Op::IsCancelled;
    call.answer = answer;
    add(std::move(call));
    return answer;
}

void RecordingSink::clear() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

void RecordingSink::cancel_after(std::size_t calls) {
    std::lock_guard lock(m_mutex);
    m_cancel_after = calls;
    m_cancel_asked = 0;
}

std::vector<SinkCall> RecordingSink::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<std::string> RecordingSink::lines() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) {
        if (call.op == SinkCall::Op::LogLine) out.push_back(call.text);
    }
    return out;
}

std::vector<FileEvent> RecordingSink::file_events() const {
    std::vector<FileEvent> out;
    for (const auto& call : calls()) {
        if (call.op == SinkCall::Op::FileEvent) out.push_back({call.text, call.kind, call.message});
    }
    return out;
}

std::vector<SinkCall> RecordingSink::ticks() const {
    std::vector<SinkCall> out;
    for (const auto& call : calls()) {
        if (call.op == SinkCall::Op::ProgressTick) out.push_back(call);
    }
    return out;
}

}  // namespace vd::test
