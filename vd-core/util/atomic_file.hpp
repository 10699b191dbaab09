// File: util/atomic_file.hpp
// Replaces a file atomically: the bytes go to a temporary file in the same folder, which is
// flushed (fsync) and renamed over the target. On any failure the old file is untouched and
// the temporary file is removed.
#pragma once

#include "vd-core/util/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vd::util {

struct AtomicWriteError {
    std::string message;  // "<what failed>: <the system's reason>"
};

[[nodiscard]] Result<void, AtomicWriteError> write_file_atomically(
    const std::filesystem::path& target, std::string_view bytes);

}  // namespace vd::util
