#include "vd-core/util/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vd {
namespace {

Result<void, std::string> step(bool ok) {
    if (ok) return {};
    return fail(std::string("step failed"));
}

Result<std::unique_ptr<int>, std::string> make(bool ok) {
    if (!ok) return fail(std::string("make failed"));
    return std::make_unique<int>(7);
}

Result<int, std::string> both(bool first, bool second) {
    VD_TRY(step(first));
    std::unique_ptr<int> value = VD_TRY(make(second));  // a move-only value passes through
    return *value;
}

TEST(VdTry, PassesValuesAndVoidAndStopsAtTheFirstError) {
    EXPECT_EQ(both(true, true).value(), 7);
    EXPECT_EQ(both(false, true).error(), "step failed");
    EXPECT_EQ(both(true, false).error(), "make failed");
}

}  // namespace
}  // namespace vd
