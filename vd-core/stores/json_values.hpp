// File: stores/json_values.hpp
// Whole numbers of store answers. nlohmann keeps non-negative numbers as unsigned and
// 5.0 or 1e2 as floats; these helpers take only numbers written as integers that fit.
// Pure; safe from any thread.
#pragma once

#include "vd-core/util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vd::stores {

// An integer within the signed 64-bit range, or none.
[[nodiscard]] std::optional<std::int64_t> json_int64(const Json& value);
// The member of an object, or null when absent or `object` is no object.
[[nodiscard]] const Json* json_member(const Json& object, const char* key);
// A text member's value; empty when absent or of another type.
[[nodiscard]] std::string json_text_or_empty(const Json& object, const char* key);

// A non-negative integer within the unsigned 64-bit range, or none.
[[nodiscard]] std::optional<std::uint64_t> json_uint64(const Json& value);

}  // namespace vd::stores
