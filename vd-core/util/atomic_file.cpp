#include "vd-core/util/atomic_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

namespace vd::util {

namespace {

AtomicWriteError system_error(const std::string& what, int err, AtomicWriteStep step,
                              const std::string& temp_path) {
    AtomicWriteError error;
    error.reason = std::system_category().message(err);
    error.message = what + ": " + error.reason;
    error.code = std::error_code(err, std::system_category());
    error.step = step;
    error.temp_path = temp_path;
    return error;
}

int fsync_retrying(int fd) {
    int rc = 0;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
public:
    TempFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~TempFile() {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    int close() {
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }
    void release() { m_path.clear(); }

private:
    int m_fd;
    std::string m_path;
};

}  // namespace

Result<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                     std::string_view bytes,
                                                     const AtomicWriteOptions& options) {
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string name = target.filename().string();
    if (name.empty()) {
        AtomicWriteError error;
        error.message = "no file name in " + target.string();
        error.reason = "no file name";
        error.code = std::make_error_code(std::errc::invalid_argument);
        return fail(std::move(error));
    }

    // A long name is shortened so that the temporary name still fits the file system's limit.
    const std::string prefix =
        options.temp_prefix.empty() ? "." + name.substr(0, 200) + ".tmp-" : options.temp_prefix;
    std::string pattern = (folder / (prefix + "XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return fail(system_error("could not create a temporary file in " + folder.string(), err,
                                 AtomicWriteStep::Create, std::string(buffer.data())));
    }
    TempFile temp(fd, std::string(buffer.data()));

    // Keep the permissions of the file being replaced; a new file gets the usual 0644.
    if (options.keep_mode) {
        struct stat old_state {};
        mode_t mode = 0644;
        if (::stat(target.c_str(), &old_state) == 0 && S_ISREG(old_state.st_mode)) {
            mode = old_state.st_mode & 07777;
        }
        if (::fchmod(temp.fd(), mode) != 0) {
            return fail(system_error("could not set the permissions of " + temp.path(), errno,
                                     AtomicWriteStep::Permissions, temp.path()));
        }
    }

    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(temp.fd(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error("could not write " + temp.path(), errno,
                                     AtomicWriteStep::Write, temp.path()));
        }
        written += static_cast<std::size_t>(n);
    }
    if (options.flush && fsync_retrying(temp.fd()) != 0) {
        return fail(system_error("could not flush " + temp.path(), errno, AtomicWriteStep::Flush,
                                 temp.path()));
    }
    if (temp.close() != 0) {
        return fail(system_error("could not close " + temp.path(), errno, AtomicWriteStep::Close,
                                 temp.path()));
    }
    if (::rename(temp.path().c_str(), target.c_str()) != 0) {
        return fail(system_error("could not replace " + target.string(), errno,
                                 AtomicWriteStep::Rename, temp.path()));
    }
    temp.release();
    if (!options.flush) return {};

    // Make the rename itself durable; the new file is already in place, so a failure here
    // is not reported.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync_retrying(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace vd::util
