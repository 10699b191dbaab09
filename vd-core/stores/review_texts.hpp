// File: stores/review_texts.hpp
// Text helpers of the store sources: HTML made plain text, plain replacement of every
// occurrence of a text, review dates and reviewer names in the form a review draft holds,
// and price texts read as cents. Pure functions, safe from any thread; the patterns are
// compiled once on first use and shared.
#pragma once

#include "vd-core/util/regex.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vd::stores {

// A line break tag, a closing paragraph tag, or any other tag (which may span lines).
[[nodiscard]] const util::Regex& html_tag_pattern();

// Tags beginning "<br" and "</p>" become line feeds, every other tag goes; then "&amp;",
// "&lt;", "&gt;", "&quot;", "&#39;", "&nbsp;" are decoded one after the other; the result is
// trimmed. Linear in the text's length.
[[nodiscard]] std::string html_to_text(std::string_view html);

// Every non-overlapping occurrence of `from` (not empty) replaced by `to`, left to right.
[[nodiscard]] std::string replace_every(std::string_view text, std::string_view from, std::string_view to);


// "YYYY-MM-DD", optionally a time, seconds, a fraction and a zone; the whole text.
[[nodiscard]] const util::Regex& iso_date_pattern();
// "M/D/YYYY" at the start of a text.
[[nodiscard]] const util::Regex& us_date_pattern();

// A calendar date, or a timestamp "YYYY-MM-DDThh:mm:ss" with "Z" or "+hh:mm" when the text
// has both a time and a zone; none for any other form. The digits are not checked against
// the calendar.
[[nodiscard]] std::optional<std::string> normalize_review_date(std::string_view text);

// A short public name, never empty: "Teacher" for a blank name, an e-mail address or a
// link; else the first word and the last word's initial ("Jane D."); at most 64 characters.
[[nodiscard]] std::string reviewer_display_name(std::string_view text);

// "12", "12.5", "+3.50" to whole cents; none for a negative price, a sign or other character
// in the wrong place, a cents part that does not start with two ASCII digits, or a value
// beyond 64 bits. Characters after the two cents digits are ignored.
[[nodiscard]] std::optional<std::int64_t> parse_price_cents(std::string_view text);

}  // namespace vd::stores
