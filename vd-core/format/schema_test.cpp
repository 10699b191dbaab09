/*
 * Exercises the schema compiler, the validator and JSON equality, first against a conformance
 * suite read from disk and then against tables written in the code. Schemas given as text pass
 * through parse and, where they should compile, compile_ok; both record a failure yet hand back a
 * usable value, so a broken entry does not crash the test. The suite run compares verdicts and
 * accepts a refused schema only when skip_problem finds the reason in the schema itself. The
 * tables go further and check error kinds, pointers, their order and their number. No test changes
 * shared state, so they can run in any order.
 */
#include "vd-core/format/schema.hpp"

#include "vd-core/util/json.hpp"
#include "vd-core/util/regex.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vd::format {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After bad input
// the caller carries on with a default Json, and the test is already marked as failed.
Json parse(std::string_view text) {
    auto json = util::parse_json(text);
    EXPECT_TRUE(json.has_value()) << text;
    return json ? *json : Json();
}

// Only for schemas that should compile. A test that expects a refusal calls compile_schema itself
// and inspects the error.
CompiledSchema compile_ok(std::string_view text) {
    auto compiled = compile_schema(parse(text));
    EXPECT_TRUE(compiled.has_value()) << text << ": " << (compiled ? "" : compiled.error().detail);
    // CompiledSchema has no default constructor, so the boolean schema `true` stands in after the
    // failure has been recorded. It accepts every instance, so later checks that expect a
    // rejection will fail as well.
    if (!compiled) return *compile_schema(Json(true));
    return *compiled;
}

// Keeps order and duplicates, so comparing the result also checks evaluation order and the number
// of errors: two missing members of the root object give {"", ""}.
std::vector<std::string> pointers_of(const std::vector<SchemaError>& errors) {
    std::vector<std::string> out;
    for (const auto& e : errors) out.push_back(e.instance_pointer);
    return out;
}

// ---------------------------------------------------------------- test-suite conformance

const char* const SUITE_FILES[] = {
    "additionalProperties.json", "allOf.json", "anyOf.json", "boolean_schema.json",
    "const.json", "contains.json", "default.json", "defs.json", "enum.json", "format.json",
    "if-then-else.json", "items.json", "maxItems.json", "maxLength.json", "maximum.json",
    "minItems.json", "minLength.json", "minimum.json", "not.json", "oneOf.json", "pattern.json",
    "properties.json", "ref.json", "required.json", "type.json", "uniqueItems.json",
};

// Keywords a skipped case may be refused for; anything else must compile.
const std::set<std::string> SKIPPABLE = {
    "prefixItems", "patternProperties", "propertyNames", "dependentSchemas",
    "unevaluatedProperties", "$anchor", "$ref", "$id",
};

