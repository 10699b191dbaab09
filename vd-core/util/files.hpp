// File: util/files.hpp
// Small file helpers shared by the readers: whether a path exists, and reading a whole file
// without ever blocking on a FIFO or a device. Plain system calls; safe from any thread.
#pragma once

#include "vd-core/util/result.hpp"

#include <filesystem>
#include <string>

namespace vd::util {

// True when the path's metadata can be read (links followed), whatever the kind of entry.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

// Reads a whole file: its bytes, or the system's error text ("Is a directory"). A FIFO or a
// device is refused with "Not a regular file" instead of being read.
[[nodiscard]] Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace vd::util
