// File: app/upload_thread.hpp
// The three upload commands and the thread that `start_upload` starts: it keeps the computer
// awake, holds the checked folder for its whole run, plans, has the marketplace check the
// documents, uploads part after part, waits out a lost network (15 s, doubling to 300 s,
// checking the pause flag every 0.5 s), and ends every run through one step: the final
// events, the flag cleared, the folder released, the keep-awake hold dropped.
//
// Threads: the commands run on the main thread. Sending the final events and clearing
// `upload_running` are one step under the upload end lock, which `start_upload` and
// `is_uploading` also take around their reading of the flag and their answer (`start_upload`
// also around starting the thread), so the page never sees an ended run as running, nor a new
// run as ended, nor a run's end before the answer that started it.
#pragma once

#include "app/dispatcher.hpp"
#include "app/events.hpp"
#include "app/keep_awake.hpp"
#include "app/state.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/util/clock.hpp"
#include "vd-core/util/result.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vd::app {

inline constexpr std::string_view WAITING_TEXT = "Waiting for the internet. We'll carry on by ourselves. ({})";
inline constexpr std::string_view ALL_UPLOADED_TEXT = "Everything is uploaded.";
inline constexpr std::string_view PAUSED_RESUME_TEXT = "Paused. Press Resume to carry on.";

// What the upload thread takes from the world; tests and the twin give their own.
struct UploadSeams {
    std::shared_ptr<KeepAwake> keep_awake;  // null: no keep-awake
    const util::Clock* clock = nullptr;      // the wait; null: the system's
    util::Sleeper* sleeper = nullptr;        // the wait and the runs' retries; null: the system's
    const util::Clock* tick_clock = nullptr; // the byte-tick throttle; null: the system's
    // Runs the body on a new detached thread; throws when no thread can be started.
    std::function<void(std::function<void()>)> spawn;
};

// The program's seams: login1 keep-awake, the system clock and sleeper, std::thread.
[[nodiscard]] std::shared_ptr<const UploadSeams> system_upload_seams();

// The system's seams with the wait's clock and every sleep running `factor` times fast (the
// end-to-end twin); the byte-tick throttle keeps real time.
[[nodiscard]] std::shared_ptr<const UploadSeams> fast_upload_seams(unsigned factor);

struct UploadJob {
    std::shared_ptr<EventSink> app;
    upload::ApiClient client;
    std::shared_ptr<CheckedFolderSlot> checked_folder;
    std::shared_ptr<std::atomic<bool>> upload_running;
    std::shared_ptr<std::atomic<bool>> paused;
    bool reviews_allowed = true;
    std::shared_ptr<const UploadSeams> seams;
};

// The whole run; never throws.
void perform_upload(UploadJob job) noexcept;

// The command bodies. `reply` is answered inside them (start_upload and is_uploading under
// the upload end lock); the answer is also returned, for the dispatcher's own reply.
[[nodiscard]] Result<std::string, std::string> start_upload(AppState& state, const AppHandle& app,
                                                            PasswordStore& passwords, const Reply& reply);
[[nodiscard]] std::string pause_upload(AppState& state);
[[nodiscard]] std::string is_uploading(AppState& state, const Reply& reply);

}  // namespace vd::app
