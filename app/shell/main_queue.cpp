#include "app/shell/main_queue.hpp"

#include <glib.h>

namespace vd::app::shell {

void MainQueue::post(std::function<void()> job) noexcept {
    try {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (!m_scheduled) {
            m_scheduled = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainQueue::drain), this, nullptr);
        }
    } catch (...) {
        // Out of memory: the job is lost, as an event to a closed page would be.
    }
}

int MainQueue::drain(void* self) {
    auto* queue = static_cast<MainQueue*>(self);
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(queue->m_mutex);
        jobs.swap(queue->m_jobs);
        queue->m_scheduled = false;
    }
    for (auto& job : jobs) {
        try {
            job();
        } catch (...) {
            // A job that throws loses its own work only.
        }
    }
    return G_SOURCE_REMOVE;
}

}  // namespace vd::app::shell
