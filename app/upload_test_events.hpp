// File: app/upload_test_events.hpp
// For the upload tests: an EventSink that records every event (name, parsed payload) in
// order and can call back on each one. Safe from any thread.
#pragma once

#include "app/events.hpp"
#include "vd-core/util/json.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vd::app {

struct SentEvent {
    std::string name;
    Json payload;
};

class RecordingEvents final : public EventSink {
public:
    [[nodiscard]] std::vector<SentEvent> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    [[nodiscard]] std::vector<Json> named(std::string_view name) const {
        std::vector<Json> out;
        for (auto& e : events()) {
            if (e.name == name) out.push_back(e.payload);
        }
        return out;
    }
    // Called after each event is recorded, without the lock held.
    void on_event(std::function<void(const SentEvent&)> callback) {
        std::lock_guard lock(m_mutex);
        m_callback = std::move(callback);
    }

protected:
    Result<void, std::string> deliver(std::string_view name, std::string payload) override {
        SentEvent event{std::string(name), util::parse_json(payload).value_or(Json())};
        std::function<void(const SentEvent&)> callback;
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event);
            callback = m_callback;
        }
        if (callback) callback(event);
        return {};
    }

private:
    mutable std::mutex m_mutex;
    std::vector<SentEvent> m_events;
    std::function<void(const SentEvent&)> m_callback;
};

}  // namespace vd::app
