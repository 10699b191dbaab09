#include "tests/support/folder_tree.hpp"

#include "vd-core/util/files.hpp"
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

}  // namespace vd::test
