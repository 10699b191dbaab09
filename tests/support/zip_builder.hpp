// File: tests/support/zip_builder.hpp
// Real ZIP files for tests, written with libzip: stored, deflated and encrypted entries,
// directories and Unix modes. Also makes damaged copies of an archive (a recorded size or a
// CRC-32 changed in both the central directory and the local header), which libzip itself will
// not write. Plain functions and a builder used by one thread at a time.
#pragma once

#include "vd-core/format/set_files.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::test {

enum class ZipMethod { stored, deflated };

struct ZipEntryToWrite {
    std::string name;
    std::string data;
    std::filesystem::path source_file;  // when set, the bytes come from this file instead
    ZipMethod method = ZipMethod::stored;
    bool directory = false;
    std::optional<std::uint32_t> unix_mode;  // a whole st_mode, such as S_IFLNK | 0777
    std::string password;                    // when set, the entry is AES-256 encrypted
};

class ZipBuilder {
public:
    ZipBuilder& stored(std::string name, std::string data);
    ZipBuilder& deflated(std::string name, std::string data);
    // A stored entry encrypted with `password` (AES-256).
    ZipBuilder& encrypted(std::string name, std::string data, std::string password);
    ZipBuilder& directory(std::string name);
    ZipBuilder& add(ZipEntryToWrite entry);

    // Writes the archive (replacing any file there): "" on success, else the error text.
    // With no entries it writes the 22-byte end record of an empty archive itself.
    [[nodiscard]] std::string write(const std::filesystem::path& path) const;

private:
    std::vector<ZipEntryToWrite> m_entries;
};

// Fields to overwrite in one entry's central directory record and local header.
struct ZipPatch {
    std::optional<std::uint32_t> uncompressed_size = std::nullopt;
    std::optional<std::uint32_t> crc32 = std::nullopt;
    // A new name of the same length, in both headers (libzip will not add a name twice).
    std::optional<std::string> name = std::nullopt;
    // The central directory's offset of the local header only.
    std::optional<std::uint32_t> local_header_offset = std::nullopt;
};

// Copies `from` to `to` with the entry named `entry_name` patched: "" on success, else why not.
// Archives without ZIP64 records only; the first entry of that name is patched.
[[nodiscard]] std::string patch_zip_copy(const std::filesystem::path& from,
                                         const std::filesystem::path& to,
                                         std::string_view entry_name, const ZipPatch& patch);

// The entry index of an archive as the export parts reader makes it: every entry's name with
// its position and recorded size (directories included). Empty entries when it cannot be read.
[[nodiscard]] format::ZipPart index_zip_part(const std::filesystem::path& archive);

// A deterministic pseudo-random text of `size` bytes (the same seed gives the same bytes).
[[nodiscard]] std::string pseudo_random_bytes(std::size_t size, std::uint64_t seed);

}  // namespace vd::test
