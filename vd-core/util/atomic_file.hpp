// File: util/atomic_file.hpp
// Replaces a file atomically: the bytes go to a temporary file in the same folder, which is
// flushed (fsync) and renamed over the target. On any failure the old file is untouched and
// the temporary file is removed.
#pragma once

#include "vd-core/util/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vd::util {

// The step of a write that failed.
enum class AtomicWriteStep { Create, Permissions, Write, Flush, Close, Rename };

struct AtomicWriteError {
    std::string message;    // "<what failed>: <the system's reason>"
    std::string reason;     // the system's reason alone ("No space left on device")
    std::error_code code;   // the failed call's error, in the system category
    AtomicWriteStep step = AtomicWriteStep::Create;
    std::string temp_path;  // the temporary file (the last name tried when creating failed)
};

struct AtomicWriteOptions {
    // Temporary name in the target's folder: prefix + six random characters. Empty: "." +
    // the target's name + ".tmp-".
    std::string temp_prefix;
    // Give the new file the mode of the file it replaces (0644 when new); otherwise it keeps
    // the temporary file's 0600.
    bool keep_mode = true;
    // Flush the file (and then the folder) to disk around the rename.
    bool flush = true;
};

[[nodiscard]] Result<void, AtomicWriteError> write_file_atomically(
    const std::filesystem::path& target, std::string_view bytes,
    const AtomicWriteOptions& options = {});

}  // namespace vd::util
