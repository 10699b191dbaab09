#include "vd-core/util/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vd::util {
namespace {

TEST(Utf8Validation, AcceptsAndRefusesByTheStandardRules) {
    struct Case {
        std::string text;
        std::optional<std::size_t> first_invalid;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"plain ascii", std::nullopt},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},  // é € 😀
        {"\xF4\x8F\xBF\xBF", std::nullopt},                           // U+10FFFF
        {"ab\xC0\xAF", 2},                                            // overlong "/"
        {"\xE0\x80\xAF", 0},                                          // overlong, 3 bytes
        {"\xF0\x80\x80\xAF", 0},                                      // overlong, 4 bytes
        {"x\xED\xA0\x80", 1},                                         // surrogate U+D800
        {"\xF4\x90\x80\x80", 0},                                      // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"ok\x80", 2},                                                // lone continuation
        {"\xE2\x82", 0},                                              // cut short
        {"\xFF", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_invalid_utf8(c.text), c.first_invalid);
        EXPECT_EQ(is_valid_utf8(c.text), !c.first_invalid.has_value());
    }
}

TEST(Utf8Validation, RepairReplacesEachMaximalInvalidSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(repair_utf8("a\xE2\x82" "b"), "a" + fffd + "b");          // one subpart
    EXPECT_EQ(repair_utf8("\xC0\xAF"), fffd + fffd);                    // C0 never starts one
    EXPECT_EQ(repair_utf8("\xED\xA0\x80"), fffd + fffd + fffd);         // surrogate bytes
    EXPECT_EQ(repair_utf8("\xF0\x9F\x98"), fffd);
    EXPECT_EQ(repair_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_TRUE(is_valid_utf8(repair_utf8("\xFF\xFE\x80 x \xF4\x90")));
}

TEST(Utf8Decoding, DecodesAndAdvances) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFFz";
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(text, pos), U'a');
    EXPECT_EQ(decode_utf8(text, pos), U'\u00E9');
    EXPECT_EQ(decode_utf8(text, pos), U'\u20AC');
    EXPECT_EQ(decode_utf8(text, pos), U'\U0001F600');
    EXPECT_EQ(decode_utf8(text, pos), U'\uFFFD');
    EXPECT_EQ(decode_utf8(text, pos), U'z');
    EXPECT_EQ(pos, text.size());

    std::string out;
    for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) {
        append_utf8(out, cp);
    }
    EXPECT_EQ(out, text.substr(0, 10));
}

TEST(CharLength, CountsCodePointsNotBytes) {
    EXPECT_EQ(char_length(""), 0u);
    EXPECT_EQ(char_length("abc"), 3u);
    EXPECT_EQ(char_length("\xCE\xB1\xCE\xB2\xCE\xB3"), 3u);           // αβγ
    EXPECT_EQ(char_length("\xE6\x97\xA5\xE6\x9C\xAC"), 2u);           // 日本
    EXPECT_EQ(char_length("\xF0\x9F\x98\x80!"), 2u);
    EXPECT_EQ(char_length("a\xFF" "b"), 3u);                          // invalid byte counts once
}

TEST(CharPrefix, NeverCutsInsideACharacter) {
    const std::string text = "\xCE\xB1\xCE\xB2\xF0\x9F\x98\x80z";  // α β 😀 z
    EXPECT_EQ(char_prefix(text, 0), "");
    EXPECT_EQ(char_prefix(text, 1), "\xCE\xB1");
    EXPECT_EQ(char_prefix(text, 3), "\xCE\xB1\xCE\xB2\xF0\x9F\x98\x80");
    EXPECT_EQ(char_prefix(text, 4), text);
    EXPECT_EQ(char_prefix(text, 100), text);
}

TEST(WhiteSpace, IsTheUnicodeWhiteSpaceProperty) {
    for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0',
                        U'\u1680', U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F',
                        U'\u205F', U'\u3000'}) {
        EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
    }
    // Zero-width space, the byte-order mark, the information separators (u_isspace
    // would take U+001C..U+001F) and other controls are not White_Space.
    for (char32_t cp : {U'\u200B', U'\uFEFF', U'\u001C', U'\u001F', U'\0', U'a', U'\u180E'}) {
        EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(Trim, RemovesWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" a b ", "a b"},
        {"\xC2\xA0" "x\xC2\xA0", "x"},                       // U+00A0
        {"\xE3\x80\x80" "x y\xE3\x80\x80", "x y"},           // U+3000
        {"\xC2\x85" "x\n\t", "x"},                           // U+0085
        {"\xE2\x80\x8B" "x\xE2\x80\x8B", "\xE2\x80\x8B" "x\xE2\x80\x8B"},  // U+200B stays
        {" \xFF ", "\xFF"},
        {"\xC3\xA9 \t", "\xC3\xA9"},        // ends found from the back
        {"a\xC2\xA0 \n", "a"},                // non-ASCII white space before ASCII
        {" \xE2\x80" "a ", "\xE2\x80" "a"},  // a broken character before ASCII
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim(c.text), c.trimmed);
        EXPECT_EQ(is_blank(c.text), c.trimmed.empty());
    }
}

