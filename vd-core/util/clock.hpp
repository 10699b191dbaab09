// File: util/clock.hpp
// Time as a seam. Code that measures or waits takes a `Clock` and a `Sleeper`, so tests run
// back-off and time-outs in microseconds with the fake pair. The system pair is stateless
// and safe from any thread; the fake pair is guarded by one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vd::util {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time, for intervals only.
    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const = 0;
    // Whole seconds since the Unix epoch (UTC); 0 when the system time is before 1970.
    [[nodiscard]] virtual std::int64_t unix_seconds() const = 0;
};

class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

class SystemClock final : public Clock {
public:
    [[nodiscard]] std::chrono::steady_clock::time_point now() const override;
    [[nodiscard]] std::int64_t unix_seconds() const override;
};

class SystemSleeper final : public Sleeper {
public:
    void sleep_for(std::chrono::nanoseconds duration) override;
};

// Shared instances of the system pair.
[[nodiscard]] Clock& system_clock();
[[nodiscard]] Sleeper& system_sleeper();

// A clock that moves only when told to.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t unix_seconds = 1'700'000'000) : m_unix(unix_seconds) {}
    [[nodiscard]] std::chrono::steady_clock::time_point now() const override;
    [[nodiscard]] std::int64_t unix_seconds() const override;
    void advance(std::chrono::nanoseconds duration);
    void set_unix_seconds(std::int64_t seconds);

private:
    mutable std::mutex m_mutex;
    std::chrono::nanoseconds m_elapsed{0};
    std::int64_t m_unix;
    std::chrono::nanoseconds m_unix_fraction{0};
};

// A sleeper that returns at once after advancing its clock by the duration asked for (when
// it has one) and calling the callback (when set) with that duration.
class FakeSleeper final : public Sleeper {
public:
    explicit FakeSleeper(FakeClock* clock = nullptr) : m_clock(clock) {}
    void sleep_for(std::chrono::nanoseconds duration) override;
    void on_sleep(std::function<void(std::chrono::nanoseconds)> callback);
    [[nodiscard]] std::chrono::nanoseconds total_slept() const;
    [[nodiscard]] std::size_t sleeps() const;

private:
    FakeClock* m_clock;
    mutable std::mutex m_mutex;
    std::function<void(std::chrono::nanoseconds)> m_callback;
    std::chrono::nanoseconds m_total{0};
    std::size_t m_count = 0;
};

}  // namespace vd::util
