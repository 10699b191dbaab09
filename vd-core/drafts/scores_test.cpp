#include "vd-core/drafts/scores.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace vd::drafts {
namespace {

using Words = std::vector<std::string>;

TEST(Scores, NameWords) {
    const std::pair<std::string, Words> cases[] = {
        {"The Final Version of Fractions, copy (2).pdf", {"fractions", "2"}},
        {"A v B", {"b"}},
        {"Math math MATH", {"math"}},
        {"Caf\xC3\xA9 \xC3\x9cnits", {"caf\xC3\xA9", "\xC3\xBCnits"}},
        {"3rd-grade_math", {"3rd", "grade", "math"}},
        {"x\xE2\x85\xA7y \xC2\xB2", {"x\xE2\x85\xB7y", "\xC2\xB2"}},  // U+2167 lower-cases, U+00B2 counts
        {"bad\xFFname", {"bad", "name"}},
        {"", {}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(name_words(text), words) << text;
}

TEST(Scores, FileNameScores) {
    const std::filesystem::path root = "/r";
    const std::string title = "Fractions Task Cards";
    struct Case {
        std::string slug;
        std::string file;
        double score;
    };
    const Case cases[] = {
        {"fractions-task-cards", "/r/x/Fractions Task Cards!.pdf", 1.0},
        {"", "/r/Fractions Task Cards.pdf", 1.0},
        {"", "/r/Fractions/Task Cards FINAL.pdf", 1.0},
        {"", "/r/Fractions Cards Set 2.pdf", 2.0 / 3.0 - 0.02 * 2},
        {"", "/r/Decimals Worksheet Bundle Pack One Two Three Four Five Six Seven.pdf", -0.2},
        // Only the parent counts, never the folders above it.
        {"", "/r/Fractions/x/Task Cards.pdf", 2.0 / 3.0 - 0.02},
        {"other", "/r/Fractions Task Cards.pdf", 1.0},
        {"", "/r/..", 0.0},  // no final name
    };
    for (const Case& c : cases) {
        EXPECT_EQ(score_file_name(title, c.slug, root, c.file), c.score) << c.file;
    }
    // The root's own name never counts, nor does a file's folder that is the root.
    EXPECT_EQ(score_file_name("Fractions Task Cards", "", "/r/Fractions", "/r/Fractions/Task Cards.pdf"),
              2.0 / 3.0);
    EXPECT_EQ(score_file_name("Fractions Task Cards", "", "/r/Fractions/", "/r/Fractions/Task Cards.pdf"),
              2.0 / 3.0);
    EXPECT_EQ(score_file_name("The PDF", "", root, "/r/The PDF.pdf"), 0.0);
    EXPECT_EQ(score_file_name("The PDF", "the-pdf", root, "/r/The PDF.pdf"), 1.0);
}

TEST(Scores, ListingFileScores) {
    test::TempFolder folder;
    folder.write("fractions.pdf", std::string(1000, 'x'));
    const std::filesystem::path file = folder.path() / "fractions.pdf";
    const std::filesystem::path missing = folder.path() / "gone.pdf";
    const std::string title = "Unrelated Words";
    const auto score = [&](const ListingFile& listing, const std::filesystem::path& path) {
        return score_listing_file(title, std::span(&listing, 1), folder.path(), path);
    };
    EXPECT_EQ(score({"Fractions.PDF", 1000}, file), 1.2);
    EXPECT_EQ(score({"Fractions.PDF", 999}, file), 1.05);
    EXPECT_EQ(score({"Fractions.PDF", 0}, file), 1.2);
    EXPECT_GE(score({"other.zip", 1000}, file), 0.9);
    // best starts at 0.0, above a negative title score.
    EXPECT_EQ(score({"other.zip", 0}, file), 0.0);
    EXPECT_EQ(score({"gone.pdf", 999}, missing), 1.05);
    EXPECT_EQ(score({"gone.pdf", 0}, missing), 1.2);

    // Never below the title's own score.
    const std::vector<ListingFile> listings = {{"no.zip", 3}, {"also.zip", 0}};
    EXPECT_EQ(score_listing_file("Gone", listings, folder.path(), missing), 1.0);
    EXPECT_EQ(score_listing_file("Gone", {}, folder.path(), missing), 1.0);
}

TEST(Scores, ListSteps) {
    EXPECT_EQ(take_window({"a", "b", "c"}, 1, 5), (Words{"b", "c"}));
    EXPECT_EQ(take_window({"a", "b", "c"}, 1, 1), (Words{"b"}));
    EXPECT_TRUE(take_window({"a", "b", "c"}, 5, 5).empty());
    EXPECT_TRUE(take_window({"a", "b", "c"}, 3, 5).empty());

    const auto pairs = pair_products_with_candidates(
        {std::nullopt, 4, 2},
        {{}, {Candidate{4, 0.9}}, {Candidate{2, 0.7}, Candidate{1, 0.3}}, {Candidate{9, 1.0}}});
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0], (ProductCandidates{std::nullopt, {}}));
    EXPECT_EQ(pairs[1], (ProductCandidates{4, {Candidate{4, 0.9}}}));
    EXPECT_EQ(pairs[2], (ProductCandidates{2, {Candidate{2, 0.7}, Candidate{1, 0.3}}}));

    std::unordered_set<std::size_t> taken;
    insert_index(taken, 3);
    insert_index(taken, 3);
    EXPECT_EQ(taken, (std::unordered_set<std::size_t>{3}));
}

}  // namespace
}  // namespace vd::drafts
