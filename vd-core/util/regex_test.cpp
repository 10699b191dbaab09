#include "vd-core/util/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vd::util {
namespace {

Regex compiled(std::string_view pattern) {
    auto regex = Regex::compile(pattern);
    EXPECT_TRUE(regex.has_value()) << pattern;
    return std::move(regex).value();
}

TEST(Regex, FullMatchAndSearch) {
    struct Case {
        std::string pattern;
        std::string subject;
        MatchOutcome full;
        MatchOutcome search;
    };
    const Case cases[] = {
        {"^a$", "a", MatchOutcome::match, MatchOutcome::match},
        // `$` is the very end only, so a trailing line feed is not swallowed.
        {"^a$", "a\n", MatchOutcome::no_match, MatchOutcome::no_match},
        {"a", "a\n", MatchOutcome::no_match, MatchOutcome::match},
        {"b+", "abbbc", MatchOutcome::no_match, MatchOutcome::match},
        {"a|ab", "ab", MatchOutcome::match, MatchOutcome::match},  // end anchor backtracks
        {".{1,3}", "\xCE\xB1\xCE\xB2\xCE\xB3", MatchOutcome::match, MatchOutcome::match},
        // \S is Unicode-aware: a no-break space is space.
        {"\\S+", "a\xC2\xA0" "b", MatchOutcome::no_match, MatchOutcome::match},
        // [0-9] stays ASCII: an Arabic-Indic digit is refused.
        {"[0-9]+", "\xD9\xA3", MatchOutcome::no_match, MatchOutcome::no_match},
        {"", "", MatchOutcome::match, MatchOutcome::match},
        {"x", "", MatchOutcome::no_match, MatchOutcome::no_match},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + c.subject);
        const Regex regex = compiled(c.pattern);
        EXPECT_EQ(regex.full_match(c.subject), c.full);
        EXPECT_EQ(regex.matches(c.subject), c.full == MatchOutcome::match);
        EXPECT_EQ(regex.search(c.subject), c.search);
        EXPECT_EQ(regex.full_match_groups(c.subject).outcome, c.full);
        EXPECT_EQ(regex.search_groups(c.subject).outcome, c.search);
    }
    // An empty view with no storage behind it is still the empty pattern.
    EXPECT_EQ(compiled(std::string_view{}).full_match(std::string_view{}), MatchOutcome::match);
}

TEST(Regex, CountsCharactersInUtfMode) {
    std::string greek;
    for (int i = 0; i < 64; ++i) greek += "\xCE\xB1";
    const Regex regex = compiled("^.{1,64}$");
    EXPECT_EQ(regex.full_match(greek), MatchOutcome::match);
    EXPECT_EQ(regex.full_match(greek + "\xCE\xB1"), MatchOutcome::no_match);
}

TEST(Regex, CompileErrorNamesTheOffset) {
    const auto regex = Regex::compile("ab(c");
    ASSERT_FALSE(regex.has_value());
    EXPECT_EQ(regex.error().offset, 4u);
    EXPECT_NE(regex.error().message.find("at offset 4"), std::string::npos);
    EXPECT_FALSE(Regex::compile("\xFF").has_value());  // a pattern must be valid UTF-8
}

TEST(Regex, CapturesAndNamedGroups) {
    const Regex regex = compiled("^source=(?P<source>.+);source_id=(?<id>[0-9]+)(x)?$");
    EXPECT_EQ(regex.group_number("source"), 1u);
    EXPECT_EQ(regex.group_number("id"), 2u);
    EXPECT_EQ(regex.group_number("other"), std::nullopt);

    const std::string subject = "source=a;b;source_id=7";
    const RegexMatch m = regex.full_match_groups(subject);
    ASSERT_EQ(m.outcome, MatchOutcome::match);
    ASSERT_EQ(m.groups.size(), 4u);
    EXPECT_EQ(m.groups[0], subject);
    EXPECT_EQ(m.groups[1], "a;b");  // greedy: runs to the last ";source_id="
    EXPECT_EQ(m.groups[2], "7");
    EXPECT_EQ(m.groups[3], std::nullopt);  // did not take part

    const RegexMatch miss = regex.search_groups("nothing");
    EXPECT_EQ(miss.outcome, MatchOutcome::no_match);
    EXPECT_TRUE(miss.groups.empty());

    const Regex inner = compiled("(\\d+)-(\\d+)");
    const RegexMatch found = inner.search_groups("id 12-345 end");
    ASSERT_EQ(found.outcome, MatchOutcome::match);
    EXPECT_EQ(found.groups[0], "12-345");
    EXPECT_EQ(found.groups[2], "345");
}

