// File: format/field_formats.hpp
// The text formats of the import format's fields: eight anchored patterns (compiled once on
// first use, shared by all threads), the date-or-timestamp test, the safe-name and picture
// tests, and the check of a row's file-name columns. A value whose match runs over the regex
// match limit counts as not matching.
#pragma once

#include "vd-core/format/set.hpp"
#include "vd-core/util/regex.hpp"
#include "vd-core/util/safe_name.hpp"

#include <string_view>
#include <vector>

namespace vd::format {

[[nodiscard]] const util::Regex& bundle_item_pattern();
[[nodiscard]] const util::Regex& http_address_pattern();
[[nodiscard]] const util::Regex& date_time_pattern();
[[nodiscard]] const util::Regex& review_source_id_pattern();
[[nodiscard]] const util::Regex& sha512_hex_pattern();
[[nodiscard]] const util::Regex& standard_code_pattern();
[[nodiscard]] const util::Regex& source_id_pattern();
[[nodiscard]] const util::Regex& store_key_pattern();

// True when the text begins with "YYYY-MM-DD" (ASCII digits) naming a real day of the
// proleptic Gregorian calendar; what follows the ten characters is not looked at.
[[nodiscard]] bool is_calendar_date(std::string_view text);
// date_time_pattern plus a real Gregorian date in the first ten characters.
[[nodiscard]] bool is_date_or_timestamp(std::string_view text);
// Not empty, no leading "/", no ".." anywhere, no backslash.
using util::is_safe_relative_name;
// A safe relative name ending (ASCII case ignored) in .png, .jpg, .jpeg or .webp after at
// least one character.
[[nodiscard]] bool is_picture_path(std::string_view text);

// Appends one finding per bad name in the row's file-name columns (banner_path, cover_path,
// file_path, logo_path, preview_pdf_path, preview_video_path, then previews): the first of
// unsafe name, outside images/ and files/, not a file of the set. Values that are not texts
// or lists of texts are left to the kind checks.
void check_set_file_paths(const ImportSet& set, const ImportRow& row, std::string_view file_label,
                          std::vector<SetIssue>& findings);

}  // namespace vd::format
