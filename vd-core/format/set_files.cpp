#include "vd-core/format/set_files.hpp"

#include "vd-core/util/digest.hpp"
#include "vd-core/util/safe_name.hpp"
#include "vd-core/util/zip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stop_token>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vd::format {
namespace {

constexpr std::size_t kPieceSize = 1048576;

std::atomic<int> g_live_workers{0};

SetFileError io_error(std::string message) {
    return SetFileError{SetFileError::Kind::io, std::move(message), {}};
}

SetFileError errno_error(int error) {
    SetFileError result = io_error(std::system_category().message(error));
    result.code = std::error_code(error, std::system_category());
    return result;
}

SetFileError not_found(std::string_view name) {
    return SetFileError{SetFileError::Kind::not_found, std::string(name), {}};
}

// A name the validator would refuse must not be joined to a folder: "/etc/passwd" replaces
// the folder, ".." climbs out of it, and a NUL cuts the name the system sees.
bool is_unsafe_name(std::string_view name) {
    return name.find('\0') != std::string_view::npos || !util::is_safe_relative_name(name);
}

std::optional<std::filesystem::path> resolve_safe(const SetFiles& files, std::string_view name) {
    if (const auto* folder = std::get_if<Folder>(&files)) {
        return folder->path / std::string(name);
    }
    if (const auto* linked = std::get_if<Linked>(&files)) {
        if (linked->links) {
            const auto it = linked->links->find(std::string(name));
            if (it != linked->links->end()) {
                if (it->second.find('\0') != std::string::npos) return std::nullopt;
                // An absolute value replaces the folder; a relative one stays inside it.
                return linked->path / it->second;
            }
        }
        return linked->path / std::string(name);
    }
    return std::nullopt;
}

class FdReader final : public SetFileReader {
public:
    explicit FdReader(int fd) : m_fd(fd) {}
    ~FdReader() override { ::close(m_fd); }
    FdReader(const FdReader&) = delete;
    FdReader& operator=(const FdReader&) = delete;

    Result<std::size_t, SetFileError> read(std::span<std::byte> buffer) override {
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail(errno_error(errno));
        }
    }

private:
    int m_fd;
};

Result<OpenedSetFile, SetFileError> open_path(const std::filesystem::path& path) {
    // Non-blocking only for the open itself, so a FIFO cannot stall it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(errno_error(errno));
    auto reader = std::make_unique<FdReader>(fd);
    // The size of the file we hold open, so a path replaced meanwhile cannot mix two files.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno_error(errno));
    // A FIFO or a device would block or never end; a folder opens and fails on its first read.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(io_error("Not a regular file"));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(errno_error(errno));
    }
    return OpenedSetFile{std::move(reader), static_cast<std::uint64_t>(st.st_size)};
}

// Hand-off between one worker and one reader. The worker puts a piece in `piece` and waits
// until the reader has taken it, so it runs at most one piece ahead; the reader hands its
// drained buffer back in `spare`, so two buffers circulate.
struct Channel {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<std::vector<std::byte>> piece;
    std::vector<std::byte> spare;
    std::optional<SetFileError> error;  // comes after the last piece
    bool finished = false;
};

// Reads an open entry to its end in pieces of up to kPieceSize, handing each on, and holds it
// to exactly its recorded size. `hand_on` gets the buffer and the count filled and leaves the
// buffer ready for the next piece (kPieceSize long); it answering false, or `stopped` true,
// abandons the reading. Returns false when abandoned, true at a clean end, or the entry's
// error (after its last bytes).
template <typename HandOn, typename Stopped>
Result<bool, SetFileError> pump_entry(util::ZipEntryReader& entry, std::uint64_t size,
                                      std::string_view name, std::vector<std::byte>& buffer,
                                      HandOn&& hand_on, Stopped&& stopped) {
    std::uint64_t total = 0;
    for (;;) {
        std::size_t filled = 0;
        std::optional<SetFileError> failure;
        bool at_end = false;
        while (filled < buffer.size()) {
            if (stopped()) return false;
            std::size_t want = buffer.size() - filled;
            // Never inflate more than one byte past the recorded size: enough to tell a
            // longer entry, and a bound on what a lying archive can make us decompress.
            if (size - total < want) want = static_cast<std::size_t>(size - total) + 1;
            auto n = entry.read(std::span(buffer).subspan(filled, want));
            if (!n && !(n.error().inconsistent && total < size)) {
                failure = io_error(std::move(n.error().message));
                break;
            }
            if (!n || *n == 0) {
                // The end, with the CRC checked (zip_fread gave 0), or libzip's own check
                // of a stored entry's size, which gets the same text as ours.
                if (total < size) {
                    failure = io_error(
                        fmt::format("'{}' is shorter than its size recorded in the zip file", name));
                }
                at_end = true;
                break;
            }
            if (*n > size - total) {
                filled += static_cast<std::size_t>(size - total);
                total = size;
                failure = io_error(
                    fmt::format("'{}' is longer than its size recorded in the zip file", name));
                break;
            }
            filled += *n;
            total += *n;
        }
        if (filled > 0 && !hand_on(buffer, filled)) return false;
        if (failure) return fail(std::move(*failure));
        if (at_end) return true;
    }
}

