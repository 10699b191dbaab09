#include "vd-core/drafts/names.hpp"

#include "vd-core/format/tables.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vd::drafts {
namespace {

using Codes = std::vector<std::string>;

TEST(Names, Slugify) {
    const std::pair<std::string, std::string> cases[] = {
        {"Hello, World!", "hello-world"},
        {"  --\xC3\x9C" "ber Caf\xC3\xA9--  ", "ber-caf"},
        {"!!!", ""},
        {"\xC3\x84\xC3\x96\xC3\x9C", ""},
        {"", ""},
        {std::string(150, 'a'), std::string(100, 'a')},
        // The 100th slug character is "-": the cut leaves 99.
        {std::string(99, 'b') + " c", std::string(99, 'b')},
        {"\xE2\x84\xAA" "elvin", "kelvin"},         // the Kelvin sign lower-cases to "k"
        {"\xC4\xB0stanbul", "i-stanbul"},           // "İ" gives "i" and a combining dot
        {"Math_4th  Grade", "math-4th-grade"},
        {"bad\xFFname", "bad-name"},
    };
    for (const auto& [text, slug] : cases) EXPECT_EQ(slugify(text), slug) << text;
}

TEST(Names, SubjectFromName) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  MATHS  ", "Math"},
        {"P.E.", "Physical Education"},
        {"health_&_wellness", "Health & Wellness"},
        {"Social-Emotional Learning", "Social-Emotional Learning"},
        {"social  studies", std::nullopt},
        {"math_4th_grade", std::nullopt},
        {"English Language Learners (ELL/ESL)", "English Language Learners (ELL/ESL)"},
        {"\xC2\xA0" "Science\t", "Science"},
        {"pre-k", "Early Childhood"},
        {"Adult Education", "Adult Education"},
        {"", std::nullopt},
    };
    for (const auto& [text, subject] : cases) EXPECT_EQ(subject_from_name(text), subject) << text;
    EXPECT_EQ(SUBJECT_ALIASES.size(), 69u);
    for (const SubjectAlias& row : SUBJECT_ALIASES) {
        EXPECT_NE(std::find(format::SUBJECT_NAMES.begin(), format::SUBJECT_NAMES.end(), row.subject),
                  format::SUBJECT_NAMES.end())
            << row.alias;
    }
}

