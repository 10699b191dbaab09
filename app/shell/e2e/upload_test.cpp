// End to end: a three-part export checked with `check_folder` and uploaded with
// `start_upload` through the real window, to the fake marketplace on 127.0.0.1. The page
// keeps every "upload-progress" and "upload-finished" it hears; the test reads them back and
// looks at what reached the fake. The twin waits and retries 100 times fast, so a lost network
// costs fractions of a second here. Each run of the twin writes its output to
// e2e-artifacts/upload/ in the working folder (the build folder).
#include "app/service.hpp"
#include "tests/support/e2e_session.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/upload_export.hpp"
#include "vd-core/upload/state.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

namespace vd::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds one wait for a run to end, and in the pause test the wait for the first file to be held,
// so a hung run fails instead of blocking the suite.
constexpr auto RUN_WAIT = 180s;

// Listens for the two upload events; the page keeps them in window.__vdUp.
constexpr const char* CAPTURE =
    "const done = arguments[arguments.length - 1];"
    "window.__vdUp = { progress: [], finished: [] };"
    "Promise.all([window.vd.listen('upload-progress', (p) => window.__vdUp.progress.push(p)),"
    "             window.vd.listen('upload-finished', (p) => window.__vdUp.finished.push(p))])"
    "  .then(() => done(true), (e) => done(String(e)));";

// A failed call is reported by the expectation here and then becomes null, so the caller carries
// on. Since `start_upload` also answers null on success, comparing its value with `Json()` can't
// tell the two apart; this expectation does.
Json value_of(const Result<Json, std::string>& result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? *result : Json();
}

fs::path artifacts() {
    const fs::path folder = fs::current_path() / "e2e-artifacts" / "upload";
    fs::create_directories(folder);
    return folder;
}

// The twin with the page listening, and its process id.
struct Window {
    std::unique_ptr<E2eSession> page;
    pid_t pid = -1;
};

// Returns with a null `page` when the twin didn't start, so callers assert on `page` before using
// it. The listeners are in place on return, before a caller can start an upload, so no event of a
// run is missed.
Window open_window(const std::string& name) {
    Window window;
    auto started = E2eSession::start(VD_E2E_PROGRAM, E2eOptions{(artifacts() / (name + ".txt")).string()});
    EXPECT_TRUE(started.session) << started.reason;
    if (!started.session) return window;
    window.page = std::move(started.session);
    // `CAPTURE` answers true once both listeners are registered and an error text otherwise, so
    // comparing with true also catches a failed listen.
    EXPECT_EQ(value_of(window.page->execute_async(CAPTURE)), true);
    const Json pid = value_of(window.page->invoke("e2e_pid"));
    EXPECT_TRUE(pid.is_number_integer()) << pid.dump();
    window.pid = pid.is_number_integer() ? pid.get<pid_t>() : -1;
    return window;
}

// The listeners look up `window.__vdUp` at each event, so they push into the new arrays from here
// on. Call it before starting another run in the same window, or `wait_finished` returns the
// previous run's event at once.
void forget_events(E2eSession& page) {
    EXPECT_TRUE(page.execute("window.__vdUp.progress = []; window.__vdUp.finished = [];"));
}

Json progress_events(E2eSession& page) { return value_of(page.execute("return window.__vdUp.progress;")); }

// The run's "upload-finished" events once one has come, or null after RUN_WAIT or when
// `stop` says so.
Json wait_finished(E2eSession& page, const std::function<bool()>& stop = [] { return false; }) {
    const auto deadline = std::chrono::steady_clock::now() + RUN_WAIT;
    while (std::chrono::steady_clock::now() < deadline && !stop()) {
        auto finished = page.execute("return window.__vdUp.finished;");
        // A page that no longer answers, as after its twin was killed, ends the wait early with
        // null.
        if (!finished) return Json();
        // The whole array is returned, not just its first event, so a caller's check for size 1
        // also notices a second one already heard.
        if (!finished->empty()) return *finished;
        std::this_thread::sleep_for(50ms);
    }
    // Null has size 0, so the callers' size check fails on a timeout too.
    return Json();
}