// The result points into `root`, so it is valid only while `root` lives and stays unchanged. A
// pointer that is malformed or leads nowhere gives nullptr.
const Json* at_pointer(const Json& root, const std::string& pointer) {
    if (pointer.empty()) return &root;
    try {
        // Both the parsing of the pointer text and the checked lookup report failure by throwing,
        // so one handler covers the two.
        const Json& found = root.at(Json::json_pointer(pointer));
        return &found;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Whether a refusal as `unsupported` is justified by what the case's schema really holds.
std::string skip_problem(const Json& schema, const SchemaCompileError& error) {
    // Returns "" for a justified skip and otherwise a text naming the problem, which the suite
    // test prints by comparing it with "".
    if (!SKIPPABLE.contains(error.keyword)) return "keyword " + error.keyword + " is not expected to be skipped";
    const Json* holder = at_pointer(schema, error.schema_pointer);
    // The error must point at an object that really holds the keyword, so a refusal that blames
    // the wrong place is caught. The lookup below depends on this check, as operator[] on a const
    // Json needs the key to exist.
    if (holder == nullptr || !holder->is_object() || !holder->contains(error.keyword)) {
        return "no " + error.keyword + " at " + error.schema_pointer;
    }
    const Json& value = (*holder)[error.keyword];
    if (error.keyword == "$ref") {
        if (!value.is_string()) return "$ref is not a text";
        const auto& text = value.get_ref<const std::string&>();
        // References into the same document are supported, so "#" and "#/$defs/a" may not be
        // refused as unsupported. "#anchor" and references to other documents get past this test
        // and count as fair skips.
        if (text == "#" || text.rfind("#/", 0) == 0) return "$ref " + text + " is local";
    }
    // $id is supported at the root, and an empty pointer means the root, so only a nested $id may
    // be skipped.
    if (error.keyword == "$id" && error.schema_pointer.empty()) return "$id at the root";
    return "";
}

TEST(SchemaSuite, AgreesWithTheTestSuite) {
    const std::filesystem::path folder =
        std::filesystem::path(VD_FIXTURES_DIR) / "json-schema-test-suite" / "draft2020-12";
    // A missing folder, like a missing file below, ends the test at once; otherwise the run could
    // succeed without having checked anything.
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    std::size_t ran = 0, total = 0;
    for (const char* name : SUITE_FILES) {
        SCOPED_TRACE(name);
        std::ifstream in(folder / name, std::ios::binary);
        ASSERT_TRUE(in) << "missing " << name;
        std::stringstream buffer;
        buffer << in.rdbuf();
        auto file = util::parse_json(buffer.str());
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(file->is_array());
        std::map<std::string, std::size_t> skipped;  // keyword -> cases
        for (const auto& group : *file) {
            const Json& schema = group.at("schema");
            const std::string description = group.at("description").get<std::string>();
            // Counted before compiling, so `total` includes refused groups while `ran` counts only
            // cases that were evaluated.
            total += group.at("tests").size();
            auto compiled = compile_schema(schema);
            if (!compiled) {
                const auto& error = compiled.error();
                // `invalid` means the schema itself is wrong, which can't justify a skip here. The
                // failure is recorded and the remaining groups still run.
                if (error.kind != SchemaCompileError::Kind::unsupported) {
                    ADD_FAILURE() << description << ": refused as invalid: " << error.keyword << " at '"
                                  << error.schema_pointer << "': " << error.detail;
                    continue;
                }
                const std::string problem = skip_problem(schema, error);
                EXPECT_EQ(problem, "") << description;
                // All tests of a group share its one schema, so a refusal skips the whole group.
                skipped[error.keyword] += group.at("tests").size();
                continue;
            }
            for (const auto& test : group.at("tests")) {
                const bool expected = test.at("valid").get<bool>();
                const Json& data = test.at("data");
                // validate and is_valid are separate entry points, so both verdicts are held
                // against the suite's answer.
                const auto errors = validate(*compiled, data);
                EXPECT_EQ(errors.empty(), expected)
                    << description << " / " << test.at("description").get<std::string>();
                EXPECT_EQ(is_valid(*compiled, data), expected)
                    << description << " / " << test.at("description").get<std::string>();
                ++ran;
            }
        }
        for (const auto& [keyword, cases] : skipped) {
            std::cout << "[ skipped  ] " << name << ": " << cases << " cases need " << keyword << "\n";
        }
    }
    std::cout << "[ suite    ] ran " << ran << " of " << total << " cases\n";
}

// ---------------------------------------------------------------- compilation

TEST(SchemaCompile, RefusesWhatItDoesNotSupport) {
    struct Case {
        const char* schema;
        SchemaCompileError::Kind kind;
        const char* keyword;
        const char* pointer;
    };
    using K = SchemaCompileError::Kind;
    // The pointer names the schema object that holds the keyword, not the keyword: an unknown
    // member inside "a" gives "/properties/a". For {"not": 3} the subschema is no object, hence
    // the empty keyword and "/not". The last two entries are reference loops that never move to a
    // smaller part of the instance: "#" leads straight back to itself, and a reaches b through
    // allOf while b returns to a through not. Following them would never end.
    const Case cases[] = {
        {R"({"properties": {"a": {"frobnicate": 1}}})", K::unsupported, "frobnicate", "/properties/a"},
        {R"({"patternProperties": {"^a": true}})", K::unsupported, "patternProperties", ""},
        {R"({"$ref": "http://example.com/s.json"})", K::unsupported, "$ref", ""},
        {R"({"$ref": "#anchor"})", K::unsupported, "$ref", ""},
        {R"({"$defs": {"a": {"$id": "a.json"}}})", K::unsupported, "$id", "/$defs/a"},
        {R"({"$schema": "http://json-schema.org/draft-07/schema#"})", K::unsupported, "$schema", ""},
        {R"({"allOf": [{"type": "strin"}]})", K::invalid, "type", "/allOf/0"},
        {R"({"minLength": -1})", K::invalid, "minLength", ""},
        {R"({"maxLength": 1.5})", K::invalid, "maxLength", ""},
        {R"({"pattern": "(unclosed"})", K::invalid, "pattern", ""},
        {R"({"required": [1]})", K::invalid, "required", ""},
        {R"({"items": [true]})", K::invalid, "items", ""},
        {R"({"anyOf": []})", K::invalid, "anyOf", ""},
        {R"({"$ref": "#/$defs/missing"})", K::invalid, "$ref", ""},
        {R"({"not": 3})", K::invalid, "", "/not"},
        {R"({"multipleOf": 0})", K::invalid, "multipleOf", ""},
        {R"({"$ref": "#"})", K::invalid, "$ref", ""},
        {R"({"$defs": {"a": {"allOf": [{"$ref": "#/$defs/b"}]}, "b": {"not": {"$ref": "#/$defs/a"}}},
            "properties": {"x": {"$ref": "#/$defs/a"}}})", K::invalid, "$ref", "/$defs/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schema);
        auto compiled = compile_schema(parse(c.schema));
        // Has to be an ASSERT, since reading error() below needs a refused result.
        ASSERT_FALSE(compiled.has_value());
        EXPECT_EQ(compiled.error().kind, c.kind);
        EXPECT_EQ(compiled.error().keyword, c.keyword);
        EXPECT_EQ(compiled.error().schema_pointer, c.pointer);
    }
}

// 2.0 is accepted as the count 2. In the pointer, ~0 stands for ~ and ~1 for /, so "a~0b~1c" finds
// "a~b/c". The "#" reference is allowed here because it sits under properties: each round descends
// one member, so a finite instance ends it.
TEST(SchemaCompile, AcceptsIntegralCountsAndRecursiveRefs) {
    const auto schema = compile_ok(R"({"maxLength": 2.0,
        "$defs": {"a~b/c": {"type": "integer"}},
        "properties": {"x": {"$ref": "#/$defs/a~0b~1c"}, "self": {"$ref": "#"}}})");
    // maxLength applies only to strings and properties only to objects, so one schema serves both
    // kinds of instance.
    EXPECT_TRUE(is_valid(schema, parse(R"("ab")")));
    EXPECT_FALSE(is_valid(schema, parse(R"("abc")")));
    EXPECT_TRUE(is_valid(schema, parse(R"({"self": {"self": {"x": 3}}})")));
    EXPECT_EQ(pointers_of(validate(schema, parse(R"({"self": {"self": {"x": 3.5}}})"))),
              std::vector<std::string>{"/self/self/x"});
}

// ---------------------------------------------------------------- error placement

TEST(SchemaValidate, PlacesLeafErrorsWhereTheyBelong) {
    struct Case {
        const char* schema;
        const char* instance;
        std::vector<std::string> pointers;
    };
    // Pointers are listed in evaluation order. In the first case the missing a and b give two
    // errors at the root, and the unknown "x/y~z" gives "/x~1y~0z". In the combinator case b = 5
    // fails oneOf because both branches accept it, and [1, 1.0] fails uniqueItems because the
    // numbers are equal. Failed branches of anyOf add no errors of their own. In the type case 7
    // is also outside the enum, yet only the type error is reported.
    const Case cases[] = {
        // required at the object, unknown members at their own place
        {R"({"required": ["a", "b"], "properties": {"a": {}}, "additionalProperties": false})",
         R"({"x/y~z": 1})", {"", "", "/x~1y~0z"}},
        // properties and items pass inner errors through
        {R"({"properties": {"list": {"items": {"type": "string"}}}})", R"({"list": ["a", 2, "c", 4]})",
         {"/list/1", "/list/3"}},
        // allOf, $ref and then pass through; one error per failed leaf
        {R"({"$defs": {"s": {"maxLength": 1}}, "allOf": [{"properties": {"a": {"$ref": "#/$defs/s"}}}],
            "if": {"required": ["a"]}, "then": {"properties": {"b": {"minimum": 3}}}})",
         R"({"a": "xy", "b": 1})", {"/a", "/b"}},
        // anyOf, oneOf, not, contains, enum, const, uniqueItems: one error at the instance
        {R"({"properties": {"a": {"anyOf": [{"type": "string"}, {"minimum": 5}]},
                            "b": {"oneOf": [{"minimum": 1}, {"maximum": 9}]},
                            "c": {"not": {"type": "null"}},
                            "d": {"contains": {"const": 1}},
                            "e": {"enum": ["x", 2]},
                            "f": {"const": {"k": [1]}},
                            "g": {"uniqueItems": true}}})",
         R"({"a": 1, "b": 5, "c": null, "d": [2, 3], "e": "y", "f": {"k": [2]}, "g": [1, 1.0]})",
         {"/a", "/b", "/c", "/d", "/e", "/f", "/g"}},
        // a type error is the one error of its place
        {R"({"properties": {"a": {"type": "string", "enum": ["x"], "minLength": 3}}})", R"({"a": 7})",
         {"/a"}},
        {R"({"type": "object"})", R"([1])", {""}},
        {R"(false)", R"(1)", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schema);
        const auto schema = compile_ok(c.schema);
        const auto errors = validate(schema, parse(c.instance));
        EXPECT_EQ(pointers_of(errors), c.pointers);
        for (const auto& e : errors) EXPECT_FALSE(e.message.empty());
        // Every instance in the table is invalid, so the quick verdict must be false wherever
        // validate lists errors.
        EXPECT_FALSE(is_valid(schema, parse(c.instance)));
    }
}

