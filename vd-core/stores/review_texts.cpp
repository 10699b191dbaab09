#include "vd-core/stores/review_texts.hpp"

#include "vd-core/util/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

namespace vd::stores {

const util::Regex& html_tag_pattern() {
    static const util::Regex pattern = util::Regex::compile("(?is)<br\\s*/?>|</p>|<[^>]*>").value();
    return pattern;
}

std::string replace_every(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        const auto hit = from.empty() ? std::string_view::npos : text.find(from, start);
        if (hit == std::string_view::npos) {
            out.append(text.substr(start));
            return out;
        }
        out.append(text.substr(start, hit - start));
        out.append(to);
        start = hit + from.size();
    }
}

namespace {

// Whether `text` begins with `lower` (lower-case ASCII), ASCII letters compared in any case.
bool starts_with_ascii_lower(std::string_view text, std::string_view lower) {
    if (text.size() < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

std::string html_to_text(std::string_view html) {
    // Every match of the tag pattern starts at a "<" and ends at the first ">" after it, and
    // where no ">" follows there is no match at all; scanning for the two characters finds
    // the same matches as the pattern, without its quadratic search over "<<<<...".
    std::string text;
    text.reserve(html.size());
    std::size_t pos = 0;
    // Byte loops rather than find: a text of many short tags would pay a call per tag.
    const auto next = [&html](std::size_t from, char c) {
        while (from < html.size() && html[from] != c) ++from;
        return from < html.size() ? from : std::string_view::npos;
    };
    while (pos < html.size()) {
        const auto open = next(pos, '<');
        const auto close = open == std::string_view::npos ? std::string_view::npos : next(open, '>');
        if (close == std::string_view::npos) {
            text.append(html.substr(pos));
            break;
        }
        text.append(html.substr(pos, open - pos));
        // Compared in place: a copy of each tag would cost an allocation per tag.
        const std::string_view tag = html.substr(open, close + 1 - open);
        if (starts_with_ascii_lower(tag, "<br") || (tag.size() == 4 && starts_with_ascii_lower(tag, "</p>"))) {
            text.push_back('\n');
        }
        pos = close + 1;
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> entities = {{
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "},
    }};
    if (text.find('&') != std::string::npos) {
        for (const auto& [entity, character] : entities) {
            text = replace_every(text, entity, character);
        }
    }
    return std::string(util::trim(text));
}

const util::Regex& iso_date_pattern() {
    static const util::Regex pattern =
        util::Regex::compile(
            R"(^(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}:\d{2})(:\d{2})?(?:\.\d+)?\s*(Z|UTC|GMT|[+-]\d{2}:?\d{2})?)?$)")
            .value();
    return pattern;
}

const util::Regex& us_date_pattern() {
    static const util::Regex pattern = util::Regex::compile(R"(^(\d{1,2})/(\d{1,2})/(\d{4}))").value();
    return pattern;
}

namespace {

// Counted in characters: the digits may come from any script.
std::string pad_to_two(std::string_view digits) {
    return util::char_length(digits) < 2 ? "0" + std::string(digits) : std::string(digits);
}

std::string rewrite_zone(std::string_view zone) {
    if (zone == "Z" || zone == "UTC" || zone == "GMT") return "Z";
    if (util::char_length(zone) == 5) {
        const std::string_view head = util::char_prefix(zone, 3);
        return std::string(head) + ":" + std::string(zone.substr(head.size()));
    }
    return std::string(zone);
}

bool is_letter_or_digit(char32_t cp) {
    return util::is_alphabetic(cp) || util::is_numeric(cp);
}

bool all_ascii_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> normalize_review_date(std::string_view text) {
    text = util::trim(text);
    const util::RegexMatch iso = iso_date_pattern().full_match_groups(text);
    if (iso.outcome == util::MatchOutcome::match) {
        std::string out(*iso.groups[1]);
        if (iso.groups[2] && iso.groups[4]) {
            out += "T";
            out += *iso.groups[2];
            out += iso.groups[3] ? std::string(*iso.groups[3]) : std::string(":00");
            out += rewrite_zone(*iso.groups[4]);
        }
        return out;
    }
    const util::RegexMatch us = us_date_pattern().search_groups(text);
    if (us.outcome == util::MatchOutcome::match) {
        return std::string(*us.groups[3]) + "-" + pad_to_two(*us.groups[1]) + "-" + pad_to_two(*us.groups[2]);
    }
    return std::nullopt;
}

std::string reviewer_display_name(std::string_view text) {
    constexpr std::size_t MOST_CHARS = 64;
    text = util::trim(text);
    if (text.empty() || text.find('@') != std::string_view::npos || text.find("://") != std::string_view::npos) {
        return "Teacher";
    }
    // The trimmed text begins and ends inside a word: find where the first one ends and
    // where the last one begins.
    std::size_t first_end = text.size();
    std::size_t last_start = 0;
    bool in_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t here = pos;
        const bool space = util::is_white_space(util::decode_utf8(text, pos));
        if (space && first_end == text.size()) first_end = here;
        if (!space && in_space) last_start = here;
        in_space = space;
    }
    std::string name(text.substr(0, first_end));
    if (first_end != text.size()) {
        const std::string_view last = text.substr(last_start);
        for (std::size_t pos = 0; pos < last.size();) {
            const std::size_t here = pos;
            if (is_letter_or_digit(util::decode_utf8(last, pos))) {
                name += " " + util::to_upper(last.substr(here, pos - here)) + ".";
                break;
            }
        }
    }
    return std::string(util::char_prefix(name, MOST_CHARS));
}

std::optional<std::int64_t> parse_price_cents(std::string_view text) {
    text = util::trim(text);
    const std::size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    const std::string fraction = (dot == std::string_view::npos ? std::string() : std::string(text.substr(dot + 1))) + "00";
    // A negative price is refused whatever follows the sign, "-0" included.
    if (whole.starts_with('-')) return std::nullopt;
    if (whole.starts_with('+')) whole.remove_prefix(1);
    const std::string_view cents_text = std::string_view(fraction).substr(0, 2);
    if (!all_ascii_digits(whole) || !all_ascii_digits(cents_text)) return std::nullopt;
    std::int64_t units = 0;
    const auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), units);
    if (error != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
    const std::int64_t cents = (cents_text[0] - '0') * 10 + (cents_text[1] - '0');
    if (units > (std::numeric_limits<std::int64_t>::max() - cents) / 100) return std::nullopt;
    return units * 100 + cents;
}

}  // namespace vd::stores
