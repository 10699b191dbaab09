// File: app/task_pool.hpp
// The pool for the command tasks' blocking work. It grows on demand: a job that finds no idle
// thread gets a new one, so jobs that wait a long time (a store sign-in waits up to 900 s,
// folder commands wait while an upload holds the checked folder) never hold others up. Idle
// threads end after a while. `submit` may be called from any thread; the destructor waits
// for every job that was submitted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vd::app {

class TaskPool {
public:
    explicit TaskPool(std::chrono::milliseconds idle_time = std::chrono::seconds(30));
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Task numbers from 1, for the task runtime's failure texts.
    [[nodiscard]] std::uint64_t next_task_id() { return m_next_id.fetch_add(1); }

    // Runs `job` on a pool thread. When no thread can be started the job is dropped
    // (destroyed unrun) and false is answered.
    bool submit(std::function<void()> job);

    // Threads alive now (for tests).
    [[nodiscard]] std::size_t thread_count() const;

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    void work(Worker* self);
    void reap_locked();

    std::chrono::milliseconds m_idle_time;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::list<Worker> m_workers;
    std::list<std::thread> m_finished;
    std::size_t m_idle = 0;
    bool m_stopping = false;
    std::atomic<std::uint64_t> m_next_id{1};
};

}  // namespace vd::app