// The nested quantifiers can split the run of 40 a's in exponentially many ways, and the final b
// makes every one fail.
TEST(SchemaValidate, PatternOverTheLimitIsNeverAPass) {
    const std::string evil = R"(^(a+)+$)";
    const std::string subject = std::string(40, 'a') + "b";
    auto regex = util::Regex::compile(evil);
    ASSERT_TRUE(regex.has_value());
    // Establishes the precondition of the rest: the search must end at the limit, not in a plain
    // mismatch, or the schemas below would be testing something else.
    ASSERT_EQ(regex->search(subject), util::MatchOutcome::limit);

    const Json value = Json(subject);
    // Serialising the pattern as a JSON string adds the quotes and any escapes, so it can be
    // spliced into the schema texts.
    const std::string p = util::dump_compact(Json(evil));
    // The wrappers are places where a limit could get lost. Treated as a mismatch it would satisfy
    // `not`; treated as a match it would satisfy anyOf and oneOf; and the `if` case has both
    // branches true, so either reading would let it through.
    const std::string schemas[] = {
        R"({"pattern": )" + p + "}",
        R"({"not": {"pattern": )" + p + "}}",
        R"({"anyOf": [{"pattern": )" + p + R"(}, {"type": "integer"}]})",
        R"({"oneOf": [{"pattern": )" + p + R"(}, {"type": "integer"}]})",
        R"({"if": {"pattern": )" + p + R"(}, "then": true, "else": true})",
        R"({"items": {"pattern": )" + p + "}}",
        R"({"contains": {"pattern": )" + p + "}}",
    };
    for (const auto& text : schemas) {
        SCOPED_TRACE(text);
        const auto schema = compile_ok(text);
        // items and contains ignore anything but arrays, so those two schemas get the subject as
        // the single element of a list.
        const Json instance = text.find("items") != std::string::npos ||
                                      text.find("contains") != std::string::npos
                                  ? Json::array({value})
                                  : value;
        EXPECT_FALSE(is_valid(schema, instance));
        EXPECT_EQ(validate(schema, instance).size(), 1u);
    }
}

