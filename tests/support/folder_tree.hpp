// File: tests/support/folder_tree.hpp
// Folder trees for tests, made from a list of entries (files with bytes and a chosen
// modification time, folders, symbolic links). Used by one test at a time.
#pragma once

#include "tests/support/tree_snapshot.hpp"  // snapshot_tree, to show a tree is unchanged

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vd::test {

struct TreeEntry {
    std::string path;                  // relative; a path ending "/" is a folder
    std::string bytes;                 // a file's content
    std::optional<std::string> link;   // makes a symbolic link to this target instead
    std::optional<std::int64_t> mtime; // seconds since 1970 for a file or folder
};

// Creates every entry below `folder`, parents first; times are set after all entries exist.
void make_tree(const std::filesystem::path& folder, const std::vector<TreeEntry>& entries);

}  // namespace vd::test
