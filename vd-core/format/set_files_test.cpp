#include "vd-core/format/set_files.hpp"

#include "tests/support/temp_folder.hpp"
#include "tests/support/zip_builder.hpp"
#include "vd-core/util/digest.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

namespace vd::format {
namespace {

namespace fs = std::filesystem;
using test::ZipBuilder;

constexpr const char* kEmptySha512 =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
    "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";

constexpr std::size_t kMiB = 1048576;

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

struct ReadAll {
    std::string bytes;
    std::optional<SetFileError> error;
};

// Reads until the end or the first error, in pieces of `chunk` bytes.
ReadAll read_all(SetFileReader& reader, std::size_t chunk = kMiB) {
    ReadAll result;
    std::vector<std::byte> buffer(chunk);
    for (;;) {
        auto n = reader.read(buffer);
        if (!n) {
            result.error = n.error();
            return result;
        }
        if (*n == 0) return result;
        result.bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

class SetFilesTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(m_set); }

    test::TempFolder m_folder{"vd-set-files"};
    const fs::path m_root = m_folder.path();  // holds the set folder and files outside it
    const fs::path m_set = m_root / "set";
};

TEST_F(SetFilesTest, SetHasFileInAFolder) {
    write_file(m_set / "files/a.pdf", "pdf");
    write_file(m_set / "files/a", "cut at the NUL");
    fs::create_directories(m_set / "files/dir");
    fs::create_symlink(m_set / "files/missing.pdf", m_set / "files/broken.pdf");
    fs::create_symlink(m_set / "files/a.pdf", m_set / "files/link.pdf");
    write_file(m_root / "x", "outside the set");  // what "../x" would reach

    const SetFiles files = Folder{m_set};
    struct Case {
        std::string name;
        bool expected;
    };
    const Case cases[] = {
        {"files/a.pdf", true},
        {"files/dir", false},
        {"files/broken.pdf", false},
        {"files/link.pdf", true},
        {"files/none.pdf", false},
        {"/etc/passwd", false},
        {"../x", false},
        {"files/../../x", false},
        {std::string("files/a\0b", 9), false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(set_has_file(files, c.name), c.expected) << c.name;
    }
}

TEST_F(SetFilesTest, UnsafeNamesNeverReachTheFilesystem) {
    write_file(m_set / "files/a", "cut at the NUL");
    write_file(m_root / "x", "outside the set");
    auto links = std::make_shared<const LinksMap>(LinksMap{{"files/l.pdf", "/etc/passwd"}});
    const SetFiles kinds[] = {Folder{m_set}, Linked{m_set, links},
                              ZipPart{m_root / "none.zip", {{"../x", {0, 1}}}}};
    const std::string names[] = {"/etc/passwd", "../x", "files/../../x",
                                 std::string("files/a\0b", 9), "files\\a", ""};
    for (const SetFiles& files : kinds) {
        for (const std::string& name : names) {
            EXPECT_FALSE(resolve_set_file_path(files, name).has_value()) << name;
            EXPECT_FALSE(set_has_file(files, name)) << name;
            auto opened = open_set_file(files, name);
            ASSERT_FALSE(opened) << name;
            EXPECT_EQ(opened.error().kind, SetFileError::Kind::not_found) << name;
            EXPECT_EQ(opened.error().message, name);
            EXPECT_FALSE(sha512_of_set_file(files, name)) << name;
        }
    }
}

TEST_F(SetFilesTest, LinkedNamesWinOverFolderFilesAndRelativeValuesStayInTheSet) {
    write_file(m_set / "files/a.pdf", "folder");
    write_file(m_root / "elsewhere/a.pdf", "linked");
    write_file(m_set / "files/gone.pdf", "folder");
    write_file(m_set / "real/b.pdf", "relative");
    write_file(m_set / "files/c.pdf", "not in the map");
    auto links = std::make_shared<const LinksMap>(LinksMap{
        {"files/a.pdf", (m_root / "elsewhere/a.pdf").string()},
        {"files/gone.pdf", (m_root / "elsewhere/gone.pdf").string()},
        {"files/b.pdf", "real/b.pdf"},
        {"files/nul.pdf", std::string("real/b.pdf\0x", 12)},
    });
    const SetFiles files = Linked{m_set, links};

    EXPECT_EQ(resolve_set_file_path(files, "files/a.pdf"), m_root / "elsewhere/a.pdf");
    EXPECT_EQ(resolve_set_file_path(files, "files/b.pdf"), m_set / "real/b.pdf");
    EXPECT_EQ(resolve_set_file_path(files, "files/c.pdf"), m_set / "files/c.pdf");
    EXPECT_FALSE(resolve_set_file_path(files, "files/nul.pdf").has_value());

    EXPECT_TRUE(set_has_file(files, "files/a.pdf"));
    EXPECT_FALSE(set_has_file(files, "files/gone.pdf"));  // the map wins, its file is missing
    EXPECT_TRUE(set_has_file(files, "files/b.pdf"));
    EXPECT_TRUE(set_has_file(files, "files/c.pdf"));
    EXPECT_FALSE(set_has_file(files, "files/nul.pdf"));

    struct Case {
        const char* name;
        const char* bytes;
    };
    for (const Case& c : {Case{"files/a.pdf", "linked"}, Case{"files/b.pdf", "relative"},
                          Case{"files/c.pdf", "not in the map"}}) {
        auto opened = open_set_file(files, c.name);
        ASSERT_TRUE(opened) << c.name;
        EXPECT_EQ(opened->size, std::string_view(c.bytes).size()) << c.name;
        EXPECT_EQ(read_all(*opened->reader).bytes, c.bytes) << c.name;
    }
    auto gone = open_set_file(files, "files/gone.pdf");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, SetFileError::Kind::io);
    EXPECT_EQ(gone.error().message, "No such file or directory");
}

TEST_F(SetFilesTest, FolderFilesOpenWithTheirSizeAndReadInPieces) {
    const std::string bytes = test::pseudo_random_bytes(kMiB + 77, 1);
    write_file(m_set / "files/big.bin", bytes);
    const SetFiles files = Folder{m_set};

    auto opened = open_set_file(files, "files/big.bin");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size, bytes.size());
    const ReadAll read = read_all(*opened->reader, 4096);
    EXPECT_FALSE(read.error);
    EXPECT_EQ(read.bytes, bytes);