TEST(SchemaValidate, CountsCharactersNotBytes) {
    // Two emoji are 2 characters but 8 bytes in UTF-8, and the dot in the pattern must likewise
    // consume a whole character. The last check counts an embedded U+0000 as one: 5 + 1 + 5 = 11,
    // exactly the maximum.
    const auto schema = compile_ok(R"({"minLength": 2, "maxLength": 2, "pattern": "^.{2}$"})");
    EXPECT_TRUE(is_valid(schema, parse(R"("💩💩")")));
    EXPECT_TRUE(is_valid(schema, parse(R"("αβ")")));
    EXPECT_FALSE(is_valid(schema, parse(R"("αβγ")")));
    EXPECT_TRUE(is_valid(compile_ok(R"({"maxLength": 11})"), parse(R"("hello\u0000there")")));
}

TEST(SchemaValidate, PatternsFollowEcmaScript) {
    struct Case {
        const char* pattern;
        const char* text;  // a JSON string
        bool matches;
    };
    // Patterns are written as they stand inside JSON text, so `\\d` here reaches the regex engine
    // as `\d`. The dot must refuse ECMA's line terminators, among them "\r" and U+2028, while
    // `[\s\S]` crosses line breaks, which is how the lookahead finds "/edit" on the second line.
    const Case cases[] = {
        {R"(^\\d+$)", R"("123")", true},
        {R"(^\\d+$)", R"("١٢٣")", false},  // Arabic-Indic digits are not \d in ECMA
        {R"(^[\\w-]+$)", R"("a_b-c")", true},
        {R"(^\\w+$)", R"("é")", false},
        {R"(^\\p{Letter}+$)", R"("héllo")", true},
        {R"(^\\P{Letter}$)", R"("1")", true},
        {R"(^\\u00e9$)", R"("é")", true},
        {R"(^a.b$)", R"("a\rb")", false},
        {R"(^a.b$)", R"("a\u2028b")", false},
        {R"(^a.b$)", R"("a💩b")", true},
        {R"(^[.]$)", R"(".")", true},
        {R"(^\\.$)", R"("x")", false},
        {R"(^(?![\\s\\S]*/edit)x)", R"("x\n/edit")", false},
        {R"(^\\S(.*\\S)?$)", R"("a b")", true},
        {R"(^\\S(.*\\S)?$)", R"("a\u00a0")", false},
        // ECMA's white space: U+FEFF is, U+0085 is not; the same inside a class
        {R"(^\\s$)", R"("\ufeff")", true},
        {R"(^\\s$)", R"("\u0085")", false},
        {R"(^[^@\\s]$)", R"("\u0085")", true},
        {R"(^[\\S]$)", R"("\ufeff")", false},
        {R"(^[\\S]$)", R"("💩")", true},
        {R"(^[\\D]$)", R"("١")", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        // The pattern goes between the quotes unescaped, so a new entry must already be valid JSON
        // string content.
        const auto schema = compile_ok(std::string(R"({"pattern": ")") + c.pattern + "\"}");
        EXPECT_EQ(is_valid(schema, parse(c.text)), c.matches);
    }
}

TEST(SchemaValidate, EqualityIgnoresMemberOrderAndNumberForm) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // -1 and 18446744073709551615 share the same 64-bit pattern, so a comparison that merely casts
    // one to the other's type would wrongly call them equal.
    const Case cases[] = {
        {R"({"a": 1, "b": [1, {"c": null}]})", R"({"b": [1.0, {"c": null}], "a": 1})", true},
        {R"({"a": false})", R"({"a": 0})", false},
        {R"(true)", R"(1)", false},
        {R"(1)", R"(1.0)", true},
        {R"(18446744073709551615)", R"(18446744073709551615)", true},
        {R"(-1)", R"(18446744073709551615)", false},
        {R"(0.1)", R"(0.10)", true},
        {R"([1, 2])", R"([2, 1])", false},
        {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
        {R"("1")", R"(1)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(json_equal(parse(c.a), parse(c.b)), c.equal);
        // uniqueItems must agree with equality
        const auto unique = compile_ok(R"({"uniqueItems": true})");
        // The two values form one list, which is unique exactly when they differ. const and enum
        // below put `a` in the schema and `b` in the instance, so all the routes must give the
        // same answer as json_equal.
        Json pair = Json::array({parse(c.a), parse(c.b)});
        EXPECT_EQ(is_valid(unique, pair), !c.equal);
        EXPECT_EQ(is_valid(compile_ok(std::string(R"({"const": )") + c.a + "}"), parse(c.b)), c.equal);
        EXPECT_EQ(is_valid(compile_ok(std::string(R"({"enum": [)") + c.a + "]}"), parse(c.b)), c.equal);
    }
    EXPECT_FALSE(is_valid(compile_ok(R"({"uniqueItems": true})"), parse("[1.0, 1.00, 1]")));
}

TEST(SchemaValidate, UniqueItemsOnALargeList) {
    const auto schema = compile_ok(R"({"uniqueItems": true, "items": {"type": "string"}})");
    Json list = Json::array();
    // At this size, comparing every pair would take about 5 billion comparisons.
    for (int i = 0; i < 100000; ++i) list.push_back("keyword " + std::to_string(i));
    EXPECT_TRUE(validate(schema, list).empty());
    // Repeats the element at index 77. The one error belongs to the list as a whole, so its
    // pointer is "" and not "/100000".
    list.push_back("keyword 77");
    const auto errors = validate(schema, list);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].instance_pointer, "");

    Json objects = Json::array();
    for (int i = 0; i < 100000; ++i) objects.push_back(Json{{"n", i}, {"s", "x"}});
    EXPECT_TRUE(is_valid(compile_ok(R"({"uniqueItems": true})"), objects));
    // Equals the element at index 5 although its members are swapped and 5.0 is a float. Any
    // ordering or hashing used to find duplicates must therefore agree with json_equal, not with
    // the serialised text.
    objects.push_back(Json{{"s", "x"}, {"n", 5.0}});
    EXPECT_FALSE(is_valid(compile_ok(R"({"uniqueItems": true})"), objects));
}