// `start_upload` is given no path: the folder checked here is the one it uploads. So this comes
// first for each new copy of the export and again after the twin was restarted.
Json check_folder(E2eSession& page, const fs::path& folder) {
    const Json report = value_of(page.invoke("check_folder", Json{{"path", folder.native()}}));
    EXPECT_EQ(report.value("kind", ""), "parts") << report.dump();
    // The default is null, not an empty array, so a report without "issues" fails as well.
    EXPECT_EQ(report.value("issues", Json()), Json::array()) << report.dump();
    return report;
}

// The fake's requests since the log was last cleared, one line each.
std::string request_lines(const FakeMarketplace& fake) {
    // Stays empty when nothing was requested, which is what `expect_nothing_sent_again` compares
    // with.
    std::string lines;
    for (const auto& request : fake.log()) lines += request.method + " " + request.path + "\n";
    return lines;
}

// Everything of the export is on the fake exactly once, and the folder records it all as done.
void expect_all_up_once(const FakeMarketplace& fake, const UploadExport& expected, const fs::path& folder) {
    // An `ASSERT` in this helper leaves the helper, not the test that called it; the trace names
    // the copy of the export that a failure belongs to.
    SCOPED_TRACE(expected.source);
    std::size_t stores = 0;
    for (const Json& store : fake.stores()) stores += store.value("store_name", "") == expected.store_name;
    EXPECT_EQ(stores, 1u);

    std::map<std::string, std::vector<std::string>> ids;  // source id -> resource ids
    // The fake keeps what earlier copies uploaded, so resources are picked by source. The ids are
    // collected in a list to make a double upload visible as two entries.
    for (const Json& item : fake.resources()) {
        if (item.value("source", "") == expected.source) {
            ids[item.value("source_id", "")].push_back(item.value("resource_id", ""));
        }
    }
    std::vector<std::string> items = expected.resources;
    items.insert(items.end(), expected.bundles.begin(), expected.bundles.end());
    // Compared before the loop because `ids[id]` adds an empty entry for an id that isn't there,
    // which would hide the difference in size.
    EXPECT_EQ(ids.size(), items.size());
    std::map<std::string, std::string> source_of;  // resource id -> source id
    for (const auto& id : items) {
        ASSERT_EQ(ids[id].size(), 1u) << id;
        source_of[ids[id][0]] = id;
        // An item the export lists no reviews or questions for must have none on the fake, hence 0
        // rather than skipping it.
        const auto reviews = expected.reviews.contains(id) ? expected.reviews.at(id) : 0;
        const auto questions = expected.questions.contains(id) ? expected.questions.at(id) : 0;
        EXPECT_EQ(fake.reviews_of(ids[id][0]).size(), reviews) << id;
        EXPECT_EQ(fake.questions_of(ids[id][0]).size(), questions) << id;
    }

    std::map<std::pair<std::string, std::string>, std::vector<std::string>> stored;  // (source id, path) -> digests
    // Files of other copies are left out, since their resource ids aren't in `source_of`. Digests
    // are appended, not overwritten, so a file stored twice keeps both.
    for (const StoredFile& file : fake.stored_files()) {
        if (source_of.contains(file.resource_id)) stored[{source_of[file.resource_id], file.path}].push_back(file.sha512);
    }
    std::size_t files = 0;
    for (const auto& [id, paths] : expected.files) {
        for (const auto& [path, digest] : paths) {
            ++files;
            const std::vector<std::string> once = {digest};
            // One comparison covers presence, content and count: a missing file gives {}, a wrong
            // one {other}, and one stored twice {digest, digest}, none of which equals {digest}.
            EXPECT_EQ(stored[std::make_pair(id, path)], once) << id << " " << path;
        }
    }
    // The lookups above have put each expected pair in the map, so a larger size here means a file
    // was stored under a path the export doesn't have.
    EXPECT_EQ(stored.size(), files);

    const std::string target = fake.base_url();
    for (const auto& key : expected.part_keys) {
        // A part that is a folder keeps its state file inside itself; for another kind of part the
        // file lies beside it, under a name made from the part's key.
        const fs::path path = fs::is_directory(folder / key) ? folder / key / std::string(upload::STATE_FILE_NAME)
                                                             : folder / upload::part_state_file_name(key);
        auto progress = upload::open_progress_file(path, target);
        ASSERT_TRUE(progress) << progress.error();
        for (const auto section : upload::STATE_SECTIONS) {
            for (const auto& [item, record] : progress->doc[std::string(section)].items()) {
                const std::string status = record.value("status", "");
                // Both statuses count as finished. Accepting "already-present" can't hide a
                // duplicate, because the counts above have ruled that out.
                EXPECT_TRUE(status == "done" || status == "already-present")
                    << key << " " << section << " " << item << ": " << record.dump();
            }
        }
    }
    // The export has its own record of finished parts besides each part's state file, and the two
    // have to agree.
    auto parts = upload::open_parts_state(folder / std::string(upload::PARTS_STATE_FILE_NAME), target);
    ASSERT_TRUE(parts) << parts.error();
    for (const auto& key : expected.part_keys) EXPECT_TRUE(upload::is_part_done(*parts, key)) << key;
}

