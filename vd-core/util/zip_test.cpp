#include "vd-core/util/zip.hpp"

#include "tests/support/temp_folder.hpp"
#include "tests/support/zip_builder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace vd::util {
namespace {

namespace fs = std::filesystem;

class ZipTest : public ::testing::Test {
protected:
    test::TempFolder m_folder{"vd-zip"};
    const fs::path m_dir = m_folder.path();
};

TEST_F(ZipTest, StatGivesNameSizeEncryptionAndUnixMode) {
    test::ZipBuilder builder;
    builder.stored("import.json", "{}").deflated("files/a.txt", std::string(5000, 'x'));
    builder.directory("images/");
    test::ZipEntryToWrite link;
    link.name = "files/link";
    link.data = "a.txt";
    link.unix_mode = S_IFLNK | 0777;
    builder.add(link);
    test::ZipEntryToWrite dos;
    dos.name = "files/dos.txt";
    dos.data = "d";
    dos.unix_mode = 0;  // no attributes: no mode
    builder.add(dos);
    builder.encrypted("files/secret.txt", "s", "pw");
    ASSERT_EQ(builder.write(m_dir / "a.zip"), "");

    auto archive = ZipArchive::open(m_dir / "a.zip");
    ASSERT_TRUE(archive) << archive.error().message;
    ASSERT_EQ(archive->entry_count(), 6u);

    struct Expected {
        const char* name;
        std::uint64_t size;
        bool encrypted;
    };
    const Expected expected[] = {{"import.json", 2, false},   {"files/a.txt", 5000, false},
                                 {"images/", 0, false},       {"files/link", 5, false},
                                 {"files/dos.txt", 1, false}, {"files/secret.txt", 1, true}};
    for (std::uint64_t i = 0; i < 6; ++i) {
        auto stat = archive->stat(i);
        ASSERT_TRUE(stat);
        EXPECT_EQ(stat->name, expected[i].name);
        EXPECT_EQ(stat->size, expected[i].size) << expected[i].name;
        EXPECT_EQ(stat->encrypted, expected[i].encrypted) << expected[i].name;
    }
    const auto link_stat = archive->stat(3);
    ASSERT_TRUE(link_stat->unix_mode);
    EXPECT_TRUE(S_ISLNK(*link_stat->unix_mode));
    EXPECT_FALSE(archive->stat(4)->unix_mode.has_value());
    EXPECT_FALSE(archive->stat(6));

    // Reading to the end gives the bytes; an encrypted entry cannot be opened.
    auto entry = archive->open_entry(1);
    ASSERT_TRUE(entry);
    std::vector<std::byte> buffer(10000);
    EXPECT_EQ(entry->read(buffer).value_or(0), 5000u);
    EXPECT_EQ(entry->read(buffer).value_or(1), 0u);
    auto locked = archive->open_entry(5);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind, ZipError::Kind::entry);
    EXPECT_EQ(locked.error().message, "No password provided");
}

TEST_F(ZipTest, ProbeReadsLocalHeadersAndOpensEncryptedEntriesRaw) {
    test::ZipBuilder builder;
    builder.stored("import.json", "{}").encrypted("files/secret.txt", "s", "pw");
    ASSERT_EQ(builder.write(m_dir / "a.zip"), "");
    test::ZipPatch far_away;
    far_away.local_header_offset = 0x7fffffff;
    ASSERT_EQ(test::patch_zip_copy(m_dir / "a.zip", m_dir / "far.zip", "import.json", far_away), "");

    auto archive = ZipArchive::open(m_dir / "a.zip");
    ASSERT_TRUE(archive);
    EXPECT_TRUE(archive->probe_entry(0));
    EXPECT_TRUE(archive->probe_entry(1)) << archive->probe_entry(1).error().message;
    EXPECT_FALSE(archive->probe_entry(2));

    auto far = ZipArchive::open(m_dir / "far.zip");
    ASSERT_TRUE(far);
    const auto probed = far->probe_entry(0);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().kind, ZipError::Kind::entry);
    EXPECT_TRUE(far->probe_entry(1));
}

TEST_F(ZipTest, OpenTellsASystemErrorFromABadArchive) {
    {
        std::ofstream(m_dir / "text.zip") << "not a zip archive, only text";
        std::ofstream(m_dir / "empty.zip");
    }
    ASSERT_EQ(::mkfifo((m_dir / "fifo.zip").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        ZipError::Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {m_dir / "none.zip", ZipError::Kind::open, "No such file or directory"},
        {m_dir / "text.zip", ZipError::Kind::archive, "Not a zip archive"},
        {m_dir / "empty.zip", ZipError::Kind::archive, "Not a zip archive"},
        {m_dir / "fifo.zip", ZipError::Kind::open, "Not a regular file"},  // must not block
    };
    for (const Case& c : cases) {
        auto archive = ZipArchive::open(c.path);
        ASSERT_FALSE(archive) << c.path;
        EXPECT_EQ(archive.error().kind, c.kind) << c.path;
        EXPECT_EQ(archive.error().message, c.message) << c.path;
    }
}

}  // namespace
}  // namespace vd::util