class ZipEntryWorker {
public:
    ZipEntryWorker(util::ZipArchive archive, std::uint64_t index, std::uint64_t size,
                   std::string name, Channel& channel)
        : m_archive(std::move(archive)),
          m_index(index),
          m_size(size),
          m_name(std::move(name)),
          m_channel(channel) {}

    void run(const std::stop_token& stop) {
        auto opened = m_archive.open_entry(m_index);
        if (!opened) {
            finish(io_error(std::move(opened.error().message)));
            return;
        }
        util::ZipEntryReader entry = std::move(*opened);
        std::vector<std::byte> buffer(kPieceSize);
        auto outcome = pump_entry(
            entry, m_size, m_name, buffer,
            [&](std::vector<std::byte>& piece, std::size_t filled) {
                piece.resize(filled);
                return hand_on(piece, stop);
            },
            [&] { return stop.stop_requested(); });
        if (!outcome) {
            finish(std::move(outcome).error());
        } else if (*outcome) {
            finish(std::nullopt);
        }
    }

private:
    // Gives the piece to the reader and waits until it is taken; false when cancelled.
    bool hand_on(std::vector<std::byte>& buffer, const std::stop_token& stop) {
        std::unique_lock lock(m_channel.mutex);
        m_channel.piece = std::move(buffer);
        m_channel.changed.notify_all();
        if (!m_channel.changed.wait(lock, stop, [&] { return !m_channel.piece.has_value(); })) {
            return false;
        }
        buffer = std::move(m_channel.spare);
        m_channel.spare = {};
        buffer.resize(kPieceSize);
        return true;
    }

    void finish(std::optional<SetFileError> error) {
        std::lock_guard lock(m_channel.mutex);
        m_channel.error = std::move(error);
        m_channel.finished = true;
        m_channel.changed.notify_all();
    }

    util::ZipArchive m_archive;  // touched only by the worker thread
    std::uint64_t m_index;
    std::uint64_t m_size;
    std::string m_name;
    Channel& m_channel;
};

class ZipPartReader final : public SetFileReader {
public:
    ZipPartReader() = default;
    ~ZipPartReader() override = default;  // m_thread goes first: it requests stop and joins
    ZipPartReader(const ZipPartReader&) = delete;
    ZipPartReader& operator=(const ZipPartReader&) = delete;

    void start(util::ZipArchive archive, std::uint64_t index, std::uint64_t size,
               std::string name) {
        auto worker = std::make_unique<ZipEntryWorker>(std::move(archive), index, size,
                                                       std::move(name), m_channel);
        ++g_live_workers;
        try {
            m_thread = std::jthread([worker = std::move(worker)](std::stop_token stop) mutable {
                worker->run(stop);
                worker.reset();  // closes the archive before the worker counts as gone
                --g_live_workers;
            });
        } catch (...) {
            --g_live_workers;
            throw;
        }
    }

    Result<std::size_t, SetFileError> read(std::span<std::byte> buffer) override {
        if (m_position == m_current.size()) {
            std::unique_lock lock(m_channel.mutex);
            m_channel.changed.wait(lock, [&] {
                return m_channel.piece.has_value() || m_channel.finished;
            });
            if (m_channel.piece) {
                m_current.swap(*m_channel.piece);
                m_channel.spare = std::move(*m_channel.piece);
                m_channel.piece.reset();
                m_position = 0;
                m_channel.changed.notify_all();
            } else if (m_channel.error) {
                return fail(*m_channel.error);
            } else {
                return std::size_t{0};
            }
        }
        const std::size_t n = std::min(buffer.size(), m_current.size() - m_position);
        std::memcpy(buffer.data(), m_current.data() + m_position, n);
        m_position += n;
        return n;
    }

private:
    Channel m_channel;
    std::vector<std::byte> m_current;
    std::size_t m_position = 0;
    std::jthread m_thread;  // last member: stopped and joined before the channel goes
};