// One more start of an uploaded folder ends "done" without a request.
void expect_nothing_sent_again(E2eSession& page, FakeMarketplace& fake) {
    // Cleared before the start, so the log compared at the end holds requests from this run alone.
    fake.clear_log();
    forget_events(page);
    EXPECT_EQ(value_of(page.invoke("start_upload")), Json());
    const Json finished = wait_finished(page);
    ASSERT_EQ(finished.size(), 1u) << finished.dump();
    EXPECT_EQ(finished[0].value("phase", ""), "done") << finished.dump();
    EXPECT_EQ(request_lines(fake), "");
}

bool has_phase(const Json& events, const std::string& phase) {
    for (const Json& event : events) {
        if (event.value("phase", "") == phase) return true;
    }
    return false;
}

// A fake marketplace, a home for the program and the twin signed in once with the fake's key.
class UploadEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment is set before the window opens because the twin takes it over when it
        // starts; a later change wouldn't reach it.
        m_env.set("XDG_DATA_HOME", m_data.path().native());
        m_env.set(std::string(app::GATEWAY_URL_VARIABLE), m_fake.base_url());
        m_window = open_window(name());
        ASSERT_TRUE(m_window.page);
        ASSERT_EQ(value_of(page().invoke("sign_in", Json{{"apiKey", FAKE_PAID_KEY}})).value("signed_in", false), true);
        // Drops the requests of starting up and signing in. The kill test takes the length of the
        // log after its clean run as the range for its kill moments, and they would stretch it.
        m_fake.clear_log();
    }

    // Counts up on each call, so a test that opens several windows gets an output file for each:
    // the first ends in "-1", the one after a kill in "-2".
    std::string name() const {
        return ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string("-") +
               std::to_string(++m_windows);
    }

    // Valid only while a window is open. The kill test empties `m_window` after a kill and must
    // open a new one before calling this.
    E2eSession& page() { return *m_window.page; }

    // A fresh copy of the export, named by `tag`.
    UploadExport write_export(const std::string& tag, std::uint64_t seed, fs::path& folder) {
        folder = m_exports.path() / tag;
        fs::create_directories(folder);
        std::string error;
        UploadExport written = write_upload_export(folder, tag, seed, error);
        EXPECT_EQ(error, "");
        return written;
    }

    // Members are destroyed in reverse order: the window goes first, then the folders and the
    // environment, and the fake last, so the twin's session is let go while what it uses still
    // exists.
    FakeMarketplace m_fake;
    ScopedEnv m_env;
    TempFolder m_data{"vd-e2e-data"};
    TempFolder m_exports{"vd-e2e-exports"};
    Window m_window;
    mutable int m_windows = 0;
};