TEST(SchemaValidate, NumbersCompareByValue) {
    // The maximum is 2^64 - 1, beyond the signed 64-bit range. The rejected values each break one
    // keyword: -5.5 is a multiple of 0.5 but below the minimum, and 0.25 is in range but no
    // multiple.
    const auto schema = compile_ok(R"({"minimum": -5, "maximum": 18446744073709551615,
        "exclusiveMaximum": 1e300, "multipleOf": 0.5})");
    EXPECT_TRUE(is_valid(schema, parse("18446744073709551614")));
    EXPECT_TRUE(is_valid(schema, parse("-4.5")));
    EXPECT_FALSE(is_valid(schema, parse("-5.5")));
    EXPECT_FALSE(is_valid(schema, parse("0.25")));
    EXPECT_TRUE(is_valid(compile_ok(R"({"type": "integer"})"), parse("1.0")));
    EXPECT_FALSE(is_valid(compile_ok(R"({"type": "integer"})"), parse("1.5")));
    // The quotient, about 8.1e308, is larger than the greatest double (about 1.8e308) and
    // overflows to infinity; this must count as not a multiple.
    EXPECT_FALSE(is_valid(compile_ok(R"({"multipleOf": 0.123456789})"), parse("1e308")));
}

}  // namespace
}  // namespace vd::format
