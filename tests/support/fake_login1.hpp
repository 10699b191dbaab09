// File: tests/support/fake_login1.hpp
// A fake login manager on a private D-Bus: starts its own dbus-daemon on a socket in a fresh
// folder, owns "org.freedesktop.login1" there and answers Manager.Inhibit with the write end
// of a pipe (its own copy closed), recording each call's four texts. Reading the pipe's other
// end tells when every copy of a lock was closed (EOF). Point DBUS_SYSTEM_BUS_ADDRESS at
// `address()` before the first use of the system bus in the process.
//
// Threads: the fake serves on a thread of its own; the members may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vd::test {

struct InhibitCall {
    std::string what, who, why, mode;
};

class FakeLogin1 {
public:
    FakeLogin1();
    ~FakeLogin1();
    FakeLogin1(const FakeLogin1&) = delete;
    FakeLogin1& operator=(const FakeLogin1&) = delete;

    // Empty when the bus or the name could not be set up (`error()` says why).
    [[nodiscard]] std::string address() const;
    [[nodiscard]] std::string error() const;
    [[nodiscard]] std::vector<InhibitCall> calls() const;
    // True once every copy of the lock of call `index` is closed; waits at most `limit`.
    [[nodiscard]] bool wait_released(std::size_t index, std::chrono::milliseconds limit) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vd::test
