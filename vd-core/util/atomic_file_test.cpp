#include "vd-core/util/atomic_file.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vd::util {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
protected:
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(m_dir),
                                                      fs::directory_iterator()));
    }

    test::TempFolder m_folder{"vd-atomic"};
    const fs::path m_dir = m_folder.path();
};

TEST_F(AtomicFile, CreatesAndReplaces) {
    const fs::path target = m_dir / "state.json";
    ASSERT_TRUE(write_file_atomically(target, "first").has_value());
    EXPECT_EQ(read(target), "first");

    ::chmod(target.c_str(), 0600);
    const std::string big(3 << 20, 'x');
    ASSERT_TRUE(write_file_atomically(target, big).has_value());
    EXPECT_EQ(read(target), big);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);  // the old mode is kept

    ASSERT_TRUE(write_file_atomically(target, "").has_value());
    EXPECT_EQ(read(target), "");
    EXPECT_EQ(entries(), 1u);

    // A name near the file system's limit still gets a temporary file beside it.
    const fs::path long_name = m_dir / std::string(250, 'n');
    ASSERT_TRUE(write_file_atomically(long_name, "long").has_value());
    EXPECT_EQ(read(long_name), "long");
    EXPECT_EQ(entries(), 2u);
}

TEST_F(AtomicFile, FailureLeavesTargetAndNoTemporaryFile) {
    const fs::path target = m_dir / "busy";
    fs::create_directories(target);
    {
        std::ofstream(target / "keep.txt") << "kept";
    }
    const auto result = write_file_atomically(target, "new bytes");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find("could not replace"), std::string::npos);
    EXPECT_NE(result.error().message.find(": "), std::string::npos);
    EXPECT_EQ(result.error().step, AtomicWriteStep::Rename);
    EXPECT_EQ(result.error().reason, "Is a directory");
    EXPECT_EQ(result.error().code, std::error_code(EISDIR, std::system_category()));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read(target / "keep.txt"), "kept");
    EXPECT_EQ(entries(), 1u);  // only the directory itself
}

TEST_F(AtomicFile, PrefixNamesTheTemporaryFileAndModeCanStayPrivate) {
    const fs::path target = m_dir / ".choices.json";
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0644);
    AtomicWriteOptions options;
    options.temp_prefix = ".choices-";
    options.keep_mode = false;
    options.flush = false;
    ASSERT_TRUE(write_file_atomically(target, "new", options).has_value());
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A failed rename names the temporary file it removed.
    const fs::path busy = m_dir / "busy";
    fs::create_directories(busy / "inner");
    options.temp_prefix = ".busy-";
    const auto result = write_file_atomically(busy, "x", options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(fs::path(result.error().temp_path).parent_path(), m_dir);
    EXPECT_EQ(fs::path(result.error().temp_path).filename().string().rfind(".busy-", 0), 0u);
    EXPECT_EQ(fs::path(result.error().temp_path).filename().string().size(), 12u);
    EXPECT_FALSE(fs::exists(result.error().temp_path));
}

TEST_F(AtomicFile, MissingFolderFailsWithTheSystemReason) {
    const auto result = write_file_atomically(m_dir / "absent" / "x.json", "bytes");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find("No such file or directory"), std::string::npos)
        << result.error().message;
    EXPECT_EQ(result.error().step, AtomicWriteStep::Create);
    EXPECT_EQ(result.error().reason, "No such file or directory");
    EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace vd::util