TEST_F(UploadEndToEnd, AThreePartExportUploadsWithLiveProgressAndEndsDone) {
    fs::path folder;
    const UploadExport expected = write_export("clean", 1, folder);
    check_folder(page(), folder);
    EXPECT_EQ(value_of(page().invoke("start_upload")), Json());
    const Json finished = wait_finished(page());
    ASSERT_EQ(finished.size(), 1u) << finished.dump();
    EXPECT_EQ(finished[0].value("phase", ""), "done");
    EXPECT_EQ(finished[0].value("message", ""), "Everything is uploaded.");
    const Json parts = finished[0]["outcome"]["parts"];
    ASSERT_EQ(parts.size(), 3u) << finished.dump();
    for (const Json& part : parts) EXPECT_EQ(part.value("status", ""), "done") << part.dump();
    EXPECT_EQ(value_of(page().invoke("is_uploading")), false);

    const Json progress = progress_events(page());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress[0].value("phase", ""), "checking");
    EXPECT_EQ(progress[0].value("message", ""), "Checking your products with Veldramart");
    EXPECT_TRUE(has_phase(progress, "uploading"));
    const Json& last = progress[progress.size() - 1];
    EXPECT_EQ(last.value("phase", ""), "done");
    // The defaults differ, 0 and 1, so an event that lacks both counts fails instead of comparing
    // equal.
    EXPECT_EQ(last.value("done_files", 0), last.value("total_files", 1));
    EXPECT_EQ(last.value("done_bytes", 0), last.value("total_bytes", 1));
    expect_all_up_once(m_fake, expected, folder);
}

