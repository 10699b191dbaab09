// File: util/error_text.hpp
// The one text for a failed file or system call, as every file message puts it in its
// parentheses. Pure and safe to call from any thread.
#pragma once

#include <string>
#include <system_error>

namespace vd::util {

// An error of the system or the generic category gives the system's description of its
// number followed by " (os error N)" ("No such file or directory (os error 2)"); an error of
// any other category gives its message.
[[nodiscard]] std::string error_to_text(const std::error_code& error);

}  // namespace vd::util
