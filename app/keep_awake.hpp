// File: app/keep_awake.hpp
// Keeping the computer awake while an upload runs: a small interface, the adapter that asks
// the login manager for an idle-and-sleep inhibitor lock over the system D-Bus (GIO), and a
// counting fake for tests. A hold is released when it is dropped; a refused request is no
// hold and is not reported.
//
// Threads: `hold` may be called from any thread; a hold belongs to the thread that owns it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vd::app {

class KeepAwakeHold {
public:
    virtual ~KeepAwakeHold() = default;
};

class KeepAwake {
public:
    virtual ~KeepAwake() = default;
    // Null when the desktop refused or could not be reached.
    [[nodiscard]] virtual std::unique_ptr<KeepAwakeHold> hold() = 0;
};

// login1's Manager.Inhibit("idle:sleep", "Veldramart Uploader",
// "Uploading your products to Veldramart", "block") on the system bus, 5 s at most; the file
// descriptor it answers is the lock and is closed once, when the hold is dropped.
class Login1KeepAwake final : public KeepAwake {
public:
    [[nodiscard]] std::unique_ptr<KeepAwakeHold> hold() override;
};

// Counts holds given and released; `refuse` makes every request fail.
class FakeKeepAwake final : public KeepAwake {
public:
    [[nodiscard]] std::unique_ptr<KeepAwakeHold> hold() override;
    std::atomic<std::size_t> holds{0};
    std::atomic<std::size_t> releases{0};
    std::atomic<bool> refuse{false};
};

}  // namespace vd::app
