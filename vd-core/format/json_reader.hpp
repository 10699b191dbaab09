// File: format/json_reader.hpp
// Reads one import document of format version 1 into an ImportSet. Rows keep the members the
// format knows whose values have the right JSON shape; every other problem becomes a finding
// and reading goes on. Never fails, whatever the bytes hold; accepted values are moved out of
// the parsed document, and what the rows and findings hold is bounded by the document's size.
// Pure functions: safe to call from any thread.
#pragma once

#include "vd-core/format/set.hpp"
#include "vd-core/util/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vd::format {

// What a JSON set may hold besides the parsed document itself, which util::parse_json bounds
// with its own bytes per byte and this allowance.
inline constexpr ReadingLimits JSON_READING_LIMITS{4, std::size_t{24} << 20};

// Fills `set` (made by new_import_set, json_origin true) from the document's bytes. All five
// file labels become "<document name> <table>" first, even when the bytes do not parse.
[[nodiscard]] LoadedSet read_json_set(ImportSet set, std::string_view document_name,
                                      std::string_view bytes,
                                      ReadingLimits limits = JSON_READING_LIMITS);

// The text a message quotes for a value: "None", "True", "False", a string without quotes,
// anything else in compact JSON ("12.0", "[1,2]").
[[nodiscard]] std::string json_scalar_to_text(const Json& value);

}  // namespace vd::format
