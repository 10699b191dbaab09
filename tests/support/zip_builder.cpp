#include "tests/support/zip_builder.hpp"

#include "vd-core/util/zip.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace vd::test {
namespace {

std::uint32_t get32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

std::uint16_t get16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

std::string archive_error(zip_t* archive) {
    return zip_strerror(archive);
}

}  // namespace

ZipBuilder& ZipBuilder::stored(std::string name, std::string data) {
    ZipEntryToWrite entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    return add(std::move(entry));
}

ZipBuilder& ZipBuilder::encrypted(std::string name, std::string data, std::string password) {
    ZipEntryToWrite entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    entry.password = std::move(password);
    return add(std::move(entry));
}

ZipBuilder& ZipBuilder::deflated(std::string name, std::string data) {
    ZipEntryToWrite entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    entry.method = ZipMethod::deflated;
    return add(std::move(entry));
}

ZipBuilder& ZipBuilder::directory(std::string name) {
    ZipEntryToWrite entry;
    entry.name = std::move(name);
    entry.directory = true;
    return add(std::move(entry));
}

ZipBuilder& ZipBuilder::add(ZipEntryToWrite entry) {
    m_entries.push_back(std::move(entry));
    return *this;
}

std::string ZipBuilder::write(const std::filesystem::path& path) const {
    if (m_entries.empty()) {
        // libzip writes no file for an archive without entries.
        std::string record(22, '\0');
        put32(record, 0, 0x06054b50);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(record.data(), static_cast<std::streamsize>(record.size()));
        out.close();
        return out ? std::string() : "cannot write " + path.string();
    }
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return text;
    }
    auto give_up = [&](std::string text) {
        zip_discard(archive);
        return text;
    };
    for (const ZipEntryToWrite& entry : m_entries) {
        zip_int64_t index = -1;
        if (entry.directory) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source =
                entry.source_file.empty()
                    ? zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0)
                    : zip_source_file(archive, entry.source_file.c_str(), 0, -1);
            if (source == nullptr) return give_up(archive_error(archive));
            index = zip_file_add(archive, entry.name.c_str(), source,
                                 ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                zip_source_free(source);
                return give_up(archive_error(archive));
            }
            const zip_int32_t method =
                entry.method == ZipMethod::stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
            if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, 0) != 0) {
                return give_up(archive_error(archive));
            }
            if (!entry.password.empty() &&
                zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256,
                                        entry.password.c_str()) != 0) {
                return give_up(archive_error(archive));
            }
        }
        if (index < 0) return give_up(archive_error(archive));
        if (entry.unix_mode &&
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, *entry.unix_mode << 16) != 0) {
            return give_up(archive_error(archive));
        }
    }
    if (zip_close(archive) != 0) return give_up(archive_error(archive));
    return {};
}

std::string patch_zip_copy(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::string_view entry_name, const ZipPatch& patch) {
    std::string bytes;
    {
        std::ifstream in(from, std::ios::binary);
        if (!in) return "cannot read " + from.string();
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // End of central directory: 22 bytes plus a comment of up to 64 KiB at the end.
    if (bytes.size() < 22) return "too short for a zip file";
    std::size_t eocd = std::string::npos;
    const std::size_t lowest = bytes.size() > 22 + 65535 ? bytes.size() - 22 - 65535 : 0;
    for (std::size_t at = bytes.size() - 22 + 1; at-- > lowest;) {
        if (get32(bytes, at) == 0x06054b50) {
            eocd = at;
            break;
        }
    }
    if (eocd == std::string::npos) return "no end of central directory";
    const std::size_t count = get16(bytes, eocd + 10);
    std::size_t at = get32(bytes, eocd + 16);
    for (std::size_t i = 0; i < count; ++i) {
        if (at + 46 > bytes.size() || get32(bytes, at) != 0x02014b50) return "damaged directory";
        const std::size_t name_length = get16(bytes, at + 28);
        const std::size_t extra_length = get16(bytes, at + 30);
        const std::size_t comment_length = get16(bytes, at + 32);
        const std::string_view name(bytes.data() + at + 46, name_length);
        if (name == entry_name) {
            const std::uint16_t flags = get16(bytes, at + 8);
            const std::size_t local = get32(bytes, at + 42);
            if (local + 30 > bytes.size() || get32(bytes, local) != 0x04034b50) {
                return "damaged local header";
            }
            if (patch.crc32) {
                put32(bytes, at + 16, *patch.crc32);
                put32(bytes, local + 14, *patch.crc32);
            }
            if (patch.uncompressed_size) {
                put32(bytes, at + 24, *patch.uncompressed_size);
                put32(bytes, local + 22, *patch.uncompressed_size);
            }
            if (patch.name) {
                if (patch.name->size() != name_length || get16(bytes, local + 26) != name_length) {
                    return "the new name must have the old one's length";
                }
                bytes.replace(at + 46, name_length, *patch.name);
                bytes.replace(local + 30, name_length, *patch.name);
            }
            if ((flags & 0x08) != 0) {
                // Sizes and CRC follow the data in a descriptor, with or without its signature.
                std::size_t descriptor = local + 30 + get16(bytes, local + 26) +
                                         get16(bytes, local + 28) + get32(bytes, at + 20);
                if (descriptor + 12 > bytes.size()) return "damaged data descriptor";
                if (get32(bytes, descriptor) == 0x08074b50) descriptor += 4;
                if (patch.crc32) put32(bytes, descriptor, *patch.crc32);
                if (patch.uncompressed_size) put32(bytes, descriptor + 8, *patch.uncompressed_size);
            }
            if (patch.local_header_offset) put32(bytes, at + 42, *patch.local_header_offset);
            std::ofstream out(to, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.close();
            return out ? std::string() : "cannot write " + to.string();
        }
        at += 46 + name_length + extra_length + comment_length;
    }
    return "no entry named " + std::string(entry_name);
}

format::ZipPart index_zip_part(const std::filesystem::path& archive) {
    format::ZipPart part{archive, {}};
    auto opened = util::ZipArchive::open(archive);
    if (!opened) return part;
    for (std::uint64_t i = 0; i < opened->entry_count(); ++i) {
        auto stat = opened->stat(i);
        if (stat) part.entries[stat->name] = format::ZipEntryInfo{i, stat->size};
    }
    return part;
}

std::string pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (std::size_t i = 0; i < size; i += 8) {
        // splitmix64
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        std::memcpy(bytes.data() + i, &z, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

}  // namespace vd::test
