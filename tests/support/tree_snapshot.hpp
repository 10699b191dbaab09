// File: tests/support/tree_snapshot.hpp
// Everything under a folder at one moment, to show that an operation wrote nothing: every
// entry (hidden ones included, links not followed) with its kind, mode, size, modification
// time and, for regular files, the SHA-256 of its bytes. Plain functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vd::test {

struct SnapshotEntry {
    std::string path;  // relative to the folder
    char kind = '?';   // 'f' file, 'd' folder, 'l' link, 'o' other
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string sha256;  // regular files only; the link's target for a link

    friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

// Sorted by path.
[[nodiscard]] std::vector<SnapshotEntry> snapshot_tree(const std::filesystem::path& folder);

// One entry per line, for readable test failures.
[[nodiscard]] std::string describe(const std::vector<SnapshotEntry>& entries);

}  // namespace vd::test
