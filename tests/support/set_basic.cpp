#include "tests/support/set_basic.hpp"

#include "tests/support/zip_builder.hpp"
#include "vd-core/util/digest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <utility>

namespace vd::test {

namespace fs = std::filesystem;

void copy_set_basic(const TempFolder& folder) {
    fs::copy(fs::path(VD_FIXTURES_DIR) / "upload" / "set-basic", folder.path(), fs::copy_options::recursive);
    folder.write("files/big.bin", pseudo_random_bytes(1 << 20, 3));
}

std::string resource_id_of(const FakeMarketplace& fake, const std::string& source_id) {
    for (const Json& item : fake.resources()) {
        if (item["source_id"] == source_id) return item["resource_id"];
    }
    return "";
}

void expect_set_basic_once(const FakeMarketplace& fake, const fs::path& dir) {
    EXPECT_EQ(fake.stores().size(), 2U);
    std::multiset<std::string> items;
    for (const Json& item : fake.resources()) items.insert(item["source_id"].get<std::string>());
    EXPECT_EQ(items, (std::multiset<std::string>{"b-1", "ws-1", "ws-2", "ws-3", "ws-4"}));
    EXPECT_EQ(fake.reviews_of(resource_id_of(fake, "ws-1")).size(), 1U);
    EXPECT_EQ(fake.reviews_of(resource_id_of(fake, "ws-2")).size(), 2U);
    EXPECT_EQ(fake.reviews_of(resource_id_of(fake, "b-1")).size(), 1U);
    EXPECT_EQ(fake.questions_of(resource_id_of(fake, "ws-1")).size(), 2U);
    EXPECT_EQ(fake.questions_of(resource_id_of(fake, "b-1")).size(), 2U);
    std::set<std::pair<std::string, std::string>> files;
    for (const auto& file : fake.stored_files()) {
        EXPECT_TRUE(files.insert({file.resource_id, file.path}).second) << file.path << " twice";
        std::ifstream in(dir / file.path, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(file.sha512, util::sha512_hex(bytes)) << file.path;
    }
    EXPECT_EQ(files.size(), 8U);
}

}  // namespace vd::test
