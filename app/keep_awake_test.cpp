#include "app/keep_awake.hpp"

#include "tests/support/fake_login1.hpp"
#include "tests/support/fake_marketplace.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace vd::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* HOLDER_VARIABLE = "VD_KEEP_AWAKE_HOLDER";

TEST(KeepAwake, Login1TakesTheFourTextsAndTheLockEndsWithTheHold) {
    test::FakeLogin1 login1;
    ASSERT_FALSE(login1.address().empty()) << login1.error();
    test::ScopedEnv env;
    env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vd-no-bus");
    Login1KeepAwake awake;
    EXPECT_EQ(awake.hold(), nullptr);  // no bus: no hold, no error

    env.set("DBUS_SYSTEM_BUS_ADDRESS", login1.address());
    auto hold = awake.hold();
    ASSERT_NE(hold, nullptr);
    const auto calls = login1.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "idle:sleep");
    EXPECT_EQ(calls[0].who, "Veldramart Uploader");
    EXPECT_EQ(calls[0].why, "Uploading your products to Veldramart");
    EXPECT_EQ(calls[0].mode, "block");
    EXPECT_FALSE(login1.wait_released(0, 0ms));
    hold.reset();
    EXPECT_TRUE(login1.wait_released(0, 10s));
}

TEST(KeepAwake, TheLockEndsWhenItsHolderIsKilled) {
    test::FakeLogin1 login1;
    ASSERT_FALSE(login1.address().empty()) << login1.error();
    test::ScopedEnv env;
    env.set("DBUS_SYSTEM_BUS_ADDRESS", login1.address());
    env.set(HOLDER_VARIABLE, "1");
    const char* argv[] = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                          "--gtest_filter=KeepAwakeHolder.DISABLED_HoldsUntilKilled", nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    for (int i = 0; i < 1000 && login1.calls().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(login1.calls().size(), 1u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(login1.wait_released(0, 10s));
}

// Run only by the test above, in a process of its own.
TEST(KeepAwakeHolder, DISABLED_HoldsUntilKilled) {
    if (std::getenv(HOLDER_VARIABLE) == nullptr) GTEST_SKIP();
    Login1KeepAwake awake;
    auto hold = awake.hold();
    for (;;) std::this_thread::sleep_for(1s);
}

TEST(KeepAwake, TheFakeCountsHoldsAndReleases) {
    FakeKeepAwake fake;
    { auto hold = fake.hold(); }
    fake.refuse = true;
    EXPECT_EQ(fake.hold(), nullptr);
    EXPECT_EQ(fake.holds.load(), 1u);
    EXPECT_EQ(fake.releases.load(), 1u);
}

}  // namespace
}  // namespace vd::app
