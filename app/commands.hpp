// File: app/commands.hpp
// Command bodies that need nothing beyond the import format's tables.
#pragma once

#include <string>

namespace vd::app {

// The 31 subject names of the import format, in table order, as a compact JSON list.
[[nodiscard]] std::string subject_list();

}  // namespace vd::app
