#include "vd-core/format/field_formats.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace vd::format {
namespace {

using util::MatchOutcome;
using PatternFn = const util::Regex& (*)();

struct NamedPattern {
    const char* name;
    PatternFn get;
};

const std::array<NamedPattern, 8> ALL_PATTERNS{{
    {"bundle_item", &bundle_item_pattern},
    {"http_address", &http_address_pattern},
    {"date_time", &date_time_pattern},
    {"review_source_id", &review_source_id_pattern},
    {"sha512_hex", &sha512_hex_pattern},
    {"standard_code", &standard_code_pattern},
    {"source_id", &source_id_pattern},
    {"store_key", &store_key_pattern},
}};

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string HEX128 = repeat("0123456789abcdef", 8);

struct PatternCase {
    PatternFn pattern;
    std::string subject;
    bool matches;
};

// Kept first: when the whole program runs in one process, this is the patterns' first use.
TEST(FieldFormatsThreads, FirstUseFromEightThreadsAgrees) {
    const std::vector<PatternCase> cases{
        {&source_id_pattern, "tpt:123-A.b_c", true},  {&source_id_pattern, "a b", false},
        {&store_key_pattern, "my-store", true},       {&store_key_pattern, "a\n", false},
        {&sha512_hex_pattern, HEX128, true},          {&http_address_pattern, "http://a", true},
        {&date_time_pattern, "2024-05-01T08:30Z", true},
        {&bundle_item_pattern, "source=a;b;source_id=7", true},
        {&standard_code_pattern, "CCSS;RL.1.1", true},
        {&review_source_id_pattern, "r-1", true},
    };
    constexpr int THREADS = 8;
    std::latch start(THREADS);
    std::vector<std::vector<const util::Regex*>> seen(THREADS);
    std::vector<std::vector<bool>> results(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (const NamedPattern& p : ALL_PATTERNS) seen[t].push_back(&p.get());
            for (const PatternCase& c : cases) {
                results[t].push_back(c.pattern().full_match(c.subject) == MatchOutcome::match);
            }
            results[t].push_back(is_date_or_timestamp("2000-02-29"));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(seen[t], seen[0]) << "thread " << t << " saw another compiled pattern";
        EXPECT_EQ(results[t], results[0]) << "thread " << t;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(results[0][i], cases[i].matches) << cases[i].subject;
    }
    EXPECT_TRUE(results[0].back());
}

TEST(FieldFormats, PatternCases) {
    const std::string greek40 = repeat("\xce\xb1", 40);  // 40 x U+03B1
    const std::vector<PatternCase> cases{
        // source ids: 1 to 128 ASCII characters from a fixed set, nothing trailing.
        {&source_id_pattern, "tpt:123-A.b_c", true},
        {&source_id_pattern, "a", true},
        {&source_id_pattern, repeat("a", 128), true},
        {&source_id_pattern, repeat("a", 129), false},
        {&source_id_pattern, "a b", false},
        {&source_id_pattern, "x\n", false},
        {&source_id_pattern, "", false},
        {&source_id_pattern, "caf\xc3\xa9", false},
        {&source_id_pattern, "\xd9\xa1\xd9\xa2", false},  // Arabic-Indic digits
        {&source_id_pattern, "a/b", false},
        {&review_source_id_pattern, repeat("r", 120), true},
        {&review_source_id_pattern, repeat("r", 121), false},
        {&review_source_id_pattern, "rev:1.2_3-4", true},
        {&review_source_id_pattern, "r\n", false},
        // store keys
        {&store_key_pattern, "my-store", true},
        {&store_key_pattern, "a", true},
        {&store_key_pattern, "a--b", true},
        {&store_key_pattern, "9", true},
        {&store_key_pattern, repeat("a", 64), true},
        {&store_key_pattern, repeat("a", 65), false},
        {&store_key_pattern, "-store", false},
        {&store_key_pattern, "store-", false},
        {&store_key_pattern, "My-Store", false},
        {&store_key_pattern, "a\n", false},
        {&store_key_pattern, "my_store", false},
        {&store_key_pattern, "", false},
        // file digests: lower case only, exactly 128
        {&sha512_hex_pattern, HEX128, true},
        {&sha512_hex_pattern, repeat("ABCDEF0123456789", 8), false},
        {&sha512_hex_pattern, HEX128.substr(1), false},
        {&sha512_hex_pattern, HEX128 + "0", false},
        {&sha512_hex_pattern, HEX128 + "\n", false},
        {&sha512_hex_pattern, HEX128.substr(1) + "g", false},
        // addresses: no white space of any kind
        {&http_address_pattern, "http://a", true},
        {&http_address_pattern, "https://example.com/x?y=1#z", true},
        {&http_address_pattern, "https://\xe4\xbe\x8b.jp/\xc3\xa9", true},
        {&http_address_pattern, "http://", false},
        {&http_address_pattern, "ftp://example.com", false},
        {&http_address_pattern, "HTTP://example.com", false},
        {&http_address_pattern, "http://a b", false},
        {&http_address_pattern, "http://a\xc2\xa0" "b", false},   // no-break space
        {&http_address_pattern, "http://a\xe3\x80\x80" "b", false},  // ideographic space
        {&http_address_pattern, "http://a\n", false},
        {&http_address_pattern, " http://a", false},
        // standard codes
        {&standard_code_pattern, "CCSS;RL.1.1", true},
        {&standard_code_pattern, "a;b", true},
        {&standard_code_pattern, repeat("F", 32) + ";" + repeat("c", 64), true},
        {&standard_code_pattern, repeat("F", 33) + ";c", false},
        {&standard_code_pattern, "F;" + repeat("c", 65), false},
        {&standard_code_pattern, ";RL.1", false},
        {&standard_code_pattern, "CCSS;", false},
        {&standard_code_pattern, "CCSS;.RL", false},
        {&standard_code_pattern, "_CCSS;RL", false},
        {&standard_code_pattern, "CCSS;RL;1", false},
        {&standard_code_pattern, "CCSS;RL\n", false},
        // bundle items
        {&bundle_item_pattern, "source=a;source_id=7", true},
        {&bundle_item_pattern, "source=a;b;source_id=7", true},
        {&bundle_item_pattern, "source=" + greek40 + ";source_id=7", true},
        {&bundle_item_pattern, "source=;source_id=7", false},
        {&bundle_item_pattern, "source=a\nb;source_id=7", false},
        {&bundle_item_pattern, "source=a;source_id=", false},
        {&bundle_item_pattern, "source=a;source_id=a b", false},
        {&bundle_item_pattern, "source=a;source_id=7\n", false},
        {&bundle_item_pattern, "Source=a;source_id=7", false},
        {&bundle_item_pattern, "source=a;source_id=" + repeat("1", 129), false},
        // the date-time pattern alone accepts day 31 of every month
        {&date_time_pattern, "2024-02-31", true},
        {&date_time_pattern, "2024-05-01\n", false},
    };
    for (const PatternCase& c : cases) {
        EXPECT_EQ(c.pattern().full_match(c.subject) == MatchOutcome::match, c.matches)
            << c.pattern().pattern() << " on '" << c.subject << "'";
    }
}

TEST(FieldFormats, BundleItemSourceRunsToTheLastSourceId) {
    struct Case {
        std::string subject;
        std::string source;
        std::string source_id;
    };
    const Case cases[] = {
        {"source=a;source_id=7", "a", "7"},
        {"source=a;b;source_id=7", "a;b", "7"},
        {"source=x;source_id=y;source_id=z", "x;source_id=y", "z"},
        {"source=source=;source_id=tpt:1", "source=", "tpt:1"},
    };
    for (const Case& c : cases) {
        const util::RegexMatch m = bundle_item_pattern().full_match_groups(c.subject);
        ASSERT_EQ(m.outcome, MatchOutcome::match) << c.subject;
        ASSERT_GE(m.groups.size(), 3u);
        ASSERT_TRUE(m.groups[1] && m.groups[2]);
        EXPECT_EQ(*m.groups[1], c.source);
        EXPECT_EQ(*m.groups[2], c.source_id);
    }
}

TEST(FieldFormats, DateOrTimestamp) {
    struct Case {
        std::string_view text;
        bool expected;
    };
    const Case cases[] = {
        {"2024-05-01", true},
        {"2024-05-01T08:30Z", true},
        {"2024-05-01T08:30:15.123456789+02:00", true},
        {"2024-05-01T08:30:15Z", true},
        {"2024-05-01T23:59-05:30", true},
        {"2024-02-29", true},
        {"2000-02-29", true},
        {"2024-12-31", true},
        {"2024-01-31", true},
        {"2024-05-01T08:30", false},
        {"2024-05-01 08:30Z", false},
        {"2024-05-01t08:30z", false},
        {"2024-05-01T08:30z", false},
        {"2024-05-01Z", false},
        {"2024-13-01", false},
        {"2024-00-10", false},
        {"2024-01-00", false},
        {"2024-02-30", false},
        {"2023-02-29", false},
        {"1900-02-29", false},
        {"2024-04-31", false},
        {"2024-06-31", false},
        {"2024-09-31", false},
        {"2024-11-31", false},
        {"2024-05-01T24:00Z", false},
        {"2024-05-01T08:60Z", false},
        {"2024-05-01T08:30:60Z", false},
        {"2024-05-01T08:30+24:00", false},
        {"2024-05-01T08:30:15.Z", false},
        {"2024-05-01T08:30:15.1234567890Z", false},
        {"2024-05-01\n", false},
        {" 2024-05-01", false},
        {"24-05-01", false},
        {"2024-5-1", false},
        {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-05-01", false},  // Arabic-Indic year
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_date_or_timestamp(c.text), c.expected) << "'" << c.text << "'";
    }
}

TEST(FieldFormats, CalendarDateLooksAtTheFirstTenCharactersOnly) {
    struct Case {
        std::string_view text;
        bool expected;
    };
    const Case cases[] = {
        {"2024-02-29T99:99 and anything", true}, {"2000-02-29", true}, {"2023-02-29T08:30Z", false},
        {"2024-02-3", false},  {"2024/02/03", false}, {"\xd9\xa2" "024-02-03", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_calendar_date(c.text), c.expected) << "'" << c.text << "'";
    }
}

TEST(FieldFormats, SafeRelativeNameAndPicturePath) {
    struct Case {
        std::string_view text;
        bool safe;
        bool picture;
    };
    const Case cases[] = {
        {"images/a.png", true, true},
        {"images/a.PNG", true, true},
        {"a.webp", true, true},
        {"files/b.JPG", true, true},
        {"x.jpeg", true, true},
        {"x.JpEg", true, true},
        {"images//a.png", true, true},
        {"images/caf\xc3\xa9.png", true, true},
        {".png", true, false},
        {".jpeg", true, false},
        {"images/a.gif", true, false},
        {"images/a.png.txt", true, false},
        {"images/apng", true, false},
        {"files/notes.pdf", true, false},
        {"/images/a.png", false, false},
        {"images\\a.png", false, false},
        {"images/../a.png", false, false},
        {"a..b.png", false, false},
        {"..", false, false},
        {"", false, false},
        {"/", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_safe_relative_name(c.text), c.safe) << "'" << c.text << "'";
        EXPECT_EQ(is_picture_path(c.text), c.picture) << "'" << c.text << "'";
    }
}

TEST(FieldFormats, LongAndInvalidSubjectsNeverCrashOrPass) {
    const std::size_t MB = 1024 * 1024;
    const std::vector<std::string> long_subjects{
        repeat("a", MB),
        repeat("\xc3\xa9", MB / 2),
        "source=" + repeat("a;", MB / 2) + "source_id=",
        repeat("2024-05-01", MB / 10),
        repeat(" ", MB),
    };
    const std::vector<std::string> invalid_subjects{
        "\xff",
        "a\xc3",
        "\xed\xa0\x80",      // a surrogate
        "\xc0\xaf",          // an overlong "/"
        "my-store\xff",
        "tpt:1\x80",
        "http://a\xff" "b",
        "source=\xff;source_id=1",
        "source=a;source_id=1\xfe",
        "2024-05-01\xff",
        "CCSS;RL\xff",
        HEX128.substr(1) + "\xff",
    };
    for (const NamedPattern& p : ALL_PATTERNS) {
        SCOPED_TRACE(p.name);
        for (const std::string& subject : long_subjects) {
            EXPECT_NE(p.get().full_match(subject), MatchOutcome::match);
            (void)p.get().search(subject);
        }
        for (const std::string& subject : invalid_subjects) {
            EXPECT_NE(p.get().full_match(subject), MatchOutcome::match);
            (void)p.get().search(subject);
        }
    }
    // Long subjects that are valid must still be found valid.
    EXPECT_EQ(http_address_pattern().full_match("http://" + repeat("a", MB)), MatchOutcome::match);
    EXPECT_EQ(bundle_item_pattern().full_match("source=" + repeat("a;", MB / 2) + "source_id=1"),
              MatchOutcome::match);

    for (const std::string& subject : invalid_subjects) {
        EXPECT_FALSE(is_date_or_timestamp(subject));
    }
    EXPECT_FALSE(is_date_or_timestamp("2024-05-01" + repeat("Z", MB)));
    EXPECT_FALSE(is_safe_relative_name("images/" + repeat("a", MB) + "..png"));
    EXPECT_TRUE(is_picture_path("images/" + repeat("a", MB) + ".png"));
}

class CheckSetFilePaths : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_root / "images" / "dir.png");
        std::filesystem::create_directories(m_root / "files");
        std::ofstream(m_root / "images" / "a.png") << "png";
        std::ofstream(m_root / "files" / "f.pdf") << "pdf";
    }
    test::TempFolder m_folder{"vd-field-formats"};
    const std::filesystem::path m_root = m_folder.path();
};

