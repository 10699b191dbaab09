#include "vd-core/util/clock.hpp"

#include <gtest/gtest.h>

namespace vd::util {
namespace {

using namespace std::chrono_literals;

TEST(Clock, FakeSleeperMovesItsClockAndReports) {
    FakeClock clock(100);
    FakeSleeper sleeper(&clock);
    std::chrono::nanoseconds seen{0};
    sleeper.on_sleep([&](std::chrono::nanoseconds d) { seen = d; });
    const auto start = clock.now();
    sleeper.sleep_for(1500ms);
    sleeper.sleep_for(600ms);
    EXPECT_EQ(clock.now() - start, 2100ms);
    EXPECT_EQ(clock.unix_seconds(), 102);  // fractions carry over
    EXPECT_EQ(seen, 600ms);
    EXPECT_EQ(sleeper.sleeps(), 2u);
    EXPECT_EQ(sleeper.total_slept(), 2100ms);
}

TEST(Clock, UnixSecondsNeverNegative) {
    FakeClock clock(-5);
    EXPECT_EQ(clock.unix_seconds(), 0);
    EXPECT_GT(system_clock().unix_seconds(), 1'600'000'000);
}

}  // namespace
}  // namespace vd::util