TEST(CaseMapping, UsesFullUnicodeMapping) {
    struct Case {
        std::string text;
        std::string lower;
        std::string upper;
    };
    const Case cases[] = {
        {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},                   // ß
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},            // İ -> i + U+0307
        // ΟΔΟΣ ΣΑΣ: final sigma at word ends only.
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91\xCE\xA3",
         "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1\xCF\x82",
         "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91\xCE\xA3"},
        {"I", "i", "I"},  // root locale, not Turkish
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_lower(c.text), c.lower);
        EXPECT_EQ(to_upper(c.text), c.upper);
    }
    EXPECT_EQ(to_upper("a\xFF"), "A\xEF\xBF\xBD");  // repaired first
}

TEST(AsciiLower, TouchesOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("AbC.PNG \xC3\x89"), "abc.png \xC3\x89");
}

TEST(OneLine, FoldsControlsAndWhiteSpace) {
    struct Case {
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"", ""},
        {"a\r\nb", "a b"},
        {"  a \t\t b  ", "a b"},
        {"a\x01" "b\x7F" "c", "a b c"},
        {"a\xC2\x80" "b\xC2\x9F" "c", "a b c"},                  // C1 controls
        {"a\xC2\xA0\xE3\x80\x80" "b", "a b"},                    // a run of mixed White_Space
        {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},              // U+200B is no space
        {"\n\n", ""},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(one_line(c.text), c.line);
    }
}

TEST(CutWithEllipsis, KeepsAtMostTheLimitInCharacters) {
    const std::string alpha = "\xCE\xB1";
    std::string exact;
    for (int i = 0; i < 200; ++i) exact += alpha;
    EXPECT_EQ(cut_with_ellipsis(exact, 200), exact);

    const std::string longer = exact + alpha;
    const std::string cut = cut_with_ellipsis(longer, 200);
    EXPECT_EQ(char_length(cut), 200u);
    EXPECT_EQ(cut, exact.substr(0, 197 * 2) + "...");

    EXPECT_EQ(cut_with_ellipsis("short", 200), "short");
    EXPECT_EQ(cut_with_ellipsis("abcdef", 5), "ab...");
}

TEST(HtmlText, EscapesInOrderAndReplacesOneCharacter) {
    EXPECT_EQ(escape_html("&<"), "&amp;&lt;");
    EXPECT_EQ(escape_html("a > b & \"c\" 'd'"), "a &gt; b &amp; \"c\" 'd'");
    EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
    EXPECT_EQ(replace_char_with_text("one\ntwo\n", U'\n', "<br>"), "one<br>two<br>");
    EXPECT_EQ(replace_char_with_text("a\nb", U'\n', ""), "ab");
    EXPECT_EQ(replace_char_with_text("x\xC3\xA9y\xFF", U'\u00E9', "e"), "xey\xFF");
}

TEST(CharacterProperties, FollowIcu) {
    EXPECT_TRUE(is_alphabetic(U'a'));
    EXPECT_TRUE(is_alphabetic(U'\u00E9'));
    EXPECT_TRUE(is_alphabetic(U'\u2167'));  // Roman numeral eight: alphabetic and numeric
    EXPECT_TRUE(is_numeric(U'\u2167'));
    EXPECT_TRUE(is_numeric(U'\u00B2'));  // superscript two, category No
    EXPECT_TRUE(is_numeric(U'\u0663'));
    EXPECT_FALSE(is_alphabetic(U'_'));
    EXPECT_FALSE(is_numeric(U'a'));
    EXPECT_FALSE(is_alphabetic(U'\uFFFD'));
    EXPECT_TRUE(is_uppercase(U'\u2167'));  // Other_Uppercase
    EXPECT_TRUE(is_uppercase(U'A'));
    EXPECT_FALSE(is_uppercase(U'a'));
}

}  // namespace
}  // namespace vd::util
