#include "vd-core/util/zip.hpp"

#include <zip.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vd::util {
namespace {

ZipError error_of_code(ZipError::Kind kind, int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    ZipError result{kind, zip_error_strerror(&error)};
    zip_error_fini(&error);
    return result;
}

}  // namespace

ZipEntryReader::~ZipEntryReader() {
    if (m_file != nullptr) zip_fclose(m_file);
}

ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : m_file(std::exchange(other.m_file, nullptr)) {}

ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&& other) noexcept {
    if (this != &other) {
        if (m_file != nullptr) zip_fclose(m_file);
        m_file = std::exchange(other.m_file, nullptr);
    }
    return *this;
}

Result<std::size_t, ZipError> ZipEntryReader::read(std::span<std::byte> buffer) {
    if (m_file == nullptr) return fail(ZipError{ZipError::Kind::entry, "the entry is not open"});
    if (buffer.empty()) return std::size_t{0};
    const zip_int64_t n = zip_fread(m_file, buffer.data(), buffer.size());
    if (n < 0) {
        ZipError error{ZipError::Kind::entry, zip_file_strerror(m_file)};
        error.inconsistent = zip_error_code_zip(zip_file_get_error(m_file)) == ZIP_ER_INCONS;
        return fail(std::move(error));
    }
    return static_cast<std::size_t>(n);
}

ZipArchive::~ZipArchive() {
    if (m_archive != nullptr) zip_discard(m_archive);
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : m_archive(std::exchange(other.m_archive, nullptr)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
    if (this != &other) {
        if (m_archive != nullptr) zip_discard(m_archive);
        m_archive = std::exchange(other.m_archive, nullptr);
    }
    return *this;
}

Result<ZipArchive, ZipError> ZipArchive::open(const std::filesystem::path& path) {
    // Opening the file ourselves keeps the system's error apart from libzip's verdict.
    // Non-blocking only for the open itself, so a FIFO cannot stall it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return fail(ZipError{ZipError::Kind::open, std::system_category().message(errno)});
    }
    struct stat st {};
    int flags = -1;
    if (::fstat(fd, &st) != 0 || (flags = ::fcntl(fd, F_GETFL)) < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(ZipError{ZipError::Kind::open, std::system_category().message(error)});
    }
    // A FIFO or a device would block or never end; a folder is left to libzip to refuse.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(ZipError{ZipError::Kind::open, "Not a regular file"});
    }
    int code = 0;
    zip_t* archive = zip_fdopen(fd, 0, &code);
    if (archive == nullptr) {
        ::close(fd);  // left open by zip_fdopen on failure
        return fail(error_of_code(ZipError::Kind::archive, code));
    }
    return ZipArchive(archive);
}

std::uint64_t ZipArchive::entry_count() const {
    if (m_archive == nullptr) return 0;
    const zip_int64_t count = zip_get_num_entries(m_archive, 0);
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<ZipEntryStat, ZipError> ZipArchive::stat(std::uint64_t index) const {
    if (m_archive == nullptr) return fail(error_of_code(ZipError::Kind::entry, ZIP_ER_INVAL));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_archive, index, 0, &st) != 0) {
        return fail(ZipError{ZipError::Kind::entry, zip_strerror(m_archive)});
    }
    ZipEntryStat result;
    if ((st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr) result.name = st.name;
    if ((st.valid & ZIP_STAT_SIZE) != 0) result.size = st.size;
    result.encrypted =
        (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(m_archive, index, 0, &opsys, &attributes) != 0) {
        return fail(ZipError{ZipError::Kind::entry, zip_strerror(m_archive)});
    }
    if (opsys == ZIP_OPSYS_UNIX && attributes != 0) result.unix_mode = attributes >> 16;
    return result;
}

Result<ZipEntryReader, ZipError> ZipArchive::open_entry(std::uint64_t index) {
    if (m_archive == nullptr) return fail(error_of_code(ZipError::Kind::entry, ZIP_ER_INVAL));
    zip_file_t* file = zip_fopen_index(m_archive, index, 0);
    if (file == nullptr) return fail(ZipError{ZipError::Kind::entry, zip_strerror(m_archive)});
    return ZipEntryReader(file);
}

Result<void, ZipError> ZipArchive::probe_entry(std::uint64_t index) {
    if (m_archive == nullptr) return fail(error_of_code(ZipError::Kind::entry, ZIP_ER_INVAL));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_archive, index, 0, &st) != 0) {
        return fail(ZipError{ZipError::Kind::entry, zip_strerror(m_archive)});
    }
    const bool encrypted =
        (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
    zip_file_t* file = zip_fopen_index(m_archive, index, encrypted ? ZIP_FL_ENCRYPTED : 0);
    if (file == nullptr) return fail(ZipError{ZipError::Kind::entry, zip_strerror(m_archive)});
    zip_fclose(file);
    return {};
}

}  // namespace vd::util
