#include "vd-core/util/error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace vd::util {
namespace {

TEST(ErrorText, SystemErrorsCarryTheirNumber) {
    EXPECT_EQ(error_to_text(std::error_code(ENOENT, std::system_category())),
              "No such file or directory (os error 2)");
    EXPECT_EQ(error_to_text(std::make_error_code(std::errc::not_a_directory)),
              "Not a directory (os error 20)");

    // std::filesystem reports the generic category.
    std::error_code code;
    (void)std::filesystem::status("/proc/self/status/x", code);
    EXPECT_EQ(error_to_text(code), "Not a directory (os error 20)");

    EXPECT_EQ(error_to_text(std::make_error_code(std::io_errc::stream)),
              std::make_error_code(std::io_errc::stream).message());
}

}  // namespace
}  // namespace vd::util