TEST(Names, ParseGrades) {
    const std::pair<std::string, Codes> cases[] = {
        {"3rd Grade Math", {"3"}},
        {"Grades 3-5", {"3", "4", "5"}},
        {"grade K to 2", {"K", "1", "2"}},
        {"Grade 5 - 3", {}},
        {"Grade_3\xE2\x80\x93" "4", {"3", "4"}},
        {"grade5", {"5"}},
        {"Upgrade 5", {}},
        {"13th grade", {}},
        {"grade 13", {}},
        {"K-12", {"K", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
        {"PreK-2", {"PREK", "K", "1", "2"}},
        {"Pre K - 2", {"PREK", "K", "1", "2"}},
        {"K to 5", {}},
        {"Kindergarten-2nd grade", {"K", "2"}},
        {"Prekindergarten", {"PREK", "K"}},
        {"High School Biology", {"9", "10", "11", "12"}},
        {"high-school", {}},
        {"Middle School", {"6", "7", "8"}},
        {"8th grade and kindergarten", {"K", "8"}},
        {"2nd grade, grade 2", {"2"}},
        {"math_4th_grade", {}},
        // A search from the end of the last match keeps the word boundary before "4th".
        {"3rd grade4th grade", {"3"}},
        {"Grade \xE2\x84\xAA", {"1"}},                     // the Kelvin sign in step 2
        {"\xE2\x84\xAA-2", {"K", "1", "2"}},               // ... and in step 3, not "pre"
        {"grades 1 through 3 and 10th grade", {"1", "2", "3", "10"}},
    };
    for (const auto& [text, codes] : cases) EXPECT_EQ(parse_grades(text), codes) << text;
}

TEST(Names, GradeRangesAndRanks) {
    Codes codes;
    add_grade_range(0, 12, codes);
    EXPECT_EQ(codes.size(), 13u);
    EXPECT_EQ(codes.front(), "K");
    Codes three;
    add_grade_range(3, 3, three);
    EXPECT_EQ(three, Codes{"3"});
    Codes none;
    add_grade_range(5, 4, none);
    add_grade_range(0, 13, none);
    EXPECT_TRUE(none.empty());

    Codes mixed = {"12", "odd", "K", "PREK", "other", "1"};
    sort_by_grade_rank(mixed);
    EXPECT_EQ(mixed, (Codes{"PREK", "K", "1", "12", "odd", "other"}));
    EXPECT_EQ(format::grade_rank("prek"), 99u);
    EXPECT_EQ(format::grade_rank("k"), 99u);
    EXPECT_EQ(format::grade_rank("12"), 13u);
}

TEST(Names, SeparatorsAndCase) {
    EXPECT_EQ(replace_separators("a_b-c", U'_', U'-', " "), "a b c");
    EXPECT_EQ(replace_separators("<b>x</b>\xFF", U'<', U'>', ""), "bx/b\xFF");
    EXPECT_EQ(replace_separators("a\xE2\x80\x93" "b", U'\u2013', U'-', "--"), "a--b");
    EXPECT_TRUE(equals_ignore_case("Lesson Plans", "LESSON PLANS"));
    EXPECT_FALSE(equals_ignore_case("\xC3\x89mile", "\xC3\xA9mile"));
    EXPECT_FALSE(equals_ignore_case("ab", "abc"));
}

TEST(Names, RelativePathsAndBack) {
    struct Case {
        std::string root, path, text;
    };
    const Case cases[] = {
        {"/s/shop", "/s/shop/a/b.pdf", "a/b.pdf"},
        {"/s/shop/", "/s/shop//a/./b.pdf", "a/b.pdf"},
        {"/s/shop", "/s/shop", "."},
        {"/s/shop", "/s/shop/", "."},
        {"/s/shop", "/other/b.pdf", "/other/b.pdf"},
        {"/s/sh", "/s/shop/b.pdf", "/s/shop/b.pdf"},
        {"/s/shop", "/s/shop/a/../b.pdf", "a/../b.pdf"},
        {"/s/shop", "/s/shop/caf\xFF.pdf", "caf\xEF\xBF\xBD.pdf"},
        {"/", "/x", "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(make_relative_path(c.root, c.path), c.text) << c.path;

    const std::filesystem::path root = "/s/shop";
    EXPECT_EQ(resolve_in_root(root, "/pics/a.png"), "/pics/a.png");
    EXPECT_EQ(resolve_in_root(root, "."), root);
    EXPECT_EQ(resolve_in_root(root, "covers/a.png"), "/s/shop/covers/a.png");
    EXPECT_EQ(resolve_in_root(root, "a/../b.png").native(), "/s/shop/a/../b.png");

    EXPECT_TRUE(paths_equal("/a/b/", "/a//b"));
    EXPECT_TRUE(paths_equal("/a/./b", "/a/b"));
    EXPECT_FALSE(paths_equal("/a/b", "/a/b/c"));
    EXPECT_FALSE(paths_equal("/a", "a"));
    EXPECT_FALSE(paths_equal("/a/../b", "/b"));
}

TEST(Names, TheTwoOrders) {
    std::vector<std::filesystem::path> paths = {"a-b", "a/b", "a/c", "a"};
    sort_paths(paths);
    EXPECT_EQ(paths, (std::vector<std::filesystem::path>{"a", "a/b", "a/c", "a-b"}));
    std::vector<std::filesystem::path> rooted = {"b", "/a"};
    sort_paths(rooted);
    EXPECT_EQ(rooted.front(), "/a");

    std::vector<FileChoice> choices = {
        {"old", 1, 0}, {"a/b", 2, 50}, {"a-b", 3, 50}, {"new", 4, 99}, {"neg", 5, -5}};
    sort_choices_newest_first(choices);
    std::vector<std::string> order;
    for (const FileChoice& c : choices) order.push_back(c.path);
    EXPECT_EQ(order, (std::vector<std::string>{"new", "a-b", "a/b", "old", "neg"}));
}

TEST(Names, FirstUseFromManyThreadsAgrees) {
    const std::string text = "PreK-2 and grades 4 to 6, 8th grade";
    const Codes expected = {"PREK", "K", "1", "2", "4", "5", "6", "8"};
    std::vector<Codes> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = parse_grades(text); });
    }
    for (auto& t : threads) t.join();
    for (const Codes& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace vd::drafts
