#include "app/upload_thread.hpp"

#include "app/account.hpp"
#include "app/service.hpp"
#include "app/upload_plan.hpp"
#include "app/upload_test_events.hpp"
#include "tests/support/export_fixture.hpp"
#include "tests/support/fake_marketplace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vd::app {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;

// The page's one queue: events and command answers in the order they were handed over.
struct PageQueue final : EventSink {
    std::mutex mutex;
    std::vector<std::string> items;  // "event:{name}" or "answer:{text}"
    void add(std::string item) {
        std::lock_guard lock(mutex);
        items.push_back(std::move(item));
    }

protected:
    Result<void, std::string> deliver(std::string_view name, std::string) override {
        add("event:" + std::string(name));
        return {};
    }
};

// Throws from its first reading only.
struct ThrowingOnceClock final : util::Clock {
    mutable std::atomic<bool> thrown{false};
    [[nodiscard]] std::chrono::steady_clock::time_point now() const override {
        if (!thrown.exchange(true)) throw std::runtime_error("boom");
        return {};
    }
    [[nodiscard]] std::int64_t unix_seconds() const override { return 0; }
};

struct UploadThreadTest : test::ThreePartExportTest {
    test::FakeMarketplace fake;
    test::ScopedEnv env;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<PasswordStore> passwords = std::make_shared<PasswordStore>(secrets);
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    util::FakeClock clock;
    util::FakeSleeper sleeper{&clock};
    std::shared_ptr<FakeKeepAwake> awake = std::make_shared<FakeKeepAwake>();
    std::shared_ptr<UploadSeams> seams = std::make_shared<UploadSeams>();
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
    std::shared_ptr<EventSink> sink = events;
    AppState state;
    TaskPool pool;

    void SetUp() override {
        test::ThreePartExportTest::SetUp();
        env.set(std::string(GATEWAY_URL_VARIABLE), fake.base_url());
        secrets->put(API_KEY_ACCOUNT, test::FAKE_PAID_KEY);
        state.checked_folder->folder = open_checked();
        seams->keep_awake = awake;
        seams->clock = &clock;
        seams->sleeper = &sleeper;
        seams->tick_clock = &clock;
        seams->spawn = [this](std::function<void()> body) {
            std::lock_guard lock(threads_mutex);
            threads.emplace_back(std::move(body));
        };
    }
    void TearDown() override { join(); }

    Answer command(std::string_view name, EventSink* page = nullptr) {
        Answer answer;
        Reply reply([&answer, page](Answer a) {
            if (page != nullptr) static_cast<PageQueue*>(page)->add("answer:" + a.text);
            answer = std::move(a);
        });
        Call call{std::string(name), Json::object(), AppHandle{sink, passwords, {}, nullptr, seams}, reply};
        EXPECT_TRUE(dispatch_command(call, state, pool));
        return answer;
    }

    void join() {
        std::vector<std::thread> taken;
        {
            std::lock_guard lock(threads_mutex);
            taken.swap(threads);
        }
        for (auto& t : taken) t.join();
    }

    Json run_to_end() {
        const Answer started = command("start_upload");
        EXPECT_TRUE(started.ok) << started.text;
        join();
        const auto finished = events->named("upload-finished");
        return finished.empty() ? Json() : finished.back();
    }

    void mark_all_parts_done() {
        Json doc{{"target", fake.base_url()}, {"parts", Json::object()}};
        for (const auto& part : state.checked_folder->folder->parts) doc["parts"][part.key] = Json{{"status", "done"}};
        std::ofstream(parts_state_path(*state.checked_folder->folder)) << doc.dump();
    }
};

