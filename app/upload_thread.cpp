#include "app/upload_thread.hpp"

#include "app/service.hpp"
#include "app/upload_parts.hpp"
#include "app/upload_plan.hpp"
#include "app/upload_reporter.hpp"
#include "vd-core/upload/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

namespace vd::app {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds FIRST_WAIT{15};
constexpr std::chrono::seconds LONGEST_WAIT{300};
constexpr std::chrono::milliseconds WAIT_STEP{500};

std::mutex& upload_end_mutex() {
    static std::mutex mutex;
    return mutex;
}

struct RunEnd {
    std::string phase;
    std::string message;
    std::optional<UploadOutcome> outcome;
};

RunEnd error_end(const upload::RunError& error, std::string_view paused_text) {
    if (error.kind == upload::RunError::Kind::Paused) return {"paused", std::string(paused_text), std::nullopt};
    return {"error", upload::fmt_run_error(error), std::nullopt};
}

bool is_network(const upload::RunError& error) {
    return error.kind == upload::RunError::Kind::Api && error.api.kind == upload::ApiErrorKind::Network;
}

struct Seams {
    const util::Clock& clock;
    util::Sleeper& sleeper;
    const util::Clock& tick_clock;
};

Seams seams_of(const UploadSeams* seams) {
    return Seams{seams != nullptr && seams->clock != nullptr ? *seams->clock : util::system_clock(),
                 seams != nullptr && seams->sleeper != nullptr ? *seams->sleeper : util::system_sleeper(),
                 seams != nullptr && seams->tick_clock != nullptr ? *seams->tick_clock : util::system_clock()};
}

// True when the wait ended because of a pause.
bool wait_for_network(const UploadJob& job, const Seams& seams, UploadReporter& reporter,
                      const upload::RunError& error, std::chrono::seconds delay) {
    reporter.emit_upload_progress("waiting", "", 0, fmt::format(fmt::runtime(WAITING_TEXT), error.api.message));
    const auto deadline = seams.clock.now() + delay;
    while (seams.clock.now() < deadline && !job.paused->load()) {
        seams.sleeper.sleep_for(WAIT_STEP);
    }
    return job.paused->load();
}

RunEnd run_upload(const UploadJob& job, const CheckedFolder& folder, const Seams& seams,
                  std::optional<UploadReporter>& reporter) {
    const std::string& target = job.client.base_url;
    PlanTotals totals;
    {
        std::optional<upload::PartsState> parts_state;
        if (folder.from_parts) {
            auto opened = upload::open_parts_state(parts_state_path(folder), target);
            if (opened) parts_state = std::move(*opened);
        }
        totals = plan_upload_totals(folder, parts_state ? &*parts_state : nullptr, target);
    }
    reporter.emplace(job.app, job.paused, std::move(totals), seams.tick_clock);
    auto problems = check_with_marketplace(folder, target, job.client, *reporter, job.reviews_allowed);
    if (!problems) return error_end(problems.error(), "Paused.");
    if (!problems->empty()) return {"failed", problems_message(*problems), std::nullopt};

    std::chrono::seconds delay = FIRST_WAIT;
    const AttemptSettings settings{job.client, job.reviews_allowed, seams.sleeper};
    while (true) {
        auto attempt = upload_parts(settings, folder, target, *reporter);
        if (attempt) {
            if (!attempt->stopped_at) return {"done", std::string(ALL_UPLOADED_TEXT), std::move(*attempt)};
            std::string message = fmt::format("{} item(s) didn't upload.", attempt->failures.size());
            return {"failed", std::move(message), std::move(*attempt)};
        }
        if (!is_network(attempt.error())) return error_end(attempt.error(), PAUSED_RESUME_TEXT);
        if (wait_for_network(job, seams, *reporter, attempt.error(), delay)) {
            return {"paused", std::string(PAUSED_RESUME_TEXT), std::nullopt};
        }
        delay = std::min(delay * 2, LONGEST_WAIT);
    }
}

std::string describe_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown";
    }
}

class FastClock final : public util::Clock {
public:
    explicit FastClock(unsigned factor) : m_factor(factor), m_start(std::chrono::steady_clock::now()) {}
    [[nodiscard]] std::chrono::steady_clock::time_point now() const override {
        return m_start + (std::chrono::steady_clock::now() - m_start) * m_factor;
    }
    [[nodiscard]] std::int64_t unix_seconds() const override { return util::system_clock().unix_seconds(); }

private:
    unsigned m_factor;
    std::chrono::steady_clock::time_point m_start;
};

