#include "vd-core/stores/review_texts.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace vd::stores {
namespace {

TEST(HtmlToText, TagsEntitiesAndTrim) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>First</p><p>Second</p>", "First\nSecond"},
        {"one<BR />two", "one\ntwo"},
        {"a<br>b<br/>c<Br  >d", "a\nb\nc\nd"},
        {"a<bread>b", "a\nb"},
        {"&amp;lt;", "<"},
        {"&copy; &quot;x&quot; &#39;y&#39; 1&nbsp;2 &gt;", "&copy; \"x\" 'y' 1 2 >"},
        {"  plain text \n", "plain text"},
        {"<div\nclass=\"x\">in</div>", "in"},
        {"</P>x", "x"},
        {"a < b", "a < b"},
        {"<<b>>", ">"},
        {"x</p >y", "xy"},
        {"\xC2\xA0<b>bold</b>\xE2\x80\x83", "bold"},
    };
    for (const auto& [html, text] : cases) {
        EXPECT_EQ(html_to_text(html), text) << html;
    }
}

TEST(HtmlToText, FindsWhatThePatternFinds) {
    const std::string sample = "a<br>b</p>c<i\n>d<<e>f</P>g<bR/>";
    std::vector<std::string> found;
    std::size_t start = 0;
    while (true) {
        const auto match = html_tag_pattern().search_groups(sample, start);
        if (match.outcome != util::MatchOutcome::match) break;
        found.emplace_back(*match.groups[0]);
        start = static_cast<std::size_t>(match.groups[0]->data() + match.groups[0]->size() - sample.data());
    }
    EXPECT_EQ(found, (std::vector<std::string>{"<br>", "</p>", "<i\n>", "<<e>", "</P>", "<bR/>"}));
    EXPECT_EQ(html_to_text(sample), "a\nb\ncdf\ng");
}

TEST(HtmlToText, HostileShapesStayLinear) {
    const std::string opens(1 << 20, '<');
    EXPECT_EQ(html_to_text(opens), opens);
    std::string tags;
    for (int i = 0; i < 200000; ++i) tags += "<br>&amp;";
    EXPECT_EQ(html_to_text(tags).size(), 200000u * 2 - 1);
}

TEST(ReviewTexts, NormalizeReviewDate) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"2024-03-07", "2024-03-07"},
        {"  2024-03-07T10:15:30Z ", "2024-03-07T10:15:30Z"},
        {"2024-03-07 10:15 UTC", "2024-03-07T10:15:00Z"},
        {"2024-03-07T10:15GMT", "2024-03-07T10:15:00Z"},
        {"2024-03-07T10:15:30.123+0530", "2024-03-07T10:15:30+05:30"},
        {"2024-03-07T10:15:30-05:00", "2024-03-07T10:15:30-05:00"},
        {"2024-03-07T10:15:30 \xC2\xA0Z", "2024-03-07T10:15:30Z"},
        {"2024-03-07T10:15:30", "2024-03-07"},
        {"2024-03-07T10:15:30+05", std::nullopt},
        {"2024-03-07T10:15:30z", std::nullopt},
        {"2024/03/07", std::nullopt},
        {"", std::nullopt},
        {"3/7/2024", "2024-03-07"},
        {"12/31/2024 10:00 PM", "2024-12-31"},
        {"13/45/2024", "2024-13-45"},
        // Digits of another script pass through, padded by characters.
        {"\xD9\xA3/7/2024", "2024-0\xD9\xA3-07"},
        {"2024-03-07T10:15:30+\xD9\xA0\xD9\xA5\xD9\xA3\xD9\xA0", "2024-03-07T10:15:30+\xD9\xA0\xD9\xA5:\xD9\xA3\xD9\xA0"},
    };
    for (const auto& [text, date] : cases) EXPECT_EQ(normalize_review_date(text), date) << text;
}

TEST(ReviewTexts, ReviewerDisplayName) {
    const std::string long_word = [] {
        std::string word;
        for (int i = 0; i < 70; ++i) word += "\xC3\xA9";  // é
        return word;
    }();
    std::string first_64;
    for (int i = 0; i < 64; ++i) first_64 += "\xC3\xA9";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Jane   Doe ", "Jane D."},
        {"jane doe", "jane D."},
        {"Mary Ann van der Berg", "Mary B."},
        {"Jane -", "Jane"},
        {"Jane \xC2\xB2nd", "Jane \xC2\xB2."},
        {"Jane (\xE2\x85\xA0)", "Jane \xE2\x85\xA0."},
        {"Hans \xC3\x9F" "ach", "Hans SS."},
        {"Kim 7th", "Kim 7."},
        {"jane@example.com", "Teacher"},
        {"Jane https://x.y", "Teacher"},
        {" \t\xC2\xA0", "Teacher"},
        {"", "Teacher"},
        {"Solo", "Solo"},
        {long_word, first_64},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(reviewer_display_name(text), name) << text;
}

TEST(ReviewTexts, ParsePriceCents) {
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"12.5", 1250}, {"12.505", 1250}, {"12", 1200}, {"12.", 1200}, {"+3.5", 350}, {" 7.99 ", 799},
        {"12.50 USD", 1250}, {"0", 0}, {"92233720368547758.07", MAX},
        {".5", std::nullopt}, {"-1.00", std::nullopt}, {"-0.50", std::nullopt}, {"-0", std::nullopt},
        {"$12.00", std::nullopt}, {"1,200.00", std::nullopt}, {"12.a", std::nullopt}, {"", std::nullopt},
        {"12.-5", std::nullopt}, {"12.+5", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt},
        {"12.5x", std::nullopt}, {"92233720368547758.08", std::nullopt}, {"92233720368547758080", std::nullopt},
    };
    for (const auto& [text, cents] : cases) EXPECT_EQ(parse_price_cents(text), cents) << text;
}

TEST(ReviewTexts, LargeOddInputs) {
    const std::string digits(1 << 20, '7');
    EXPECT_FALSE(normalize_review_date("2024-03-07T10:15" + std::string(1 << 20, ' ') + "x"));
    EXPECT_FALSE(normalize_review_date(digits));
    EXPECT_EQ(normalize_review_date("1/2/2024" + digits), "2024-01-02");
    std::string words;
    for (int i = 0; i < 100000; ++i) words += "a \xC2\xA0";
    EXPECT_EQ(reviewer_display_name(words + "zed"), "a Z.");
    EXPECT_EQ(reviewer_display_name(digits), std::string(64, '7'));
    EXPECT_FALSE(parse_price_cents(digits + "." + digits));
}

}  // namespace
}  // namespace vd::stores