// SIGKILL at seeded moments: half when the fake has the k-th request of a run but has not
// answered it, half after a random delay from the start. Each time the twin starts again,
// checks the folder and uploads it, until a run ends "done"; then the next copy of the export.
TEST_F(UploadEndToEnd, KilledAtTwentySeededMomentsEverythingEndsUpOnce) {
    const char* given = std::getenv("VD_KILL_SEED");
    // An empty variable counts as unset. The seed drives the exports' seeds as well as the kill
    // moments.
    const std::uint64_t seed = given != nullptr && *given != '\0' ? std::strtoull(given, nullptr, 10)
                                                                  : std::random_device{}();
    std::cout << "kill seed " << seed << " (VD_KILL_SEED=" << seed << " repeats it)" << std::endl;
    RecordProperty("kill_seed", std::to_string(seed));
    SCOPED_TRACE("kill seed " + std::to_string(seed));
    std::mt19937_64 random(seed);

    // A clean run measures what a moment can fall on.
    int generation = 0;
    fs::path folder;
    UploadExport expected = write_export("g0", seed, folder);
    check_folder(page(), folder);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(value_of(page().invoke("start_upload")), Json());
    ASSERT_EQ(wait_finished(page()).size(), 1u);
    const auto clean_time = std::chrono::steady_clock::now() - began;
    const int clean_requests = static_cast<int>(m_fake.log().size());
    ASSERT_GT(clean_requests, 10);
    expect_all_up_once(m_fake, expected, folder);

    // Shared with the fake's threads, which may outlive this body.
    struct Killer {
        std::atomic<pid_t> victim{-1};
        std::atomic<int> countdown{0};  // requests left before the kill; 0: none armed
        // Whoever turns this from false to true sends the signal, so a run gets at most one kill,
        // from the fake's thread or from the test's.
        std::atomic<bool> killed{false};
    };
    const auto shared = std::make_shared<Killer>();
    auto& victim = shared->victim;
    auto& countdown = shared->countdown;
    auto& killed = shared->killed;
    m_fake.on_request([shared](const FakeRequest&) {
        // With a countdown of 3, the first two requests bring it to 2 and 1, and the third brings
        // it to 0 and kills the twin. At 0 the first test fails, so later requests pass untouched.
        if (shared->countdown.load() > 0 && --shared->countdown == 0 && !shared->killed.exchange(true)) {
            ::kill(shared->victim.load(), SIGKILL);
        }
    });

    ++generation;
    expected = write_export("g" + std::to_string(generation), seed + generation, folder);
    int kills = 0;
    bool ended = false;  // the last copy is up
    bool open = true;    // the twin runs
    // Twenty kills and a last full run need at least 21 rounds. The rest is room for rounds whose
    // chosen request never comes, which end "done" without a kill.
    for (int runs = 0; runs < 120; ++runs) {
        if (!open) {
            m_window = open_window(name());
            ASSERT_TRUE(m_window.page);
            open = true;
        }
        check_folder(page(), folder);
        forget_events(page());
        // The victim and the flag are set before the countdown is armed below, so a kill by
        // request hits the current twin. The folder check is already over, so its requests aren't
        // counted.
        victim = m_window.pid;
        killed = false;
        m_fake.clear_log();
        const bool kill_more = kills < 20;
        // Goes by kills so far, not rounds: even counts kill at a request, odd ones after a delay,
        // which makes ten of each in twenty.
        const bool at_request = kills % 2 == 0;
        const int k = std::uniform_int_distribution<int>(1, clean_requests)(random);
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(clean_time) *
                           std::uniform_real_distribution<double>(0, 1)(random);
        if (kill_more && at_request) countdown = k;
        const auto started = std::chrono::steady_clock::now();
        // A kill at the first request may come before the answer does.
        const auto answer = page().invoke("start_upload");
        EXPECT_TRUE(answer || killed.load()) << answer.error();
        Json finished;
        if (kill_more && !at_request) {
            // The delay counts from before `start_upload` was called. If the run has already ended
            // by then, the idle twin is still killed and counted, and the next start has to cope
            // with a copy that is up.
            std::this_thread::sleep_until(started + delay);
            if (!killed.exchange(true)) ::kill(victim.load(), SIGKILL);
        } else {
            finished = wait_finished(page(), [&] { return killed.load(); });
        }
        // Disarmed whatever happened, so that the extra start in `expect_nothing_sent_again` or
        // the next window's requests can't set off a leftover kill.
        countdown = 0;
        if (killed.load()) {
            ++kills;
            std::cout << "kill " << kills << ": "
                      << (at_request ? "request " + std::to_string(k) + " of " + std::to_string(clean_requests)
                                     : std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) +
                                           " ms")
                      << " (copy " << generation << ", " << m_fake.log().size() << " requests)" << std::endl;
            // The dead twin's session is dropped, but `generation` and `folder` stay, so the next
            // round resumes the same half-uploaded copy.
            m_window = Window{};
            open = false;
            continue;
        }
        ASSERT_EQ(finished.size(), 1u) << "run " << runs << ": " << finished.dump() << "\n" << request_lines(m_fake);
        ASSERT_EQ(finished[0].value("phase", ""), "done") << finished.dump() << "\n" << request_lines(m_fake);
        expect_all_up_once(m_fake, expected, folder);
        expect_nothing_sent_again(page(), m_fake);
        if (!kill_more) {
            ended = true;
            break;
        }
        // This copy is fully up with kills still to make, so a fresh one is needed to give the
        // next kill something to interrupt.
        ++generation;
        expected = write_export("g" + std::to_string(generation), seed + generation, folder);
    }
    EXPECT_EQ(kills, 20);
    EXPECT_TRUE(ended);
}

TEST_F(UploadEndToEnd, ALostNetworkMidFileIsWaitedOutAndTheRunGoesOnByItself) {
    fs::path folder;
    const UploadExport expected = write_export("drop", 3, folder);
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    m_fake.on_put_bytes(512 * 1024, [this, dropped](const FakeRequest&) {
        // Cuts the network once; the repeated file and those after it pass this point without
        // another drop.
        if (!dropped->exchange(true)) {
            // New traffic is refused before the open connections are cut, so a quick retry doesn't
            // get through in between.
            m_fake.drop_all(true);
            m_fake.drop_connections();
        }
    });
    check_folder(page(), folder);
    EXPECT_EQ(value_of(page().invoke("start_upload")), Json());
    // The network comes back only after the page has heard "waiting"; restoring it earlier could
    // let the run recover without announcing anything.
    ASSERT_TRUE(page().wait_until("window.__vdUp.progress.some((p) => p.phase === 'waiting')"))
        << progress_events(page()).dump();
    m_fake.drop_all(false);
    const Json finished = wait_finished(page());
    ASSERT_EQ(finished.size(), 1u) << finished.dump();
    EXPECT_EQ(finished[0].value("phase", ""), "done") << finished.dump();

    bool announced = false;
    for (const Json& event : progress_events(page())) {
        if (event.value("phase", "") != "waiting") continue;
        const std::string message = event.value("message", "");
        // `rfind` with position 0 tests for a prefix.
        EXPECT_EQ(message.rfind("Waiting for the internet. We'll carry on by ourselves. (", 0), 0u) << message;
        EXPECT_EQ(message.back(), ')') << message;
        // Longer than the same text with empty brackets, so something must stand between them.
        EXPECT_GT(message.size(), std::string("Waiting for the internet. We'll carry on by ourselves. ()").size());
        announced = true;
    }
    EXPECT_TRUE(announced);
    EXPECT_TRUE(dropped->load());
    expect_all_up_once(m_fake, expected, folder);
}

