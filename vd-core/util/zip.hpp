// File: util/zip.hpp
// A thin read-only layer over libzip: open an archive by path (which reads its central
// directory), look at entries by position, and stream an entry's decompressed bytes with its
// CRC-32 checked at the end. Nothing is ever extracted to disk. libzip does not hold entries to
// their recorded size; callers that rely on the size count the bytes themselves.
// Thread rules: a `ZipArchive` and every `ZipEntryReader` opened from it belong to one thread
// at a time (libzip handles are not thread-safe); an archive may be moved to another thread
// when nothing else uses it. A reader must be destroyed before its archive.
#pragma once

#include "vd-core/util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

struct zip;
struct zip_file;

namespace vd::util {

struct ZipError {
    enum class Kind {
        open,     // the file itself could not be opened: `message` is the system's error text
        archive,  // the file is not a readable archive (central directory): libzip's text
        entry,    // an entry could not be looked at, opened or decompressed: libzip's text
    };
    Kind kind = Kind::archive;
    std::string message;
    // Set when libzip itself found an entry's data inconsistent with its recorded sizes (it
    // checks this only for some entries, at their end).
    bool inconsistent = false;
};

struct ZipEntryStat {
    // As stored, except that a name not flagged UTF-8 and not valid UTF-8 is read as CP437,
    // and libzip shows a NUL byte inside a name as a space.
    std::string name;
    std::uint64_t size = 0;                 // uncompressed size recorded in the directory
    bool encrypted = false;
    std::optional<std::uint32_t> unix_mode;  // present when made on a Unix host with attributes
};

class ZipEntryReader {
public:
    ZipEntryReader() = default;
    ~ZipEntryReader();
    ZipEntryReader(ZipEntryReader&& other) noexcept;
    ZipEntryReader& operator=(ZipEntryReader&& other) noexcept;
    ZipEntryReader(const ZipEntryReader&) = delete;
    ZipEntryReader& operator=(const ZipEntryReader&) = delete;

    // Up to buffer.size() decompressed bytes; 0 at the end. The CRC-32 is checked on the call
    // that reaches the end, so a caller must read until 0 to have it checked.
    [[nodiscard]] Result<std::size_t, ZipError> read(std::span<std::byte> buffer);

private:
    friend class ZipArchive;
    explicit ZipEntryReader(zip_file* file) : m_file(file) {}
    zip_file* m_file = nullptr;
};

class ZipArchive {
public:
    ZipArchive() = default;
    ~ZipArchive();
    ZipArchive(ZipArchive&& other) noexcept;
    ZipArchive& operator=(ZipArchive&& other) noexcept;
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Opens the file read-only and reads its central directory. A FIFO or device is refused
    // (kind open, "Not a regular file") instead of blocking or reading without end.
    [[nodiscard]] static Result<ZipArchive, ZipError> open(const std::filesystem::path& path);

    [[nodiscard]] std::uint64_t entry_count() const;
    [[nodiscard]] Result<ZipEntryStat, ZipError> stat(std::uint64_t index) const;
    // Opens an entry for reading (its local header is read here). An encrypted entry fails.
    [[nodiscard]] Result<ZipEntryReader, ZipError> open_entry(std::uint64_t index);
    // Reads the entry's local header to find where its data begins, and reads no data. An
    // entry flagged encrypted in the directory is opened raw, so nothing needs a password.
    [[nodiscard]] Result<void, ZipError> probe_entry(std::uint64_t index);

private:
    explicit ZipArchive(zip* archive) : m_archive(archive) {}
    zip* m_archive = nullptr;
};

}  // namespace vd::util
