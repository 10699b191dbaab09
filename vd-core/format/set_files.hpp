// File: format/set_files.hpp
// Where a set's named files come from: a plain folder, a folder with a links map, or a ZIP
// export part still packed. Names that are not safe relative names (or hold a NUL) never
// reach the filesystem: they resolve to nothing, are never "a file of the set", and open as
// not_found. Opening a packed entry starts one worker thread that inflates it and hands it on
// in pieces of at most 1 MiB, one piece ahead; the reader cancels and joins it on destruction.
// A `SetFiles` value is read-only after loading and may be shared between threads; a
// `SetFileReader` is used by one thread at a time.
#pragma once

#include "vd-core/util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace vd::format {

// Set-relative name ("files/…" or "images/…") -> path of the real file, as written.
using LinksMap = std::map<std::string, std::string>;

struct Folder {
    std::filesystem::path path;
};

struct Linked {
    std::filesystem::path path;
    std::shared_ptr<const LinksMap> links;
};

struct ZipEntryInfo {
    std::uint64_t index = 0;  // position in the archive
    std::uint64_t size = 0;   // uncompressed size recorded in the archive
};

struct ZipPart {
    std::filesystem::path archive;
    std::map<std::string, ZipEntryInfo> entries;  // normalised name -> entry
};

using SetFiles = std::variant<Folder, Linked, ZipPart>;

struct SetFileError {
    enum class Kind { not_found, io };
    Kind kind = Kind::io;
    std::string message;  // for not_found: the name itself
    std::error_code code;  // the failed system call's error, when there was one
};

class SetFileReader {
public:
    virtual ~SetFileReader() = default;
    // Reads up to buffer.size() bytes: the count read, 0 at the end of the file, or the error.
    [[nodiscard]] virtual Result<std::size_t, SetFileError> read(std::span<std::byte> buffer) = 0;
};

struct OpenedSetFile {
    std::unique_ptr<SetFileReader> reader;
    std::uint64_t size = 0;
};

// The path a name stands for (Folder and Linked), or nullopt (ZipPart, or an unsafe name).
// A relative value in the links map resolves against the set folder.
[[nodiscard]] std::optional<std::filesystem::path> resolve_set_file_path(const SetFiles& files,
                                                                         std::string_view name);

// True when the name is a regular file of the set (links followed; errors count as false).
[[nodiscard]] bool set_has_file(const SetFiles& files, std::string_view name);

// Folder and Linked: the file opened read-only, its size from the open file; a folder opens
// but fails on reading, and a FIFO or device fails with "Not a regular file". ZipPart: not_found for a name not in `entries`; the archive is opened
// and its directory read here (errors returned as io); the entry itself is opened by the
// worker, so its errors (encrypted, damaged, CRC) come from a read. An entry yields exactly
// its recorded size or fails with "'{name}' is longer/shorter than its size recorded in the
// zip file"; no byte past the recorded size is handed on.
[[nodiscard]] Result<OpenedSetFile, SetFileError> open_set_file(const SetFiles& files,
                                                                std::string_view name);

// SHA-512 of the bytes open_set_file yields, read in 1 MiB pieces: 128 lower-case hex digits.
[[nodiscard]] Result<std::string, SetFileError> sha512_of_set_file(const SetFiles& files,
                                                                   std::string_view name);

// sha512_of_set_file for each name, in order, with the same results; a ZipPart archive is
// opened once for all of them, and its entries are read on the calling thread.
[[nodiscard]] std::vector<Result<std::string, SetFileError>> sha512_of_set_files(
    const SetFiles& files, const std::vector<std::string>& names);

// SHA-512 of a file on disk, read in 1 MiB pieces; the system's error text on failure (a
// folder opens but fails on reading: "Is a directory").
[[nodiscard]] Result<std::string, SetFileError> sha512_of_file(const std::filesystem::path& path);

// Test hook: the number of packed-entry workers that have been started and not yet finished.
[[nodiscard]] int live_zip_entry_workers();

}  // namespace vd::format