TEST_F(UploadEndToEnd, APauseDuringAHeldFileLetsItFinishThenStops) {
    fs::path folder;
    const UploadExport expected = write_export("pause", 4, folder);
    // Shared with the fake's threads, which may outlive this body.
    struct Hold {
        // Guards `held` and `released`; `changed` is notified when either one turns true.
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    const auto hold = std::make_shared<Hold>();
    auto& mutex = hold->mutex;
    auto& changed = hold->changed;
    auto& held = hold->held;
    auto& released = hold->released;
    // A failed step below must not leave a server thread held.
    struct Release {
        std::shared_ptr<Hold> hold;
        // Runs on any way out of the test, also when an `ASSERT` returns early. Setting `released`
        // a second time after a normal run does no harm.
        ~Release() {
            {
                std::lock_guard lock(hold->mutex);
                hold->released = true;
            }
            hold->changed.notify_all();
        }
    } release{hold};
    m_fake.on_request([hold](const FakeRequest& request) {
        if (request.method != "PUT") return;
        std::unique_lock lock(hold->mutex);
        // Only the first PUT is held. `held` is never reset, so the files of the resumed run go
        // straight through.
        if (hold->held) return;
        hold->held = true;
        hold->changed.notify_all();
        // Waiting gives up the mutex, which lets the test see `held` and set `released`. The
        // condition is checked first, so a release that came earlier isn't missed.
        hold->changed.wait(lock, [&] { return hold->released; });
    });
    check_folder(page(), folder);
    EXPECT_EQ(value_of(page().invoke("start_upload")), Json());
    {
        std::unique_lock lock(mutex);
        // The pause must fall while a file is on its way, so the test goes on only once the fake
        // holds one.
        ASSERT_TRUE(changed.wait_for(lock, RUN_WAIT, [&] { return held; }));
    }
    EXPECT_EQ(value_of(page().invoke("pause_upload")), Json());
    {
        std::lock_guard lock(mutex);
        // Released only after `pause_upload` has answered, so the file finishes with the pause
        // already asked for.
        released = true;
    }
    changed.notify_all();
    const Json finished = wait_finished(page());
    ASSERT_EQ(finished.size(), 1u) << finished.dump();
    EXPECT_EQ(finished[0].value("phase", ""), "paused");
    EXPECT_EQ(finished[0].value("message", ""), "Paused. Press Resume to carry on.");
    // One PUT in the log shows that the held file wasn't sent again and that no other file was
    // begun after the pause.
    EXPECT_EQ(m_fake.requests("PUT", "/stores/*/bulk-imports/*/files/*").size(), 1u) << request_lines(m_fake);
    const auto stored = m_fake.stored_files();
    ASSERT_EQ(stored.size(), 1u);
    const Json progress = progress_events(page());
    EXPECT_EQ(progress[progress.size() - 1].value("done_files", 0), 1u) << progress.dump();

    // Without this, the wait below would return the "paused" event at once.
    forget_events(page());
    EXPECT_EQ(value_of(page().invoke("start_upload")), Json());
    const Json resumed = wait_finished(page());
    ASSERT_EQ(resumed.size(), 1u) << resumed.dump();
    EXPECT_EQ(resumed[0].value("phase", ""), "done") << resumed.dump();
    expect_all_up_once(m_fake, expected, folder);
}

}  // namespace
}  // namespace vd::test
