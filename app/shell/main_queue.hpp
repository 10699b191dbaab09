// File: app/shell/main_queue.hpp
// The one first-in first-out queue onto the GLib main loop. Any thread may post; the jobs run
// on the main thread in the order they were posted, drained by one idle source at a time.
// Replies and events share it, so the events a task sends before it answers arrive first.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace vd::app::shell {

class MainQueue {
public:
    // Never blocks for long or throws; a job that cannot be queued is dropped.
    void post(std::function<void()> job) noexcept;

private:
    static int drain(void* self);

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_jobs;
    bool m_scheduled = false;
};

}  // namespace vd::app::shell