    auto missing = open_set_file(files, "files/none.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, SetFileError::Kind::io);
    EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST_F(SetFilesTest, DigestsOfFilesOnDisk) {
    write_file(m_set / "empty", "");
    write_file(m_set / "files/abc.bin", "abc");
    fs::create_directories(m_set / "files/dir");

    auto empty = sha512_of_file(m_set / "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, kEmptySha512);
    EXPECT_EQ(sha512_of_file(m_set / "files/abc.bin").value_or(""), util::sha512_hex("abc"));

    // A folder opens, then its first read fails: it must not digest as an empty file.
    for (auto result : {sha512_of_file(m_set / "files/dir"),
                        sha512_of_set_file(Folder{m_set}, "files/dir")}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, SetFileError::Kind::io);
        EXPECT_EQ(result.error().message, "Is a directory");
    }
    auto missing = sha512_of_file(m_set / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");

    EXPECT_EQ(sha512_of_set_file(Folder{m_set}, "files/abc.bin").value_or(""),
              util::sha512_hex("abc"));
}

// A FIFO would block the open and a device would never end: both fail at once instead.
TEST_F(SetFilesTest, FifosAndDevicesFailInsteadOfHanging) {
    fs::create_directories(m_set / "files");
    ASSERT_EQ(::mkfifo((m_set / "files/fifo.pdf").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", m_set / "files/zero.pdf");
    ASSERT_EQ(::mkfifo((m_root / "fifo.zip").c_str(), 0600), 0);
    const SetFiles folder = Folder{m_set};
    const SetFiles part = ZipPart{m_root / "fifo.zip", {{"files/a.pdf", {0, 3}}}};
    struct Case {
        const SetFiles& files;
        const char* name;
    };
    for (const Case& c : {Case{folder, "files/fifo.pdf"}, Case{folder, "files/zero.pdf"},
                          Case{part, "files/a.pdf"}}) {
        auto opened = open_set_file(c.files, c.name);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().kind, SetFileError::Kind::io) << c.name;
        EXPECT_EQ(opened.error().message, "Not a regular file") << c.name;
        EXPECT_FALSE(sha512_of_set_file(c.files, c.name)) << c.name;
    }
    EXPECT_FALSE(set_has_file(folder, "files/fifo.pdf"));
    EXPECT_FALSE(set_has_file(folder, "files/zero.pdf"));
    auto direct = sha512_of_file(m_set / "files/fifo.pdf");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, "Not a regular file");
}

TEST_F(SetFilesTest, ZipPartEntriesDigestLikeTheSameBytesOnDisk) {
    const std::string stored = test::pseudo_random_bytes(3 * kMiB, 2);
    const std::string deflated = std::string(kMiB, 'a') + test::pseudo_random_bytes(2 * kMiB + 5, 3);
    write_file(m_root / "stored.bin", stored);
    write_file(m_root / "deflated.bin", deflated);
    ASSERT_EQ(ZipBuilder()
                  .stored("import.json", "{}")
                  .directory("files/")
                  .stored("files/stored.bin", stored)
                  .deflated("files/deflated.bin", deflated)
                  .stored("files/empty.bin", "")
                  .write(m_root / "part.zip"),
              "");
    const SetFiles files = test::index_zip_part(m_root / "part.zip");

    EXPECT_TRUE(set_has_file(files, "files/stored.bin"));
    EXPECT_FALSE(set_has_file(files, "files/Stored.bin"));
    EXPECT_FALSE(set_has_file(files, "files/stored.bin/"));
    EXPECT_FALSE(resolve_set_file_path(files, "files/stored.bin").has_value());

    struct Case {
        const char* name;
        const std::string& bytes;
        const fs::path on_disk;
    };
    const Case cases[] = {{"files/stored.bin", stored, m_root / "stored.bin"},
                          {"files/deflated.bin", deflated, m_root / "deflated.bin"}};
    for (const Case& c : cases) {
        const auto on_disk = sha512_of_file(c.on_disk);
        ASSERT_TRUE(on_disk);
        EXPECT_EQ(sha512_of_set_file(files, c.name).value_or("failed"), *on_disk) << c.name;

        // Reads smaller than a piece, and reads that cross pieces, give the same bytes.
        for (std::size_t chunk : {std::size_t{1000}, 3 * kMiB}) {
            auto opened = open_set_file(files, c.name);
            ASSERT_TRUE(opened) << c.name;
            EXPECT_EQ(opened->size, c.bytes.size()) << c.name;
            const ReadAll read = read_all(*opened->reader, chunk);
            EXPECT_FALSE(read.error) << c.name << ": " << read.error->message;
            EXPECT_TRUE(read.bytes == c.bytes) << c.name << " with reads of " << chunk;
        }
    }

    auto empty = open_set_file(files, "files/empty.bin");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size, 0u);
    const ReadAll read = read_all(*empty->reader);
    EXPECT_FALSE(read.error);
    EXPECT_EQ(read.bytes, "");
    EXPECT_EQ(sha512_of_set_file(files, "files/empty.bin").value_or(""), kEmptySha512);
}

TEST_F(SetFilesTest, ZipPartErrorsOfOpening) {
    ASSERT_EQ(ZipBuilder().stored("files/a.pdf", "abc").write(m_root / "part.zip"), "");
    const ZipPart part = test::index_zip_part(m_root / "part.zip");

    auto missing = open_set_file(part, "files/b.pdf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, SetFileError::Kind::not_found);
    EXPECT_EQ(missing.error().message, "files/b.pdf");

    // The archive is opened and its directory read by open_set_file itself.
    write_file(m_root / "not-a.zip", "this is not a zip file, only some text in it");
    struct Case {
        fs::path archive;
        const char* message;
    };
    for (const Case& c : {Case{m_root / "gone.zip", "No such file or directory"},
                          Case{m_root / "not-a.zip", "Not a zip archive"}}) {
        const ZipPart moved{c.archive, part.entries};
        auto opened = open_set_file(moved, "files/a.pdf");
        ASSERT_FALSE(opened) << c.archive;
        EXPECT_EQ(opened.error().kind, SetFileError::Kind::io);
        EXPECT_EQ(opened.error().message, c.message);
        EXPECT_FALSE(sha512_of_set_file(moved, "files/a.pdf"));
    }
    EXPECT_EQ(live_zip_entry_workers(), 0);
}

TEST_F(SetFilesTest, ZipEntryThatCannotBeOpenedFailsOnTheFirstRead) {
    ZipBuilder builder;
    builder.stored("files/a.pdf", "abc");
    builder.encrypted("files/secret.pdf", "hidden", "pw");
    ASSERT_EQ(builder.write(m_root / "part.zip"), "");
    ZipPart part = test::index_zip_part(m_root / "part.zip");
    part.entries["files/beyond.pdf"] = ZipEntryInfo{99, 3};  // a position the archive lacks

    struct Case {
        const char* name;
        const char* message;
    };
    for (const Case& c : {Case{"files/secret.pdf", "No password provided"},
                          Case{"files/beyond.pdf", "Invalid argument"}}) {
        auto opened = open_set_file(part, c.name);
        ASSERT_TRUE(opened) << c.name;
        const ReadAll read = read_all(*opened->reader);
        EXPECT_EQ(read.bytes, "") << c.name;
        ASSERT_TRUE(read.error) << c.name;
        EXPECT_EQ(read.error->kind, SetFileError::Kind::io);
        EXPECT_EQ(read.error->message, c.message);
    }
}

// The recorded size is what the upload announces: an entry must give exactly that many bytes.
TEST_F(SetFilesTest, ZipEntryGivesExactlyItsRecordedSizeOrFails) {
    const std::string bytes = test::pseudo_random_bytes(2 * kMiB + 5, 4);
    struct Case {
        test::ZipMethod method;
        std::uint32_t recorded;
        bool longer;  // the real entry is longer than recorded
    };
    const std::uint32_t real = static_cast<std::uint32_t>(bytes.size());
    const Case cases[] = {
        {test::ZipMethod::stored, real - 1000, true},
        {test::ZipMethod::deflated, real - 1000, true},
        {test::ZipMethod::stored, 2 * kMiB, true},  // ends on a piece boundary
        {test::ZipMethod::deflated, 0, true},
        {test::ZipMethod::stored, real + 1000, false},
        {test::ZipMethod::deflated, real + 1, false},
        {test::ZipMethod::deflated, 4 * kMiB, false},
    };
    test::ZipEntryToWrite entry;
    entry.name = "files/x.bin";
    entry.data = bytes;
    int number = 0;
    for (const Case& c : cases) {
        const std::string what = "case " + std::to_string(number++);
        entry.method = c.method;
        const fs::path good = m_root / ("good-" + what + ".zip");
        const fs::path bad = m_root / ("bad-" + what + ".zip");
        ASSERT_EQ(ZipBuilder().add(entry).write(good), "");
        ASSERT_EQ(test::patch_zip_copy(good, bad, "files/x.bin", {c.recorded, std::nullopt, std::nullopt, std::nullopt}), "");
        const ZipPart part = test::index_zip_part(bad);
        ASSERT_EQ(part.entries.at("files/x.bin").size, c.recorded) << what;

        for (std::size_t chunk : {std::size_t{4096}, kMiB}) {
            auto opened = open_set_file(part, "files/x.bin");
            ASSERT_TRUE(opened) << what;
            EXPECT_EQ(opened->size, c.recorded) << what;
            const ReadAll read = read_all(*opened->reader, chunk);
            ASSERT_TRUE(read.error) << what;
            EXPECT_EQ(read.error->kind, SetFileError::Kind::io) << what;
            EXPECT_EQ(read.error->message,
                      c.longer ? "'files/x.bin' is longer than its size recorded in the zip file"
                               : "'files/x.bin' is shorter than its size recorded in the zip file")
                << what;
            const std::size_t expected = c.longer ? c.recorded : bytes.size();
            EXPECT_EQ(read.bytes.size(), expected) << what;
            EXPECT_TRUE(read.bytes == bytes.substr(0, expected)) << what;
        }
        auto digest = sha512_of_set_file(part, "files/x.bin");
        EXPECT_FALSE(digest) << what;
    }
}

TEST_F(SetFilesTest, ZipEntryWithADamagedCrcFails) {
    const std::string bytes = test::pseudo_random_bytes(kMiB + 3, 5);
    for (test::ZipMethod method : {test::ZipMethod::stored, test::ZipMethod::deflated}) {
        test::ZipEntryToWrite entry;
        entry.name = "files/x.bin";
        entry.data = bytes;
        entry.method = method;
        ASSERT_EQ(ZipBuilder().add(entry).write(m_root / "good.zip"), "");
        ASSERT_EQ(test::patch_zip_copy(m_root / "good.zip", m_root / "bad.zip", "files/x.bin",
                                       {std::nullopt, 0xdeadbeefU, std::nullopt, std::nullopt}),
                  "");
        const ZipPart part = test::index_zip_part(m_root / "bad.zip");
        auto opened = open_set_file(part, "files/x.bin");
        ASSERT_TRUE(opened);
        const ReadAll read = read_all(*opened->reader);
        ASSERT_TRUE(read.error);
        EXPECT_EQ(read.error->kind, SetFileError::Kind::io);
        EXPECT_EQ(read.error->message, "CRC error");
        EXPECT_LE(read.bytes.size(), bytes.size());
        // The worker is gone: a further read gives the same error instead of waiting.
        std::vector<std::byte> again(10);
        auto next = opened->reader->read(again);
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().message, "CRC error");

        auto digest = sha512_of_set_file(part, "files/x.bin");
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().message, "CRC error");
    }
}

TEST_F(SetFilesTest, DigestsOfManyNamesMatchOneByOne) {
    const std::string bytes = test::pseudo_random_bytes(kMiB + 17, 6);
    ASSERT_EQ(ZipBuilder()
                  .stored("files/a.bin", bytes)
                  .deflated("files/b.bin", bytes)
                  .deflated("files/long.bin", bytes)
                  .stored("files/crc.bin", bytes)
                  .stored("files/empty.bin", "")
                  .write(m_root / "good.zip"),
              "");
    test::ZipPatch shorter_record;
    shorter_record.uncompressed_size = 1000;
    test::ZipPatch bad_crc;
    bad_crc.crc32 = 0xdeadbeefU;
    ASSERT_EQ(test::patch_zip_copy(m_root / "good.zip", m_root / "half.zip", "files/long.bin", shorter_record), "");
    ASSERT_EQ(test::patch_zip_copy(m_root / "half.zip", m_root / "bad.zip", "files/crc.bin", bad_crc), "");
    write_file(m_set / "files/a.bin", bytes);

    const std::vector<std::string> names = {"files/a.bin",   "files/long.bin", "files/b.bin", "files/crc.bin",
                                            "files/none.bin", "../files/a.bin", "files/a.bin", "files/empty.bin"};
    auto same = [&](const SetFiles& files) {
        const auto together = sha512_of_set_files(files, names);
        ASSERT_EQ(together.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto alone = sha512_of_set_file(files, names[i]);
            EXPECT_EQ(together[i].has_value(), alone.has_value()) << names[i];
            if (alone && together[i]) {
                EXPECT_EQ(*together[i], *alone) << names[i];
            }
            if (!alone && !together[i]) {
                EXPECT_EQ(together[i].error().kind, alone.error().kind) << names[i];
                EXPECT_EQ(together[i].error().message, alone.error().message) << names[i];
            }
        }
    };
    const ZipPart part = test::index_zip_part(m_root / "bad.zip");
    same(part);
    EXPECT_EQ(sha512_of_set_files(part, names)[0].value_or(""), util::sha512_hex(bytes));
    EXPECT_FALSE(sha512_of_set_files(part, {"files/crc.bin"})[0]);
    same(Folder{m_set});
    same(ZipPart{m_root / "absent.zip", part.entries});
}

TEST_F(SetFilesTest, DestroyingAReaderStopsItsWorker) {
    const std::string bytes = test::pseudo_random_bytes(4 * kMiB, 6);
    ASSERT_EQ(ZipBuilder()
                  .stored("files/stored.bin", bytes)
                  .deflated("files/deflated.bin", bytes)
                  .write(m_root / "part.zip"),
              "");
    const ZipPart part = test::index_zip_part(m_root / "part.zip");
    ASSERT_EQ(live_zip_entry_workers(), 0);

    for (const char* name : {"files/stored.bin", "files/deflated.bin"}) {
        // Before any read.
        {
            auto opened = open_set_file(part, name);
            ASSERT_TRUE(opened);
            EXPECT_EQ(live_zip_entry_workers(), 1);
        }
        EXPECT_EQ(live_zip_entry_workers(), 0) << name;
        // After one read, with the worker waiting to hand on its next piece.
        {
            auto opened = open_set_file(part, name);
            ASSERT_TRUE(opened);
            std::vector<std::byte> buffer(100);
            ASSERT_EQ(opened->reader->read(buffer).value_or(0), 100u);
        }
        EXPECT_EQ(live_zip_entry_workers(), 0) << name;
        // After the end.
        {
            auto opened = open_set_file(part, name);
            ASSERT_TRUE(opened);
            EXPECT_EQ(read_all(*opened->reader).bytes.size(), bytes.size());
            std::vector<std::byte> again(10);
            EXPECT_EQ(opened->reader->read(again).value_or(1), 0u);  // still the end
        }
        EXPECT_EQ(live_zip_entry_workers(), 0) << name;
    }

    // Several readers at once, destroyed in another order than opened.
    {
        std::vector<std::unique_ptr<SetFileReader>> readers;
        for (int i = 0; i < 6; ++i) {
            auto opened = open_set_file(part, i % 2 ? "files/stored.bin" : "files/deflated.bin");
            ASSERT_TRUE(opened);
            std::vector<std::byte> buffer(static_cast<std::size_t>(i) * 300000 + 1);
            ASSERT_TRUE(opened->reader->read(buffer));
            readers.push_back(std::move(opened->reader));
        }
        EXPECT_EQ(live_zip_entry_workers(), 6);
        readers.erase(readers.begin() + 2);
        readers.erase(readers.begin());
        EXPECT_EQ(live_zip_entry_workers(), 4);
    }
    EXPECT_EQ(live_zip_entry_workers(), 0);
}

}  // namespace
}  // namespace vd::format
