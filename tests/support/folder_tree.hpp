// File: tests/support/folder_tree.hpp
// Folder trees for tests: made from a list of entries (files with bytes and a chosen
// modification time, folders, symbolic links), and snapshots of a tree to show that code
// under test changed nothing in it. Used by one test at a time.
#pragma once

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

struct TreeNode {
    std::string path;  // relative to the root
    char kind = '?';   // 'f' file, 'd' folder, 'l' link, '?' other
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string link_target;
    std::string bytes_digest;  // SHA-256 of a file's content

    bool operator==(const TreeNode&) const = default;
};

// Every entry below `root` (links not followed), in path order.
std::vector<TreeNode> snapshot_tree(const std::filesystem::path& root);

}  // namespace vd::test
