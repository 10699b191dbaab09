// File: util/text.hpp
// UTF-8 text helpers. Lengths and prefixes count Unicode characters (code points), never
// bytes. White space is the Unicode White_Space property (U+0085 and U+00A0 included,
// U+200B not). Case mapping is ICU's full mapping ("ß" upper-cases to "SS").
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vd::util {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Byte offset of the first invalid sequence, or nullopt when the text is valid UTF-8.
[[nodiscard]] std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// Replaces every invalid sequence with U+FFFD (one per maximal invalid subpart, as ICU does).
[[nodiscard]] std::string repair_utf8(std::string_view text);

// Decodes one code point at `pos`, advancing `pos`. An invalid sequence yields U+FFFD and
// advances past its maximal invalid subpart. REQUIRES: pos < text.size().
[[nodiscard]] char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Number of code points. An invalid sequence counts as one, as `repair_utf8` would replace it
// with one U+FFFD.
[[nodiscard]] std::size_t char_length(std::string_view text);

// The first `count` code points (the whole text when shorter); never cuts inside a character.
[[nodiscard]] std::string_view char_prefix(std::string_view text, std::size_t count);

// Unicode White_Space.
[[nodiscard]] bool is_white_space(char32_t cp);

// Removes leading and trailing White_Space.
[[nodiscard]] std::string_view trim(std::string_view text);

// True when every character is White_Space (the empty text is blank).
[[nodiscard]] bool is_blank(std::string_view text);

// Full Unicode lower/upper case mapping (root locale). Invalid UTF-8 is repaired first.
[[nodiscard]] std::string to_lower(std::string_view text);
[[nodiscard]] std::string to_upper(std::string_view text);

// ASCII-only lower case (other bytes unchanged).
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Makes a text one line: every control character (C0, DEL, C1) becomes a space, then every
// run of White_Space becomes one space; the result is trimmed. Invalid UTF-8 is repaired.
[[nodiscard]] std::string one_line(std::string_view text);

// Cuts a text to at most `max_chars` characters: a longer text keeps its first
// `max_chars - 3` characters followed by "..." (below 3, just the first `max_chars`).
[[nodiscard]] std::string cut_with_ellipsis(std::string_view text, std::size_t max_chars);

// Escapes plain text for HTML: "&" to "&amp;", then "<" to "&lt;", then ">" to "&gt;";
// quotes and every other character stay.
[[nodiscard]] std::string escape_html(std::string_view text);

// Replaces every occurrence of the character `from` by `replacement` (which may be empty or
// longer); every other byte is copied unchanged, invalid UTF-8 included.
[[nodiscard]] std::string replace_char_with_text(std::string_view text, char32_t from,
                                                 std::string_view replacement);

// ICU character properties: Alphabetic; general category Nd, Nl or No; Uppercase.
[[nodiscard]] bool is_alphabetic(char32_t cp);
[[nodiscard]] bool is_numeric(char32_t cp);
[[nodiscard]] bool is_uppercase(char32_t cp);

}  // namespace vd::util
