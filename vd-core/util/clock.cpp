#include "vd-core/util/clock.hpp"

#include <thread>

namespace vd::util {

std::chrono::steady_clock::time_point SystemClock::now() const {
    return std::chrono::steady_clock::now();
}

std::int64_t SystemClock::unix_seconds() const {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

void SystemSleeper::sleep_for(std::chrono::nanoseconds duration) {
    if (duration > std::chrono::nanoseconds::zero()) {
        std::this_thread::sleep_for(duration);
    }
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

Sleeper& system_sleeper() {
    static SystemSleeper sleeper;
    return sleeper;
}

std::chrono::steady_clock::time_point FakeClock::now() const {
    std::lock_guard lock(m_mutex);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_elapsed));
}

std::int64_t FakeClock::unix_seconds() const {
    std::lock_guard lock(m_mutex);
    return m_unix < 0 ? 0 : m_unix;
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
    if (duration <= std::chrono::nanoseconds::zero()) return;
    std::lock_guard lock(m_mutex);
    m_elapsed += duration;
    m_unix_fraction += duration;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(m_unix_fraction);
    m_unix += whole.count();
    m_unix_fraction -= whole;
}

void FakeClock::set_unix_seconds(std::int64_t seconds) {
    std::lock_guard lock(m_mutex);
    m_unix = seconds;
    m_unix_fraction = std::chrono::nanoseconds::zero();
}

void FakeSleeper::sleep_for(std::chrono::nanoseconds duration) {
    std::function<void(std::chrono::nanoseconds)> callback;
    {
        std::lock_guard lock(m_mutex);
        m_total += duration;
        ++m_count;
        callback = m_callback;
    }
    if (m_clock != nullptr) m_clock->advance(duration);
    if (callback) callback(duration);
}

void FakeSleeper::on_sleep(std::function<void(std::chrono::nanoseconds)> callback) {
    std::lock_guard lock(m_mutex);
    m_callback = std::move(callback);
}

std::chrono::nanoseconds FakeSleeper::total_slept() const {
    std::lock_guard lock(m_mutex);
    return m_total;
}

std::size_t FakeSleeper::sleeps() const {
    std::lock_guard lock(m_mutex);
    return m_count;
}

}  // namespace vd::util
