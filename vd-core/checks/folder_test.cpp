#include "vd-core/checks/folder.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace vd::checks {
namespace {

namespace fs = std::filesystem;

using Pairs = std::vector<std::pair<std::uint32_t, std::string>>;

FolderKind parts(std::string export_name, Pairs pairs, std::vector<NumberRun> missing = {}) {
    return FolderKind{FolderKind::Parts{std::move(export_name), std::move(pairs), std::move(missing)}};
}

const FolderKind kSet{FolderKind::Set{}};
const FolderKind kPlain{FolderKind::Plain{}};

std::string describe(const FolderKind& kind) {
    if (std::holds_alternative<FolderKind::Set>(kind.kind)) return "Set";
    if (std::holds_alternative<FolderKind::Plain>(kind.kind)) return "Plain";
    const auto& found = std::get<FolderKind::Parts>(kind.kind);
    std::string text = "Parts " + found.export_name + " [";
    for (const auto& [number, name] : found.parts) text += std::to_string(number) + ":" + name + " ";
    text += "] missing [";
    for (const NumberRun& run : found.missing) text += std::to_string(run.first) + "-" + std::to_string(run.last) + " ";
    return text + "]";
}

struct Case {
    const char* what;
    std::vector<const char*> files;    // written with a few bytes; a name ending "/" is a folder
    std::vector<std::pair<const char*, const char*>> texts;  // name, content
    FolderKind expected;
};

TEST(FindExportParts, ClassifiesByNamesKindsAndAGlance) {
    const std::vector<Case> cases = {
        {"parts with a gap", {"shop-part-01.zip", "shop-part-03/", "notes.txt"}, {},
         parts("shop", {{1, "shop-part-01"}, {3, "shop-part-03"}}, {{2, 2}})},
        {"greedy export name", {"a-part-1-part-02.zip"}, {}, parts("a-part-1", {{2, "a-part-1-part-02"}}, {{1, 1}})},
        {"upper-case extension", {"shop-part-01.ZIP"}, {}, parts("shop", {{1, "shop-part-01"}})},
        {"-Part- is no part", {"Shop-Part-01.zip"}, {}, kPlain},
        {"a folder named x.zip", {"shop-part-01.zip/"}, {}, kPlain},
        {"above 32 bits", {"shop-part-4294967296.zip"}, {}, kPlain},
        {"the highest 32-bit number", {"shop-part-4294967295.zip"}, {},
         parts("shop", {{4294967295u, "shop-part-4294967295"}}, {{1, 4294967294u}})},
        {"part 0 only", {"shop-part-00.zip"}, {}, parts("shop", {{0, "shop-part-00"}})},
        {"one entry per number", {"a-part-01.zip", "b-part-01.zip"}, {}, parts("a", {{1, "a-part-01"}})},
        {"export of the lowest number", {"a-part-02.zip", "b-part-01.zip"}, {},
         parts("b", {{1, "b-part-01"}, {2, "a-part-02"}})},
        {"a hidden part", {"._shop-part-01.zip"}, {}, parts("._shop", {{1, "._shop-part-01"}})},
        {"import.json", {"import.json"}, {}, kSet},
        {"a JSON list", {}, {{"list.json", "[1, 2]"}}, kPlain},
        {"a JSON object with format_version", {}, {{"a.json", "[]"}, {"b.json", R"({"format_version": null})"}}, kSet},
        {"stores.csv alone", {"stores.csv"}, {}, kSet},
        {"resources.csv as a folder", {"resources.csv/"}, {}, kSet},
        {"an empty folder", {}, {}, kPlain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder folder{"vd-classify"};
        for (const std::string name : c.files) {
            if (name.ends_with('/')) {
                fs::create_directories(folder.path() / name);
            } else {
                folder.write(name, "x");
            }
        }
        for (const auto& [name, text] : c.texts) folder.write(name, text);
        const FolderKind found = find_export_parts(folder.path());
        EXPECT_EQ(found, c.expected) << describe(found);
    }
}

TEST(FindExportParts, AHugeJsonCandidateIsASetUnread) {
    test::TempFolder folder{"vd-classify-big"};
    {
        std::ofstream out(folder.path() / "big.json");
        out << "[";  // not a set, were it read
    }
    fs::resize_file(folder.path() / "big.json", 600ull << 20);  // sparse
    EXPECT_EQ(find_export_parts(folder.path()), kSet);
}

TEST(FindExportParts, AFolderThatCannotBeListedIsPlain) {
    EXPECT_EQ(find_export_parts("/nonexistent/vd-folder"), kPlain);
}

TEST(MissingNumberRuns, GapsBecomeRuns) {
    EXPECT_EQ(missing_number_runs({1, 5, 6, 8, 11}), (std::vector<NumberRun>{{2, 4}, {7, 7}, {9, 10}}));
    EXPECT_EQ(missing_number_runs({0, 0}), std::vector<NumberRun>{});
    EXPECT_EQ(missing_number_runs({0, 2, 2, 3}), (std::vector<NumberRun>{{1, 1}}));
    EXPECT_EQ(missing_number_runs({1, 4294967295u}), (std::vector<NumberRun>{{2, 4294967294u}}));
}

TEST(MatchPartName, ReadsThe32BitNumber) {
    const auto matched = match_part_name("x-part-0007");
    ASSERT_TRUE(matched);
    EXPECT_EQ(matched->export_name, "x");
    EXPECT_EQ(matched->number, 7u);
    for (const char* name : {"x-part-", "-part-1", "x-part- 7", "x-part--1", "x-part-1a", "x-part-99999999999"}) {
        EXPECT_FALSE(match_part_name(name)) << name;
    }
}

}  // namespace
}  // namespace vd::checks
