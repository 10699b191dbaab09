// File: util/regex.hpp
// The one regular-expression engine of the program: PCRE2 compiled with UTF, UCP,
// DOLLAR_ENDONLY and MATCH_INVALID_UTF, JIT-compiled where available, and run under a match
// limit (10,000,000 steps), a depth and heap limit for the interpreter and a 4 MB JIT stack.
// A match that hits a limit is reported as `MatchOutcome::limit`, never as a match and never
// as a crash; so is any other failure of the engine to decide. An invalid UTF-8 sequence in a
// subject is no character: it never matches, not even `.`. A compiled `Regex` is immutable
// and may be used from many threads at once (match data is per call); copies share it.
#pragma once

#include "vd-core/util/result.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::util {

enum class MatchOutcome { match, no_match, limit };

struct RegexError {
    std::string message;  // PCRE2's text with the offset into the pattern
    std::size_t offset = 0;
};

// One capture group of a match: nullopt when the group did not take part.
using Capture = std::optional<std::string_view>;

struct RegexMatch {
    MatchOutcome outcome = MatchOutcome::no_match;
    // Filled only for a match: groups[0] is the whole match, then one entry per group of the
    // pattern; views into the subject.
    std::vector<Capture> groups;
};

class Regex {
public:
    // Compiles `pattern`. PCRE2 syntax; named groups "(?<name>...)" and "(?P<name>...)".
    [[nodiscard]] static Result<Regex, RegexError> compile(std::string_view pattern);

    // Anchored at both ends: the whole subject must match.
    [[nodiscard]] MatchOutcome full_match(std::string_view subject) const;
    [[nodiscard]] RegexMatch full_match_groups(std::string_view subject) const;

    // Finds the first match anywhere in the subject.
    [[nodiscard]] MatchOutcome search(std::string_view subject) const;
    [[nodiscard]] RegexMatch search_groups(std::string_view subject) const;

    // Finds the first match that starts at byte `start` or later. The text before `start`
    // still counts as context (for `\b` and lookbehind), unlike a search on the cut subject.
    // A `start` beyond the subject gives no match. REQUIRES: `start` is not inside a character.
    [[nodiscard]] RegexMatch search_groups(std::string_view subject, std::size_t start) const;

    // Number of the named group, or nullopt when the pattern has no such group.
    [[nodiscard]] std::optional<std::size_t> group_number(std::string_view name) const;

    // Convenience: true only for MatchOutcome::match.
    [[nodiscard]] bool matches(std::string_view subject) const {
        return full_match(subject) == MatchOutcome::match;
    }

    [[nodiscard]] const std::string& pattern() const { return m_pattern; }

private:
    struct Impl;
    explicit Regex(std::shared_ptr<const Impl> impl, std::string pattern);
    std::shared_ptr<const Impl> m_impl;
    std::string m_pattern;
};

}  // namespace vd::util
