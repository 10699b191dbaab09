// File: util/json.hpp
// JSON helpers over nlohmann::ordered_json (member order is kept everywhere). Parsing never
// throws, takes time in proportion to the text, stops once the value would hold more memory
// than a bound proportional to the text, and refuses nesting deeper than 64 before a value is
// built (the library's copy and dump recurse, so a very deep document would otherwise overflow
// the stack). Dumping never throws: invalid UTF-8 inside strings is replaced with U+FFFD.
#pragma once

#include "vd-core/util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vd {
using Json = nlohmann::ordered_json;
}

namespace vd::util {

inline constexpr std::size_t JSON_MAX_DEPTH = 64;

// The default bound on what a parsed value may hold: this many bytes per byte of text, plus
// the allowance, counted as the value is built.
inline constexpr std::size_t JSON_MEMORY_PER_BYTE = 8;
inline constexpr std::size_t JSON_MEMORY_ALLOWANCE = std::size_t{24} << 20;

struct JsonParseOptions {
    bool refuse_bom = false;             // a leading U+FEFF is an error (else skipped)
    bool refuse_duplicate_keys = false;  // a repeated member name is an error (else last wins)
    std::size_t max_depth = JSON_MAX_DEPTH;
    // Bytes the value may hold (0: JSON_MEMORY_PER_BYTE per byte plus JSON_MEMORY_ALLOWANCE).
    std::size_t max_memory = 0;
};

struct JsonParseError {
    std::string message;  // valid UTF-8; names the line and column where there is one
    std::size_t line = 0;    // from 1; 0 when unknown
    std::size_t column = 0;  // from 1; 0 when unknown
    bool too_large = false;  // the value would hold more than the memory bound allows
};

[[nodiscard]] Result<Json, JsonParseError> parse_json(std::string_view text,
                                                      const JsonParseOptions& options = {});

// Compact form, members in document order, invalid UTF-8 replaced.
[[nodiscard]] std::string dump_compact(const Json& value);

// Pretty form with two-space indentation, invalid UTF-8 replaced.
[[nodiscard]] std::string dump_pretty(const Json& value);

// What a value is, in the words of a type mismatch ("invalid type: {found}, expected {}"):
// "null", "boolean `true`", "integer `5`", "floating point `1.5`" (as dumped, so 5.0 stays
// "5.0"), "string \"x\"" (the text as it is), "sequence", "map".
[[nodiscard]] std::string describe_json_value(const Json& value);

// "invalid type: {found}, expected {expected}" with `found` from describe_json_value.
[[nodiscard]] std::string invalid_type_text(const Json& found, std::string_view expected);

// Appends the member "notes" (a comma first unless `out` ends with "{") holding `notes` as a
// JSON array of strings, escaped as dump_compact does; never fails.
void write_notes_field(std::string& out, const std::vector<std::string>& notes);

}  // namespace vd::util
