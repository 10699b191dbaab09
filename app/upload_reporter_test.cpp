#include "app/upload_reporter.hpp"

#include "app/upload_test_events.hpp"

#include <gtest/gtest.h>

namespace vd::app {
namespace {

using namespace std::chrono_literals;
using upload::FileEventKind;

struct ReporterTest : ::testing::Test {
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    util::FakeClock clock;

    UploadReporter make(ReporterCounts counts = {{{"files/a.pdf", 100}, {"images/c.png", 10}}, 10, 1, 110, 2}) {
        return UploadReporter(events, paused, std::move(counts), clock);
    }
};

TEST_F(ReporterTest, TicksEvery100msLetEverySecondOneThrough) {
    auto reporter = make();
    for (int i = 1; i <= 6; ++i) {
        clock.advance(100ms);
        reporter.on_progress_tick("files/a.pdf", static_cast<std::uint64_t>(i) * 10, 100);
    }
    const auto ticks = events->named("upload-progress");
    ASSERT_EQ(ticks.size(), 3u);  // at 200, 400 and 600 ms
    EXPECT_EQ(ticks[0]["done_bytes"], 30);
    EXPECT_EQ(ticks[2]["done_bytes"], 70);
    EXPECT_EQ(ticks[0]["phase"], "uploading");
}

// A clock that can be set back, as a monotonic clock of another source might read.
struct SettableClock final : util::Clock {
    std::chrono::steady_clock::time_point at{std::chrono::seconds(10)};
    [[nodiscard]] std::chrono::steady_clock::time_point now() const override { return at; }
    [[nodiscard]] std::int64_t unix_seconds() const override { return 0; }
};

TEST_F(ReporterTest, AClockReadingEarlierThanTheLastTickDrops) {
    SettableClock settable;
    UploadReporter reporter(events, paused, {}, settable);
    settable.at -= 500ms;
    reporter.on_progress_tick("files/a.pdf", 1, 100);
    EXPECT_TRUE(events->events().empty());
    settable.at += 650ms;  // 150 ms after creation
    reporter.on_progress_tick("files/a.pdf", 1, 100);
    EXPECT_EQ(events->events().size(), 1u);
}

TEST_F(ReporterTest, FileEventsCountOnlyUploadedAndAlreadyThere) {
    auto reporter = make();
    struct Case {
        std::string file;
        FileEventKind kind;
        std::uint64_t done_bytes, done_files;
    };
    const Case cases[] = {
        {"files/a.pdf", FileEventKind::Sending, 10, 1},
        {"files/a.pdf", FileEventKind::SendFailed, 10, 1},
        {"files/a.pdf", FileEventKind::Uploaded, 110, 2},
        {"images/unknown.png", FileEventKind::AlreadyThere, 110, 3},
        {"images/c.png", FileEventKind::Uploaded, 110, 4},  // bytes capped at the total, files not
    };
    for (const auto& c : cases) {
        reporter.on_file_event(c.file, c.kind, c.kind == FileEventKind::SendFailed ? std::optional<std::string_view>("no")
                                                                                     : std::nullopt);
        const Json last = events->named("upload-progress").back();
        EXPECT_EQ(last["done_bytes"], c.done_bytes) << c.file;
        EXPECT_EQ(last["done_files"], c.done_files) << c.file;
        EXPECT_EQ(last["file"], c.file);
        EXPECT_EQ(last["message"], c.kind == FileEventKind::SendFailed ? "no" : "");
    }
    EXPECT_EQ(reporter.done_bytes(), 120u);
}

TEST_F(ReporterTest, ATickPastTheTotalCarriesTheTotal) {
    auto reporter = make();
    clock.advance(150ms);
    reporter.on_progress_tick("files/a.pdf", 1000, 100);
    EXPECT_EQ(events->named("upload-progress").back()["done_bytes"], 110);
}

TEST_F(ReporterTest, FinishSendsFinalProgressThenFinished) {
    auto reporter = make();
    reporter.log_line("Say \"hi\"\n");
    *paused = true;
    EXPECT_TRUE(reporter.is_cancelled());
    finish_upload(reporter, *events, "paused", "Paused.", std::nullopt);
    const auto all = events->events();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "upload-log");
    EXPECT_EQ(all[0].payload, "Say \"hi\"\n");
    EXPECT_EQ(all[1].name, "upload-progress");
    EXPECT_EQ(all[1].payload["phase"], "paused");
    EXPECT_EQ(all[1].payload["file"], "");
    EXPECT_EQ(all[1].payload["done_bytes"], 10);
    EXPECT_EQ(all[2].name, "upload-finished");
    EXPECT_EQ(all[2].payload, Json::parse(R"({"phase":"paused","message":"Paused.","outcome":null})"));
}

}  // namespace
}  // namespace vd::app
