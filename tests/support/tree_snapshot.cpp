#include "tests/support/tree_snapshot.hpp"

#include "vd-core/util/digest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace vd::test {

namespace fs = std::filesystem;

std::vector<SnapshotEntry> snapshot_tree(const fs::path& folder) {
    std::vector<SnapshotEntry> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, error), end; !error && it != end;
         it.increment(error)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        SnapshotEntry entry;
        entry.path = fs::relative(it->path(), folder).string();
        entry.mode = st.st_mode & 07777;
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        if (S_ISREG(st.st_mode)) {
            entry.kind = 'f';
            std::ifstream in(it->path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            entry.sha256 = util::sha256_hex(bytes);
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            entry.kind = 'l';
            entry.sha256 = fs::read_symlink(it->path(), error).string();
            error.clear();
        } else {
            entry.kind = 'o';
        }
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.path < b.path; });
    return entries;
}

std::string describe(const std::vector<SnapshotEntry>& entries) {
    std::string text;
    for (const SnapshotEntry& entry : entries) {
        text += entry.kind;
        text += ' ' + entry.path + " mode " + std::to_string(entry.mode) + " size " + std::to_string(entry.size) +
                " mtime " + std::to_string(entry.mtime_ns) + " " + entry.sha256 + "\n";
    }
    return text;
}

}  // namespace vd::test