TEST_F(UploadThreadTest, EachEndOfARun) {
    struct Case {
        std::string name;
        std::function<void(UploadThreadTest&)> arrange;
        std::string phase;
        std::string message;  // a prefix
        bool outcome;
    };
    const std::vector<Case> cases = {
        {"done", [](UploadThreadTest&) {}, "done", "Everything is uploaded.", true},
        {"problems",
         [](UploadThreadTest& t) {
             t.fake.override_route("POST", "/bulk-import/validate",
                                   FakeAnswer(200, R"({"problems":[{"field":"title","message":"long"}]})"), 1);
         },
         "failed", "Veldramart found 1 thing(s) to fix before uploading:\n", false},
        {"paused while checking",
         [](UploadThreadTest& t) { t.fake.on_request([&t](const test::FakeRequest&) { *t.state.paused = true; }); },
         "paused", "Paused.", false},
        {"check error",
         [](UploadThreadTest& t) {
             t.fake.override_route("POST", "/bulk-import/validate", FakeAnswer(422, R"({"message":"bad"})"));
         },
         "error", "HTTP 422: bad", false},
        {"failed item",
         [](UploadThreadTest& t) {
             t.fake.override_route(
                 "POST", "/stores/*/bulk-imports",
                 FakeAnswer(200, R"({"status":"partial","listings":[{"source_id":"R1","status":"failed","reason":"no"}]})"),
                 1);
         },
         "failed", "1 item(s) didn't upload.", true},
        {"paused while uploading",
         [](UploadThreadTest& t) {
             t.fake.on_import_stored([&t](const Json&, const Json&) { *t.state.paused = true; });
         },
         "paused", "Paused. Press Resume to carry on.", false},
        {"upload error",
         [](UploadThreadTest& t) {
             t.fake.override_route("POST", "/stores/*/bulk-imports", FakeAnswer(410, R"({"message":"later"})"));
         },
         "error", "Veldramart has switched this off for now: later", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        test::ThreePartExportTest::TearDown();
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        ASSERT_EQ(test::write_export_fixture(m_dir), "");
        state.checked_folder->folder = open_checked();
        fake.clear_scripts();
        fake.on_request(nullptr);
        fake.on_import_stored(nullptr);
        events = std::make_shared<RecordingEvents>();
        sink = events;
        c.arrange(*this);
        const std::size_t holds = awake->holds, releases = awake->releases;

        const Json finished = run_to_end();
        EXPECT_EQ(finished["phase"], c.phase);
        EXPECT_EQ(finished["message"].get<std::string>().rfind(c.message, 0), 0u) << finished["message"];
        EXPECT_EQ(!finished["outcome"].is_null(), c.outcome);
        const auto all = events->events();
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all.back().name, "upload-finished");
        EXPECT_EQ(all[all.size() - 2].name, "upload-progress");
        EXPECT_EQ(all[all.size() - 2].payload["phase"], c.phase);
        EXPECT_EQ(all[all.size() - 2].payload["file"], "");
        EXPECT_EQ(command("is_uploading").text, "false");
        EXPECT_TRUE(state.checked_folder->mutex.try_lock());
        state.checked_folder->mutex.unlock();
        EXPECT_EQ(awake->holds - holds, 1u);
        EXPECT_EQ(awake->releases - releases, 1u);
    }
}

TEST_F(UploadThreadTest, NothingCheckedEndsWithoutEvents) {
    state.checked_folder->folder.reset();
    EXPECT_TRUE(run_to_end().is_null());
    EXPECT_TRUE(events->events().empty());
    EXPECT_EQ(command("is_uploading").text, "false");
    EXPECT_EQ(awake->releases.load(), 1u);
}

TEST_F(UploadThreadTest, AStartWhileRunningChangesNothing) {
    std::function<void()> held;
    seams->spawn = [&held](std::function<void()> body) { held = std::move(body); };
    EXPECT_EQ(command("start_upload").text, "null");
    EXPECT_EQ(command("is_uploading").text, "true");
    EXPECT_EQ(command("pause_upload").text, "null");
    EXPECT_EQ(command("start_upload").text, "null");
    EXPECT_TRUE(state.paused->load());
    held();
    EXPECT_EQ(events->named("upload-finished").back()["phase"], "paused");
    EXPECT_EQ(command("is_uploading").text, "false");
}

TEST_F(UploadThreadTest, WithoutAKeyNothingIsSent) {
    secrets->set_failure(MemorySecretStore::Op::read, std::nullopt);
    std::shared_ptr<MemorySecretStore> empty = std::make_shared<MemorySecretStore>();
    passwords = std::make_shared<PasswordStore>(empty);
    const Answer answer = command("start_upload");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Sign in again: your API key is not saved on this computer.");
    EXPECT_EQ(command("is_uploading").text, "false");
    EXPECT_TRUE(fake.log().empty());
}

TEST_F(UploadThreadTest, AThreadThatCannotStartOrThrowsClearsTheFlag) {
    seams->spawn = [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
    const Answer answer = command("start_upload");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text.rfind("The upload could not be started (", 0), 0u) << answer.text;
    EXPECT_EQ(command("is_uploading").text, "false");

    SetUp();
    ThrowingOnceClock throwing;
    seams->tick_clock = &throwing;
    const Json finished = run_to_end();
    EXPECT_EQ(finished["phase"], "error");
    EXPECT_EQ(finished["message"], "The upload stopped because of an unexpected error (boom)");
    EXPECT_EQ(command("is_uploading").text, "false");
}