Result<OpenedSetFile, SetFileError> open_zip_entry(const ZipPart& part, std::string_view name) {
    const auto it = part.entries.find(std::string(name));
    if (it == part.entries.end()) return fail(not_found(name));
    // libzip handles are not thread-safe: the archive is opened here, where its errors can be
    // returned directly, and then belongs to the worker alone.
    auto archive = util::ZipArchive::open(part.archive);
    if (!archive) return fail(io_error(std::move(archive.error().message)));
    auto reader = std::make_unique<ZipPartReader>();
    try {
        reader->start(std::move(*archive), it->second.index, it->second.size, std::string(name));
    } catch (const std::system_error& error) {
        return fail(io_error(error.what()));
    }
    return OpenedSetFile{std::move(reader), it->second.size};
}

Result<std::string, SetFileError> digest_reader(SetFileReader& reader) {
    util::StreamDigest digest(util::StreamDigest::Kind::sha512);
    std::vector<std::byte> buffer(kPieceSize);
    for (;;) {
        const std::size_t n = VD_TRY(reader.read(buffer));
        if (n == 0) break;
        digest.update(std::span<const std::byte>(buffer.data(), n));
    }
    return digest.hex();
}

}  // namespace

std::optional<std::filesystem::path> resolve_set_file_path(const SetFiles& files,
                                                           std::string_view name) {
    if (is_unsafe_name(name)) return std::nullopt;
    return resolve_safe(files, name);
}

bool set_has_file(const SetFiles& files, std::string_view name) {
    if (is_unsafe_name(name)) return false;
    if (const auto* part = std::get_if<ZipPart>(&files)) {
        return part->entries.contains(std::string(name));
    }
    const auto path = resolve_safe(files, name);
    if (!path) return false;
    std::error_code error;
    const auto status = std::filesystem::status(*path, error);  // follows links
    return !error && std::filesystem::is_regular_file(status);
}

Result<OpenedSetFile, SetFileError> open_set_file(const SetFiles& files, std::string_view name) {
    if (is_unsafe_name(name)) return fail(not_found(name));
    if (const auto* part = std::get_if<ZipPart>(&files)) return open_zip_entry(*part, name);
    const auto path = resolve_safe(files, name);
    if (!path) return fail(not_found(name));
    return open_path(*path);
}

Result<std::string, SetFileError> sha512_of_set_file(const SetFiles& files,
                                                     std::string_view name) {
    OpenedSetFile opened = VD_TRY(open_set_file(files, name));
    return digest_reader(*opened.reader);
}

std::vector<Result<std::string, SetFileError>> sha512_of_set_files(const SetFiles& files,
                                                                   const std::vector<std::string>& names) {
    std::vector<Result<std::string, SetFileError>> digests;
    digests.reserve(names.size());
    const auto* part = std::get_if<ZipPart>(&files);
    if (part == nullptr) {
        for (const std::string& name : names) digests.push_back(sha512_of_set_file(files, name));
        return digests;
    }
    // Opening an archive reads its whole directory: once for all names, not once per name.
    std::optional<Result<util::ZipArchive, util::ZipError>> archive;
    std::vector<std::byte> buffer;
    for (const std::string& name : names) {
        const auto it = is_unsafe_name(name) ? part->entries.end() : part->entries.find(name);
        if (it == part->entries.end()) {
            digests.push_back(fail(not_found(name)));
            continue;
        }
        if (!archive) archive = util::ZipArchive::open(part->archive);
        if (!*archive) {
            digests.push_back(fail(io_error((*archive).error().message)));
            continue;
        }
        auto entry = (*archive)->open_entry(it->second.index);
        if (!entry) {
            digests.push_back(fail(io_error(std::move(entry.error().message))));
            continue;
        }
        util::StreamDigest digest(util::StreamDigest::Kind::sha512);
        buffer.resize(kPieceSize);
        auto outcome = pump_entry(
            *entry, it->second.size, name, buffer,
            [&](const std::vector<std::byte>& piece, std::size_t filled) {
                digest.update(std::span<const std::byte>(piece.data(), filled));
                return true;
            },
            [] { return false; });
        if (outcome) {
            digests.push_back(digest.hex());
        } else {
            digests.push_back(fail(std::move(outcome).error()));
        }
    }
    return digests;
}

Result<std::string, SetFileError> sha512_of_file(const std::filesystem::path& path) {
    OpenedSetFile opened = VD_TRY(open_path(path));
    return digest_reader(*opened.reader);
}

int live_zip_entry_workers() {
    return g_live_workers.load();
}

}  // namespace vd::format
