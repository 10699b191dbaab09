// File: util/crash_point.hpp
// A test seam for kill tests: `crash_point(name)` marks a moment that only the code itself
// sees. It does nothing unless a test driver armed that name with `arm_crash_point`; then its
// n-th pass kills the process with SIGKILL. Arming is a function call only, never an
// environment variable or setting, so nothing outside a test program can kill the desktop
// program. Safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vd::util {

// Arms `name`: its `nth` pass (from 1) kills the process; 0 only counts passes. One name is
// armed at a time.
void arm_crash_point(std::string_view name, std::uint64_t nth);

void crash_point(std::string_view name);

// How often the armed name has passed since it was armed.
[[nodiscard]] std::uint64_t crash_point_passes();

}  // namespace vd::util
