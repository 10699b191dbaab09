#include "vd-core/stores/review_texts.hpp"

#include "vd-core/util/text.hpp"

#include <array>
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

std::string html_to_text(std::string_view html) {
    // Every match of the tag pattern starts at a "<" and ends at the first ">" after it, and
    // where no ">" follows there is no match at all; scanning for the two characters finds
    // the same matches as the pattern, without its quadratic search over "<<<<...".
    std::string text;
    text.reserve(html.size());
    std::size_t pos = 0;
    while (pos < html.size()) {
        const auto open = html.find('<', pos);
        const auto close = open == std::string_view::npos ? std::string_view::npos : html.find('>', open);
        if (close == std::string_view::npos) {
            text.append(html.substr(pos));
            break;
        }
        text.append(html.substr(pos, open - pos));
        const std::string tag = util::ascii_lower(html.substr(open, close + 1 - open));
        if (tag.starts_with("<br") || tag == "</p>") {
            text.push_back('\n');
        }
        pos = close + 1;
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> entities = {{
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "},
    }};
    for (const auto& [entity, character] : entities) {
        text = replace_every(text, entity, character);
    }
    return std::string(util::trim(text));
}

}  // namespace vd::stores
