// File: tests/support/recording_events.hpp
// An event sink for the application's tests that keeps every event (name, payload) in the
// order it was emitted. Safe to emit into from any thread.
#pragma once

#include "app/events.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vd::test {

class RecordingEvents final : public app::EventSink {
public:
    std::vector<std::pair<std::string, std::string>> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

protected:
    Result<void, std::string> deliver(std::string_view name, std::string payload) override {
        std::lock_guard lock(m_mutex);
        m_seen.emplace_back(name, std::move(payload));
        return {};
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_seen;
};

}  // namespace vd::test
