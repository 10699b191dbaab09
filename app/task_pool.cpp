#include "app/task_pool.hpp"

#include <system_error>

namespace vd::app {

TaskPool::TaskPool(std::chrono::milliseconds idle_time) : m_idle_time(idle_time) {}

TaskPool::~TaskPool() {
    std::list<Worker> workers;
    std::list<std::thread> finished;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        workers.swap(m_workers);
        finished.swap(m_finished);
    }
    m_wake.notify_all();
    for (auto& worker : workers) {
        worker.thread.join();
    }
    for (auto& thread : finished) {
        thread.join();
    }
}

void TaskPool::reap_locked() {
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->done) {
            m_finished.push_back(std::move(it->thread));
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

bool TaskPool::submit(std::function<void()> job) {
    std::list<std::thread> finished;
    {
        std::unique_lock lock(m_mutex);
        reap_locked();
        finished.swap(m_finished);
        m_jobs.push_back(std::move(job));
        if (m_jobs.size() > m_idle) {
            try {
                auto& worker = m_workers.emplace_back();
                try {
                    worker.thread = std::thread([this, self = &worker] { work(self); });
                } catch (...) {
                    m_workers.pop_back();
                    throw;
                }
            } catch (const std::system_error&) {
                if (m_workers.empty()) {
                    auto dropped = std::move(m_jobs.back());
                    m_jobs.pop_back();
                    lock.unlock();
                    for (auto& thread : finished) {
                        thread.join();
                    }
                    return false;  // `dropped` goes here, unrun
                }
                // Otherwise a busy thread takes the job when it is free.
            }
        }
    }
    m_wake.notify_one();
    for (auto& thread : finished) {
        thread.join();
    }
    return true;
}

void TaskPool::work(Worker* self) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_jobs.empty()) {
            if (m_stopping) {
                return;
            }
            ++m_idle;
            const bool woken = m_wake.wait_for(lock, m_idle_time, [this] { return !m_jobs.empty() || m_stopping; });
            --m_idle;
            if (!woken) {
                self->done = true;  // joined by the next submit or the destructor
                return;
            }
            continue;
        }
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // Jobs catch their own failures; one that does not must not end the program.
        }
        job = nullptr;  // its captures go before the lock is taken again
        lock.lock();
    }
}

std::size_t TaskPool::thread_count() const {
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    for (const auto& worker : m_workers) {
        count += worker.done ? 0 : 1;
    }
    return count;
}

}  // namespace vd::app
