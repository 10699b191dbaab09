// File: util/safe_name.hpp
// The rule for a set-relative file name that may be looked up inside a set: shared by the
// set's file access and the field checks. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace vd::util {

// Not empty, no leading "/", no ".." anywhere, no backslash.
[[nodiscard]] bool is_safe_relative_name(std::string_view text);

}  // namespace vd::util