class FastSleeper final : public util::Sleeper {
public:
    explicit FastSleeper(unsigned factor) : m_factor(factor) {}
    void sleep_for(std::chrono::nanoseconds duration) override {
        util::system_sleeper().sleep_for(duration / m_factor);
    }

private:
    unsigned m_factor;
};

}  // namespace

std::shared_ptr<const UploadSeams> fast_upload_seams(unsigned factor) {
    struct Fast final : UploadSeams {
        explicit Fast(unsigned f) : fast_clock(f), fast_sleeper(f) {}
        FastClock fast_clock;
        FastSleeper fast_sleeper;
    };
    auto made = std::make_shared<Fast>(std::max(factor, 1u));
    made->keep_awake = std::make_shared<Login1KeepAwake>();
    made->clock = &made->fast_clock;
    made->sleeper = &made->fast_sleeper;
    return made;
}

std::shared_ptr<const UploadSeams> system_upload_seams() {
    static const auto seams = [] {
        auto made = std::make_shared<UploadSeams>();
        made->keep_awake = std::make_shared<Login1KeepAwake>();
        return std::shared_ptr<const UploadSeams>(std::move(made));
    }();
    return seams;
}

void perform_upload(UploadJob job) noexcept {
    const Seams seams = seams_of(job.seams.get());
    std::unique_ptr<KeepAwakeHold> hold;
    try {
        if (job.seams && job.seams->keep_awake) hold = job.seams->keep_awake->hold();
    } catch (...) {
        // Staying awake is a courtesy: the upload goes on without it.
    }
    std::unique_lock folder_lock(job.checked_folder->mutex);
    if (!job.checked_folder->folder) {
        {
            std::lock_guard end_lock(upload_end_mutex());
            job.upload_running->store(false);
        }
        folder_lock.unlock();
        return;
    }
    std::optional<UploadReporter> reporter;
    RunEnd end;
    try {
        end = run_upload(job, *job.checked_folder->folder, seams, reporter);
    } catch (...) {
        try {
            end = RunEnd{"error",
                         fmt::format("The upload stopped because of an unexpected error ({})", describe_exception()),
                         std::nullopt};
        } catch (...) {
            end = RunEnd{};
        }
    }
    {
        std::lock_guard end_lock(upload_end_mutex());
        try {
            if (!reporter) reporter.emplace(job.app, job.paused, ReporterCounts{}, seams.tick_clock);
            if (job.app) finish_upload(*reporter, *job.app, end.phase, std::move(end.message), std::move(end.outcome));
        } catch (...) {
            // The flag is cleared below whatever became of the events.
        }
        job.upload_running->store(false);
    }
    reporter.reset();
    folder_lock.unlock();
    hold.reset();
}

Result<std::string, std::string> start_upload(AppState& state, const AppHandle& app, PasswordStore& passwords,
                                              const Reply& reply) {
    {
        std::lock_guard end_lock(upload_end_mutex());
        if (state.upload_running->exchange(true)) {
            // Answered under the lock: before the running upload's final events reach the page.
            reply.resolve("null");
            return std::string("null");
        }
    }
    state.paused->store(false);
    auto client = client_from_saved_key(passwords);
    if (!client) {
        state.upload_running->store(false);
        reply.reject(client.error());
        return fail(std::move(client).error());
    }
    const std::shared_ptr<const UploadSeams> seams = app.upload ? app.upload : system_upload_seams();
    UploadJob job{app.events,    std::move(*client), state.checked_folder, state.upload_running, state.paused,
                  state.reviews_allowed.get(), seams};
    // Held until the answer is queued: the run's final events wait for this lock, so a run that
    // ends at once never reaches the page before the answer that says it started.
    std::lock_guard end_lock(upload_end_mutex());
    try {
        auto held = std::make_shared<UploadJob>(std::move(job));
        auto body = [held] { perform_upload(std::move(*held)); };
        if (seams->spawn) {
            seams->spawn(std::move(body));
        } else {
            std::thread(std::move(body)).detach();
        }
    } catch (...) {
        state.upload_running->store(false);
        std::string text = fmt::format("The upload could not be started ({})", describe_exception());
        reply.reject(text);
        return fail(std::move(text));
    }
    reply.resolve("null");
    return std::string("null");
}

std::string pause_upload(AppState& state) {
    state.paused->exchange(true);
    return "null";
}

std::string is_uploading(AppState& state, const Reply& reply) {
    std::lock_guard end_lock(upload_end_mutex());
    std::string answer = state.upload_running->load() ? "true" : "false";
    reply.resolve(answer);
    return answer;
}

}  // namespace vd::app
