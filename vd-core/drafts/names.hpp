// File: drafts/names.hpp
// The small name rules every draft source shares: slugs, subjects from folder names, grades
// from titles, the path texts of a draft (relative to its root, joined by "/") and the way
// back, lexical path equality, and the three fixed orders. Paths are compared by their
// components: repeated "/", a trailing "/" and "." components after the first do not count;
// ".." and links are never resolved and the file system is never consulted.
// All functions are pure and may run on any thread at once; the patterns are compiled once,
// on first use, and shared read-only.
#pragma once

#include "vd-core/drafts/records.hpp"
#include "vd-core/util/regex.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::drafts {

struct SubjectAlias {
    std::string_view alias;    // lower-case ASCII
    std::string_view subject;  // one of format::SUBJECT_NAMES
};

extern const std::array<SubjectAlias, 69> SUBJECT_ALIASES;

[[nodiscard]] const util::Regex& slug_pattern();
[[nodiscard]] const util::Regex& ordinal_grade_pattern();
[[nodiscard]] const util::Regex& grade_word_pattern();
[[nodiscard]] const util::Regex& k_range_pattern();

// Only a-z, 0-9 and "-", at most 100 characters, no "-" at either end; possibly empty.
[[nodiscard]] std::string slugify(std::string_view text);

// The subject a folder name, product type or tag stands for, spelled as the format spells it.
[[nodiscard]] std::optional<std::string> subject_from_name(std::string_view text);

// Distinct grade codes named in a text, in grade rank order.
[[nodiscard]] std::vector<std::string> parse_grades(std::string_view text);

// Adds "K" for 0 and the number otherwise, from `first` to `last`; nothing when `last` is
// below `first` or more than 12 above it. Codes already in the list are not added again.
void add_grade_range(std::uint32_t first, std::uint32_t last, std::vector<std::string>& codes);

// Stable, by format::grade_rank.
void sort_by_grade_rank(std::vector<std::string>& codes);

// Every occurrence of either character becomes `replacement`; other bytes are copied.
[[nodiscard]] std::string replace_separators(std::string_view text, char32_t first,
                                             char32_t second, std::string_view replacement);

// Same length in bytes and equal once A-Z are folded to a-z; nothing else is folded.
[[nodiscard]] bool equals_ignore_case(std::string_view a, std::string_view b);

// The text of `path` relative to `root` ("." for the root itself), or the whole path as text
// when `root` is no component prefix of it. Invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string make_relative_path(const std::filesystem::path& root,
                                             const std::filesystem::path& path);

// Back from a draft's path text: a text beginning "/" as it is, "." the root, else the root
// with each "/"-separated piece appended.
[[nodiscard]] std::filesystem::path resolve_in_root(const std::filesystem::path& root,
                                                    std::string_view text);

// The last component when it is a plain name (not "/", "." or ".."); a view into `path`.
[[nodiscard]] std::optional<std::string_view> last_name(const std::filesystem::path& path);

[[nodiscard]] bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Stable, component by component; a root "/" before any name, names byte by byte.
void sort_paths(std::vector<std::filesystem::path>& paths);
// True when `a` sorts before `b` in that order.
[[nodiscard]] bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Stable: larger `modified` first, then `path` in plain byte order.
void sort_choices_newest_first(std::vector<FileChoice>& choices);

}  // namespace vd::drafts
