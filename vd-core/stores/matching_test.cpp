#include "vd-core/stores/matching.hpp"

#include "tests/support/folder_tree.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

namespace vd::stores {
namespace {

using drafts::Candidate;
using drafts::FileChoice;

// Files "f0.pdf" .. "f{n-1}.pdf" and a stub score from a table of (product, file number).
struct Scored {
    test::TempFolder folder;
    std::map<std::pair<std::size_t, int>, double> scores;

    explicit Scored(int files) {
        std::vector<test::TreeEntry> entries;
        for (int i = 0; i < files; ++i) entries.push_back({"f" + std::to_string(i) + ".pdf", "x", {}, {}});
        test::make_tree(folder.path(), entries);
    }

    SoldFileMatch run(std::size_t products) const {
        return match_sold_files(folder.path(), products, [this](std::size_t p, const std::filesystem::path& file) {
            const int number = std::stoi(file.stem().string().substr(1));
            const auto hit = scores.find({p, number});
            return hit == scores.end() ? 0.0 : hit->second;
        });
    }
};

std::vector<std::optional<std::size_t>> sold(const SoldFileMatch& match) {
    std::vector<std::optional<std::size_t>> out;
    for (const auto& product : match.products) out.push_back(product.sold_file);
    return out;
}

TEST(Matching, HigherScoreWinsInEitherOrder) {
    for (const bool swapped : {false, true}) {
        Scored s(3);
        const std::size_t strong = swapped ? 1 : 0;
        const std::size_t weak = swapped ? 0 : 1;
        s.scores = {{{strong, 0}, 0.9}, {{weak, 0}, 0.7}, {{weak, 1}, 0.6}, {{weak, 2}, 0.3}};
        const SoldFileMatch match = s.run(2);
        ASSERT_EQ(match.files.size(), 3u);
        EXPECT_EQ(match.products[strong].sold_file, 0u) << swapped;
        EXPECT_EQ(match.products[weak].sold_file, 1u) << swapped;
        EXPECT_EQ(match.products[weak].candidates,
                  (std::vector<Candidate>{{0, 0.7}, {1, 0.6}, {2, 0.3}}));
    }
    Scored only(1);
    only.scores = {{{0, 0}, 0.7}, {{1, 0}, 0.9}};
    EXPECT_EQ(sold(only.run(2)), (std::vector<std::optional<std::size_t>>{std::nullopt, 0u}));
}

TEST(Matching, EqualScoresGoByProductThenFile) {
    Scored s(2);
    // Products 0 and 1 tie on file 1; product 0 also ties with itself on files 0 and 1.
    s.scores = {{{0, 0}, 0.8}, {{0, 1}, 0.8}, {{1, 1}, 0.8}};
    EXPECT_EQ(sold(s.run(2)), (std::vector<std::optional<std::size_t>>{0u, 1u}));

    Scored t(1);
    t.scores = {{{0, 0}, 0.8}, {{1, 0}, 0.8}};
    EXPECT_EQ(sold(t.run(2)), (std::vector<std::optional<std::size_t>>{0u, std::nullopt}));
}

TEST(Matching, KeepsSixBestAndDropsTheRestBeforeAssigning) {
    Scored s(9);
    for (int f = 0; f < 9; ++f) s.scores[{0, f}] = f < 3 ? 0.6 : 0.9 - 0.01 * (f / 2);
    const SoldFileMatch nine = s.run(1);
    EXPECT_EQ(nine.products[0].candidates, (std::vector<Candidate>{{3, 0.89}, {4, 0.88}, {5, 0.88},
                                                                   {6, 0.87}, {7, 0.87}, {8, 0.86}}));

    // Product 1 has eight candidates; its six best go to products that score higher on them.
    Scored t(8);
    for (int f = 0; f < 8; ++f) t.scores[{1, f}] = f < 6 ? 0.8 : 0.7;
    for (int f = 0; f < 6; ++f) t.scores[{2 + static_cast<std::size_t>(f), f}] = 0.95;
    const SoldFileMatch match = t.run(8);
    EXPECT_FALSE(match.products[1].sold_file);
    EXPECT_EQ(match.products[1].candidates.size(), 6u);
    for (std::size_t p = 2; p < 8; ++p) EXPECT_EQ(match.products[p].sold_file, p - 2);
}

TEST(Matching, ThresholdsCountExactlyAndNaNNever) {
    Scored s(4);
    s.scores = {{{0, 0}, 0.25}, {{0, 1}, std::nan("")}, {{0, 2}, 0.2499}, {{1, 3}, 0.5}, {{2, 0}, 0.4999}};
    const SoldFileMatch match = s.run(3);
    EXPECT_EQ(match.products[0].candidates, (std::vector<Candidate>{{0, 0.25}}));
    EXPECT_FALSE(match.products[0].sold_file);
    EXPECT_EQ(match.products[1].sold_file, 3u);
    EXPECT_FALSE(match.products[2].sold_file);
    EXPECT_EQ(match.products[2].candidates.size(), 1u);
}

TEST(Matching, EmptyFolderGivesNothing) {
    test::TempFolder empty;
    const SoldFileMatch match = match_sold_files(empty.path(), 2, [](std::size_t, const auto&) { return 1.0; });
    EXPECT_TRUE(match.files.empty());
    ASSERT_EQ(match.products.size(), 2u);
    EXPECT_FALSE(match.products[1].sold_file);
    EXPECT_TRUE(match.products[1].candidates.empty());
}

TEST(Matching, DraftFieldsTakeSizeAndTime) {
    test::TempFolder folder;
    test::make_tree(folder.path(), {{"a/new.pdf", "12345", {}, 1'700'000'000},
                                    {"old.pdf", "1", {}, -86'400},
                                    {"gone.pdf", "123", {}, {}},
                                    {"link.pdf", "", std::string("a/new.pdf"), {}}});
    const SoldFileMatch match =
        match_sold_files(folder.path(), 1, [](std::size_t, const std::filesystem::path& file) {
            return file.filename() == "new.pdf" ? 0.9 : 0.3;
        });
    std::filesystem::remove(folder.path() / "gone.pdf");
    drafts::ProductDraft product;
    product.sold_choices = {{"stale", 1, 1}};
    FileChoices choices(folder.path(), match);
    fill_sold_fields(product, folder.path(), match, 0, choices);
    EXPECT_EQ(product.sold_file, "a/new.pdf");
    EXPECT_EQ(product.sold_choices, (std::vector<FileChoice>{{"a/new.pdf", 5, 1'700'000'000},
                                                             {"gone.pdf", 0, 0},
                                                             {"link.pdf", 5, 1'700'000'000},
                                                             {"old.pdf", 1, 0}}));
}

}  // namespace
}  // namespace vd::stores