TEST(Regex, InvalidUtf8SubjectsNeverCrash) {
    const Regex any = compiled("^.*$");
    const Regex letters = compiled("[a-z]+");
    const std::string bad[] = {"\xFF", "ab\xC0\xAF", "\xED\xA0\x80", "x\xF4\x90\x80\x80y",
                               std::string("a\0b", 3)};
    for (const auto& subject : bad) {
        SCOPED_TRACE(subject);
        EXPECT_NE(any.full_match(subject), MatchOutcome::limit);
        (void)letters.search_groups(subject);
    }
    EXPECT_EQ(any.full_match("\xFF"), MatchOutcome::no_match);  // an invalid byte is no character
    EXPECT_EQ(letters.search("\xFF" "abc"), MatchOutcome::match);
    const RegexMatch m = letters.search_groups("\xFF\xFE" "abc\xFF");
    ASSERT_EQ(m.outcome, MatchOutcome::match);
    EXPECT_EQ(m.groups[0], "abc");
}

TEST(Regex, OneMegabyteSubjectReturns) {
    const std::string big(1 << 20, 'a');
    struct Case {
        std::string pattern;
        MatchOutcome full;
    };
    const Case cases[] = {
        {"^[a-z]{1,128}$", MatchOutcome::no_match},
        {"^https?://\\S+$", MatchOutcome::no_match},
        {"^(.+);source_id=(.+)$", MatchOutcome::no_match},
        {"^\\S+$", MatchOutcome::match},
        {"^(a|b)+$", MatchOutcome::match},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const Regex regex = compiled(c.pattern);
        const RegexMatch m = regex.full_match_groups(big);
        EXPECT_NE(m.outcome, c.full == MatchOutcome::match ? MatchOutcome::no_match
                                                           : MatchOutcome::match);
        if (m.outcome == MatchOutcome::match) {
            EXPECT_EQ(m.groups[0]->size(), big.size());
        }
        // With an invalid byte at the end nothing can match the whole subject.
        EXPECT_NE(regex.full_match(big + "\xFF"), MatchOutcome::match);
        (void)regex.search(big);
    }
}

TEST(Regex, CatastrophicBacktrackingHitsTheLimit) {
    const std::string subject = std::string(40, 'a') + "b";
    const Regex regex = compiled("(a+)+$");
    EXPECT_EQ(regex.search(subject), MatchOutcome::limit);
    EXPECT_EQ(regex.full_match(subject), MatchOutcome::limit);
    EXPECT_EQ(regex.search_groups(subject).outcome, MatchOutcome::limit);
    EXPECT_FALSE(regex.matches(subject));
    EXPECT_EQ(regex.search(std::string(40, 'a')), MatchOutcome::match);
}

TEST(Regex, CopiesShareOneCompiledPatternAcrossThreads) {
    const Regex original = compiled("^(?<key>[A-Za-z0-9_-]{1,64})$");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([copy = original, t, &wrong] {
            for (int i = 0; i < 500; ++i) {
                const std::string good = "key" + std::to_string(t * 1000 + i);
                const RegexMatch m = copy.full_match_groups(good);
                if (m.outcome != MatchOutcome::match || m.groups[1] != good ||
                    copy.full_match(good + " ") != MatchOutcome::no_match) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(original.pattern(), "^(?<key>[A-Za-z0-9_-]{1,64})$");
}

TEST(Regex, SearchFromAnOffsetKeepsTheContextBeforeIt) {
    const Regex grade = compiled("\\b([0-9])th grade");
    const std::string subject = "3rd grade4th grade";
    // On the cut subject "4th grade" starts a word; from the offset it does not.
    EXPECT_EQ(grade.search_groups(std::string_view(subject).substr(9)).outcome,
              MatchOutcome::match);
    EXPECT_EQ(grade.search_groups(subject, 9).outcome, MatchOutcome::no_match);

    const Regex digit = compiled("[0-9]");
    const RegexMatch second = digit.search_groups("a1b2", 2);
    ASSERT_EQ(second.outcome, MatchOutcome::match);
    EXPECT_EQ(*second.groups[0], "2");
    EXPECT_EQ(digit.search_groups("a1", 2).outcome, MatchOutcome::no_match);
    EXPECT_EQ(digit.search_groups("a1", 3).outcome, MatchOutcome::no_match);
}

}  // namespace
}  // namespace vd::util
