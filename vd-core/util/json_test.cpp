#include "vd-core/util/json.hpp"

#include "vd-core/util/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

namespace vd::util {
namespace {

TEST(ParseJson, KeepsMemberOrderAndValues) {
    const auto parsed = parse_json(R"({"z":1,"a":[true,null,-2,18446744073709551615,1.5],"m":{"k":"\u00e9"}})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const Json& value = *parsed;
    EXPECT_EQ(dump_compact(value),
              "{\"z\":1,\"a\":[true,null,-2,18446744073709551615,1.5],\"m\":{\"k\":\"\xC3\xA9\"}}");
    EXPECT_EQ(value.begin().key(), "z");
    EXPECT_TRUE(value["a"][3].is_number_unsigned());
}

TEST(ParseJson, ScalarsAndEmptyContainersAtTheTop) {
    for (const char* text : {"0", "\"x\"", "null", "[]", "{}", " [ ] ", "[[],{}]"}) {
        SCOPED_TRACE(text);
        const auto parsed = parse_json(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(dump_compact(*parsed), dump_compact(Json::parse(text)));
    }
}

TEST(ParseJson, ErrorsNameLineAndColumnAndNeverThrow) {
    struct Case {
        std::string text;
        std::size_t line;
        std::size_t column;
    };
    const Case cases[] = {
        {"", 1, 1},
        {"{\"a\":1,}", 1, 8},
        {"[1,\n 2,\n \xCE\xB1]", 3, 2},  // the column counts characters
        {"{\"a\":1} x", 1, 9},          // trailing text
        {"[\"\xFF\"]", 1, 3},           // invalid UTF-8 inside a string
        {"\"unterminated", 1, 14},
        {"[1] [2]", 1, 5},
        {std::string("{\"a\":1}\0garbage", 15), 1, 8},  // a NUL does not end the input
        {std::string("[\"a\0\"]", 6), 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_json(c.text);
        ASSERT_FALSE(parsed.has_value());
        const JsonParseError& error = parsed.error();
        EXPECT_TRUE(is_valid_utf8(error.message)) << error.message;
        EXPECT_EQ(error.line, c.line) << error.message;
        EXPECT_EQ(error.column, c.column) << error.message;
        const std::string place = "line " + std::to_string(c.line) + ", column " +
                                  std::to_string(c.column);
        EXPECT_NE(error.message.find(place), std::string::npos) << error.message;
    }
}

TEST(ParseJson, RefusesDeepNestingBeforeBuilding) {
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_TRUE(parse_json(nested(64, '[', ']')).has_value());
    for (const std::string& text :
         {nested(65, '[', ']'), nested(100'000, '[', ']'), std::string(100'000, '['),
          [] {
              std::string s;
              for (int i = 0; i < 100'000; ++i) s += "{\"a\":";
              return s;
          }()}) {
        const auto parsed = parse_json(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().message.find("nesting deeper than 64"), std::string::npos)
            << parsed.error().message;
        EXPECT_EQ(parsed.error().line, 1u);
    }
    // Brackets inside strings are text, not nesting.
    const std::string in_string = "[\"" + std::string(1000, '[') + "\\\"{\"]";
    EXPECT_TRUE(parse_json(in_string).has_value());

    JsonParseOptions shallow;
    shallow.max_depth = 2;
    EXPECT_TRUE(parse_json("[[1]]", shallow).has_value());
    EXPECT_FALSE(parse_json("[[[1]]]", shallow).has_value());
}

TEST(ParseJson, ByteOrderMarkIsSkippedOrRefused) {
    const std::string text = "\xEF\xBB\xBF{\"a\":1}";
    const auto skipped = parse_json(text);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ((*skipped)["a"], 1);

    JsonParseOptions strict;
    strict.refuse_bom = true;
    const auto refused = parse_json(text, strict);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().line, 1u);
    EXPECT_EQ(refused.error().column, 1u);
    EXPECT_TRUE(parse_json("{\"a\":1}", strict).has_value());
}

TEST(ParseJson, DuplicateKeysLastWinsOrRefused) {
    const std::string text = "{\"a\":1,\"b\":{\"a\":2,\"c\":3},\n \"a\":4}";
    const auto lenient = parse_json(text);
    ASSERT_TRUE(lenient.has_value());
    EXPECT_EQ(dump_compact(*lenient), "{\"a\":4,\"b\":{\"a\":2,\"c\":3}}");

    JsonParseOptions strict;
    strict.refuse_duplicate_keys = true;
    const auto refused = parse_json(text, strict);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("duplicate member name \"a\""), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(refused.error().line, 2u);
    EXPECT_EQ(refused.error().column, 2u);

    // The same name in sibling or nested objects is no duplicate, nor is a value equal to a name.
    EXPECT_TRUE(parse_json("[{\"a\":1},{\"a\":\"a\"},{\"b\":{\"a\":1}}]", strict).has_value());
    // Escapes are compared after decoding.
    EXPECT_FALSE(parse_json("{\"a\":1,\"\\u0061\":2}", strict).has_value());
}

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Objects too large to search member by member keep the same rules for a repeated name.
TEST(ParseJson, LargeObjectsKeepTheDuplicateRules) {
    std::string text = "{";
    for (int i = 0; i < 3000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\n \"k7\":\"last\",\"k2999\":0}";
    const auto lenient = parse_json(text);
    ASSERT_TRUE(lenient.has_value());
    ASSERT_EQ(lenient->size(), 3000u);
    auto it = lenient->begin();
    std::advance(it, 7);
    EXPECT_EQ(it.key(), "k7");
    EXPECT_EQ(*it, "last");
    EXPECT_EQ((*lenient)["k2999"], 0);
    EXPECT_EQ((*lenient)["k2998"], 2998);

    JsonParseOptions strict;
    strict.refuse_duplicate_keys = true;
    const auto refused = parse_json(text, strict);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("duplicate member name \"k7\""), std::string::npos);
    EXPECT_EQ(refused.error().line, 2u);
    EXPECT_EQ(refused.error().column, 2u);
}

// Many tiny values would hold far more memory than their text: past the bound the parse stops.
TEST(ParseJson, StopsWhenTheValueWouldOutgrowItsBound) {
    const std::string empty_texts = "[" + repeated("\"\",", 3000) + "\"\"]";
    const std::string numbers = "[" + repeated("1,", 3000) + "1]";
    ASSERT_TRUE(parse_json(empty_texts).has_value());
    EXPECT_EQ(parse_json(empty_texts)->size(), 3001u);

    for (const auto& [text, fits] : {std::pair{empty_texts, false}, std::pair{numbers, true}}) {
        JsonParseOptions tight;
        tight.max_memory = text.size() * 10;
        const auto parsed = parse_json(text, tight);
        EXPECT_EQ(parsed.has_value(), fits) << text.substr(0, 10);
        if (!parsed) {
            EXPECT_TRUE(parsed.error().too_large);
            EXPECT_FALSE(parsed.error().message.empty());
        }
    }
}

TEST(ParseJson, TokenSoupNeverCrashes) {
    // Short random mixtures of JSON pieces, valid and not; the result must be a value or an
    // error with valid UTF-8, and a value must dump back to text that parses the same.
    const char* pieces[] = {"{", "}", "[", "]", ",", ":", "\"a\"", "\"", "\\", "1", "-",
                            "e5", "true", "nul", " ", "\n", "\xFF", "\xEF\xBB\xBF", "\"\\u00"};
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    JsonParseOptions strict;
    strict.refuse_duplicate_keys = true;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const std::uint32_t count = next() % 12;
        for (std::uint32_t i = 0; i < count; ++i) {
            text += pieces[next() % std::size(pieces)];
        }
        for (const auto& options : {JsonParseOptions{}, strict}) {
            const auto parsed = parse_json(text, options);
            if (parsed) {
                const auto again = parse_json(dump_compact(*parsed));
                ASSERT_TRUE(again.has_value()) << text;
                EXPECT_EQ(*again, *parsed) << text;
            } else {
                EXPECT_TRUE(is_valid_utf8(parsed.error().message)) << text;
            }
        }
    }
}

TEST(DumpJson, ReplacesInvalidUtf8AndNeverThrows) {
    Json value = Json::object();
    value["bad"] = std::string("a\xFF" "b");
    value["list"] = Json::array({1, "\xC3\xA9"});
    std::string compact;
    ASSERT_NO_THROW(compact = dump_compact(value));
    EXPECT_EQ(compact, "{\"bad\":\"a\xEF\xBF\xBD" "b\",\"list\":[1,\"\xC3\xA9\"]}");
    std::string pretty;
    ASSERT_NO_THROW(pretty = dump_pretty(value));
    EXPECT_EQ(pretty,
              "{\n  \"bad\": \"a\xEF\xBF\xBD" "b\",\n  \"list\": [\n    1,\n    \"\xC3\xA9\"\n  ]\n}");
    EXPECT_TRUE(is_valid_utf8(pretty));
}

TEST(DescribeJsonValue, NamesEachKindAsATypeMismatchDoes) {
    const struct {
        const char* json;
        const char* words;
    } cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"5", "integer `5`"},
        {"-7", "integer `-7`"},
        {"1.5", "floating point `1.5`"},
        {"5.0", "floating point `5.0`"},
        {"1e2", "floating point `100.0`"},
        {"\"x y\"", "string \"x y\""},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        const auto value = parse_json(c.json);
        ASSERT_TRUE(value.has_value()) << c.json;
        EXPECT_EQ(describe_json_value(*value), c.words) << c.json;
    }
    EXPECT_EQ(invalid_type_text(Json(nullptr), "a string"), "invalid type: null, expected a string");
}

TEST(WriteNotesField, AppendsAMemberWithACommaOnlyAfterOthers) {
    std::string out = "{";
    write_notes_field(out, {});
    EXPECT_EQ(out, "{\"notes\":[]");
    out = "{\"a\":1";
    write_notes_field(out, {"q\"\n", std::string("\xff")});
    EXPECT_EQ(out, "{\"a\":1,\"notes\":[\"q\\\"\\n\",\"\xef\xbf\xbd\"]");
}

}  // namespace
}  // namespace vd::util