TEST_F(UploadThreadTest, NetworkWaitsGrowToFiveMinutesThenTheUploadCarriesOn) {
    std::vector<std::chrono::steady_clock::time_point> waits_started, attempts_started;
    int waiting = 0;
    events->on_event([&](const SentEvent& e) {
        if (e.name == "upload-log" && e.payload == "Uploading shop-part-02" && waiting == 0) fake.drop_all(true);
        if (e.name == "upload-log" && e.payload == "Uploading shop-part-02" && waiting > 0) {
            attempts_started.push_back(clock.now());
        }
        if (e.name == "upload-progress" && e.payload["phase"] == "waiting") {
            EXPECT_EQ(e.payload["message"].get<std::string>().rfind(
                          "Waiting for the internet. We'll carry on by ourselves. (", 0),
                      0u);
            waits_started.push_back(clock.now());
            if (++waiting == 7) fake.drop_all(false);
        }
    });
    const Json finished = run_to_end();
    EXPECT_EQ(finished["phase"], "done");
    ASSERT_EQ(waits_started.size(), 7u);
    ASSERT_EQ(attempts_started.size(), 7u);
    const std::chrono::seconds expected[] = {15s, 30s, 60s, 120s, 240s, 300s, 300s};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(attempts_started[i] - waits_started[i], expected[i]) << i;
    EXPECT_EQ(finished["outcome"]["parts"][0]["status"], "skipped");
    EXPECT_EQ(finished["outcome"]["parts"][1]["status"], "done");
}

TEST_F(UploadThreadTest, APauseInAWaitEndsItWithinHalfASecond) {
    std::optional<std::chrono::steady_clock::time_point> wait_started;
    events->on_event([&](const SentEvent& e) {
        if (e.name == "upload-log" && e.payload == "Uploading shop-part-01") fake.drop_all(true);
        if (e.name == "upload-progress" && e.payload["phase"] == "waiting") wait_started = clock.now();
    });
    sleeper.on_sleep([&](std::chrono::nanoseconds) {
        if (wait_started) *state.paused = true;
    });
    const Json finished = run_to_end();
    EXPECT_EQ(finished["phase"], "paused");
    EXPECT_EQ(finished["message"], "Paused. Press Resume to carry on.");
    ASSERT_TRUE(wait_started);
    EXPECT_LE(clock.now() - *wait_started, 500ms);
}

TEST_F(UploadThreadTest, AStartIsAnsweredBeforeItsOwnRunCanEnd) {
    mark_all_parts_done();  // the run ends at once, sending nothing
    auto page = std::make_shared<PageQueue>();
    sink = page;
    const auto ended = [page] {
        std::lock_guard lock(page->mutex);
        return std::find(page->items.begin(), page->items.end(), "event:upload-finished") != page->items.end();
    };
    // A run that gets the processor at once: the start waits up to a second for its end.
    seams->spawn = [this, ended](std::function<void()> body) {
        {
            std::lock_guard lock(threads_mutex);
            threads.emplace_back(std::move(body));
        }
        for (int i = 0; i < 100 && !ended(); ++i) std::this_thread::sleep_for(10ms);
    };
    ASSERT_EQ(command("start_upload", page.get()).text, "null");
    join();
    std::lock_guard lock(page->mutex);
    const auto& items = page->items;
    const auto answer = std::find(items.begin(), items.end(), "answer:null");
    ASSERT_NE(answer, items.end());
    EXPECT_EQ(std::find(items.begin(), answer, "event:upload-finished"), answer);
    EXPECT_EQ(items.back(), "event:upload-finished");
}

TEST_F(UploadThreadTest, AStartRacingTheEndNeverLeavesThePageWrong) {
    mark_all_parts_done();
    for (int round = 0; round < 200; ++round) {
        auto page = std::make_shared<PageQueue>();
        sink = page;
        const Answer first = command("start_upload", page.get());
        ASSERT_EQ(first.text, "null");
        // Starts keep coming while the run ends; one may start a new run.
        for (int i = 0; i < round % 7; ++i) (void)command("start_upload", page.get());
        while (command("is_uploading").text == "true") (void)command("start_upload", page.get());
        join();
        std::lock_guard lock(page->mutex);
        ASSERT_FALSE(page->items.empty());
        EXPECT_EQ(page->items.back(), "event:upload-finished") << "round " << round;
    }
    EXPECT_EQ(awake->holds.load(), awake->releases.load());
}

}  // namespace
}  // namespace vd::app
