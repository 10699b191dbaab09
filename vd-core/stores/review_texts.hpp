// File: stores/review_texts.hpp
// Text helpers of the store sources: HTML made plain text, and plain replacement of every
// occurrence of a text. Pure functions, safe from any thread; `html_tag_pattern` is compiled
// once on first use and shared.
#pragma once

#include "vd-core/util/regex.hpp"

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

}  // namespace vd::stores