TEST_F(CheckSetFilePaths, OneFindingPerBadNameInColumnOrder) {
    struct Expected {
        std::string column;
        std::string message;
    };
    struct Case {
        const char* name;
        Json cells;
        std::vector<Expected> findings;
    };
    const std::vector<Case> cases{
        {"outside the set",
         {{"cover_path", "../x.png"}},
         {{"cover_path", "'../x.png' must be relative, with no '..'"}}},
        {"not under images/ or files/",
         {{"cover_path", "pics/x.png"}},
         {{"cover_path", "'pics/x.png' must be under images/ or files/"}}},
        {"missing from the set",
         {{"cover_path", "images/x.png"}},
         {{"cover_path", "file 'images/x.png' was not found in the set"}}},
        {"a folder is not a file of the set",
         {{"cover_path", "images/dir.png"}},
         {{"cover_path", "file 'images/dir.png' was not found in the set"}}},
        {"previews: text items only, the empty one included",
         {{"previews", Json::array({"images/a.png", 5, ""})}},
         {{"previews", "'' must be relative, with no '..'"}}},
        {"all present",
         {{"cover_path", "images/a.png"},
          {"file_path", "files/f.pdf"},
          {"banner_path", "images//a.png"},
          {"previews", Json::array({"images/a.png"})}},
         {}},
        {"fixed column order, whatever the row's order",
         {{"previews", Json::array({"x", "files/f.pdf"})},
          {"preview_video_path", "other/v.mp4"},
          {"preview_pdf_path", "files/f.pdf"},
          {"logo_path", "images/a.png"},
          {"file_path", "files/missing.pdf"},
          {"cover_path", "images\\a.png"},
          {"banner_path", "/abs.png"}},
         {{"banner_path", "'/abs.png' must be relative, with no '..'"},
          {"cover_path", "'images\\a.png' must be relative, with no '..'"},
          {"file_path", "file 'files/missing.pdf' was not found in the set"},
          {"preview_video_path", "'other/v.mp4' must be under images/ or files/"},
          {"previews", "'x' must be under images/ or files/"}}},
        {"values of other types and other columns are passed over",
         {{"cover_path", 5},
          {"banner_path", ""},
          {"file_path", {{"a", 1}}},
          {"logo_path", nullptr},
          {"previews", Json::array()},
          {"title", "../x.png"},
          {"source_url", "/x"}},
         {}},
        {"a list in a single-name column",
         {{"logo_path", Json::array({"../a.png", "images/a.png"})}},
         {{"logo_path", "'../a.png' must be relative, with no '..'"}}},
        {"braces in a name are kept as written",
         {{"cover_path", "{}/{0}.png"}},
         {{"cover_path", "'{}/{0}.png' must be under images/ or files/"}}},
    };
    const ImportSet set = new_import_set(m_root.string(), false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImportRow row{"resources", c.cells, 7};
        std::vector<SetIssue> findings{new_set_issue("earlier", std::nullopt, "file", "kept")};
        check_set_file_paths(set, row, "resources.csv", findings);
        std::vector<SetIssue> expected{new_set_issue("earlier", std::nullopt, "file", "kept")};
        for (const Expected& e : c.findings) {
            expected.push_back(new_set_issue("resources.csv", 7, e.column, e.message));
        }
        EXPECT_EQ(findings, expected);
        for (std::size_t i = 0; i < findings.size() && i < expected.size(); ++i) {
            EXPECT_EQ(findings[i].message, expected[i].message);
        }
    }
}

}  // namespace
}  // namespace vd::format
