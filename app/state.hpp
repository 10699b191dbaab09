// File: app/state.hpp
// The one value that the commands of the web interface and the upload thread share: the last
// checked folder behind a lock, three atomic flags and the reviews flag behind its own lock.
// The handles are shared so that background work and the upload thread can keep their own
// reference. Flags use sequentially consistent atomics; no code holds both locks at once.
#pragma once

#include "vd-core/checks/checked_folder.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace vd::app {

using CheckedFolder = vd::checks::CheckedFolder;

struct CheckedFolderSlot {
    std::mutex mutex;
    std::optional<CheckedFolder> folder;
    // The ticket of the folder check or build that stored last (under `mutex`): an older one
    // that finishes later does not replace a newer result.
    std::uint64_t stored_ticket = 0;
};

struct ReviewsAllowed {
    // Read a copy under the lock; write under it.
    [[nodiscard]] bool get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(bool value) {
        std::lock_guard lock(m_mutex);
        m_value = value;
    }

private:
    mutable std::mutex m_mutex;
    bool m_value = true;
};

struct AppState {
    std::shared_ptr<CheckedFolderSlot> checked_folder = std::make_shared<CheckedFolderSlot>();
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> upload_running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> connect_cancel = std::make_shared<std::atomic<bool>>(false);
    ReviewsAllowed reviews_allowed;
};

enum class WindowEvent { close_requested, resized, moved, focused, theme_changed, drag_drop, destroyed };

// The window-event handler, on the main thread for every event of every window: a close
// request sets `paused` (the close goes on); every other event changes nothing.
void on_close_requested(AppState& state, std::string_view window_label, WindowEvent event);

}  // namespace vd::app
