#include "tests/support/folder_tree.hpp"

#include "vd-core/format/csv_reader.hpp"
#include "vd-core/util/digest.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace vd::test {

namespace fs = std::filesystem;

void make_tree(const fs::path& folder, const std::vector<TreeEntry>& entries) {
    for (const TreeEntry& entry : entries) {
        const fs::path target = folder / entry.path;
        std::error_code error;
        if (!entry.path.empty() && entry.path.back() == '/') {
            fs::create_directories(target, error);
        } else {
            fs::create_directories(target.parent_path(), error);
            if (entry.link) {
                fs::create_symlink(*entry.link, target, error);
            } else {
                std::ofstream out(target, std::ios::binary | std::ios::trunc);
                out.write(entry.bytes.data(), static_cast<std::streamsize>(entry.bytes.size()));
                if (!out) ADD_FAILURE() << "cannot write " << target;
            }
        }
        if (error) ADD_FAILURE() << "cannot make " << target << ": " << error.message();
    }
    // Times last, so that making a child does not move its folder's time again.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!it->mtime || it->link) continue;
        const struct timespec times[2] = {{*it->mtime, 0}, {*it->mtime, 0}};
        if (::utimensat(AT_FDCWD, (folder / it->path).c_str(), times, 0) != 0) {
            ADD_FAILURE() << "cannot set the time of " << it->path;
        }
    }
}

std::vector<TreeNode> snapshot_tree(const fs::path& root) {
    std::vector<TreeNode> nodes;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        TreeNode node;
        node.path = fs::relative(it->path(), root).string();
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0) {
            node.kind = S_ISREG(info.st_mode) ? 'f' : S_ISDIR(info.st_mode) ? 'd'
                        : S_ISLNK(info.st_mode) ? 'l' : '?';
            node.size = S_ISDIR(info.st_mode) ? 0 : static_cast<std::uint64_t>(info.st_size);
            node.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                            info.st_mtim.tv_nsec;
        }
        if (node.kind == 'l') node.link_target = fs::read_symlink(it->path(), error).string();
        if (node.kind == 'f') {
            if (auto bytes = format::read_whole_file(it->path())) {
                node.bytes_digest = util::sha256_hex(*bytes);
            }
        }
        nodes.push_back(std::move(node));
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const TreeNode& a, const TreeNode& b) { return a.path < b.path; });
    return nodes;
}

}  // namespace vd::test
