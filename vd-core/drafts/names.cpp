#include "vd-core/drafts/names.hpp"

#include "vd-core/format/tables.hpp"
#include "vd-core/util/text.hpp"

#include <algorithm>
#include <charconv>

namespace vd::drafts {

const std::array<SubjectAlias, 69> SUBJECT_ALIASES = {{
    {"math", "Math"},
    {"maths", "Math"},
    {"mathematics", "Math"},
    {"algebra", "Math"},
    {"geometry", "Math"},
    {"ela", "English Language Arts"},
    {"english", "English Language Arts"},
    {"language arts", "English Language Arts"},
    {"writing", "English Language Arts"},
    {"grammar", "English Language Arts"},
    {"reading", "Reading & Literacy"},
    {"literacy", "Reading & Literacy"},
    {"phonics", "Reading & Literacy"},
    {"science", "Science"},
    {"biology", "Science"},
    {"chemistry", "Science"},
    {"physics", "Science"},
    {"stem", "Science"},
    {"social studies", "Social Studies"},
    {"geography", "Social Studies"},
    {"civics", "Social Studies"},
    {"history", "History"},
    {"art", "Art"},
    {"arts", "Art"},
    {"music", "Music"},
    {"drama", "Drama & Stage Arts"},
    {"theater", "Drama & Stage Arts"},
    {"theatre", "Drama & Stage Arts"},
    {"dance", "Dance"},
    {"pe", "Physical Education"},
    {"p.e.", "Physical Education"},
    {"gym", "Physical Education"},
    {"physical education", "Physical Education"},
    {"health", "Health & Wellness"},
    {"spanish", "World Languages"},
    {"french", "World Languages"},
    {"german", "World Languages"},
    {"world languages", "World Languages"},
    {"foreign language", "World Languages"},
    {"esl", "English Language Learners (ELL/ESL)"},
    {"ell", "English Language Learners (ELL/ESL)"},
    {"efl", "English Language Learners (ELL/ESL)"},
    {"sped", "Special Education"},
    {"special ed", "Special Education"},
    {"special education", "Special Education"},
    {"preschool", "Early Childhood"},
    {"pre k", "Early Childhood"},
    {"prek", "Early Childhood"},
    {"early childhood", "Early Childhood"},
    {"sel", "Social-Emotional Learning"},
    {"social emotional", "Social-Emotional Learning"},
    {"social emotional learning", "Social-Emotional Learning"},
    {"character education", "Character Education"},
    {"bible", "Bible & Religious Studies"},
    {"religion", "Bible & Religious Studies"},
    {"homeschool", "Homeschool"},
    {"computer science", "Technology & Computer Science"},
    {"technology", "Technology & Computer Science"},
    {"coding", "Technology & Computer Science"},
    {"test prep", "Test Prep"},
    {"counseling", "School Counseling"},
    {"classroom management", "Classroom Management"},
    {"teacher tools", "Teacher Tools"},
    {"holidays", "Holidays & Seasonal"},
    {"holiday", "Holidays & Seasonal"},
    {"seasonal", "Holidays & Seasonal"},
    {"business", "Business Education"},
    {"career", "Career Education"},
    {"study skills", "Thinking & Study Skills"},
}};

namespace {

util::Regex compile_fixed(std::string_view pattern) {
    // The patterns are fixed texts that always compile.
    return util::Regex::compile(pattern).value();
}

// Byte offset just past a match's whole text.
std::size_t match_end(std::string_view subject, const util::RegexMatch& match) {
    const std::string_view whole = *match.groups[0];
    return static_cast<std::size_t>(whole.data() - subject.data()) + whole.size();
}

std::size_t match_start(std::string_view subject, const util::RegexMatch& match) {
    return static_cast<std::size_t>(match.groups[0]->data() - subject.data());
}

// Calls `each` for every non-overlapping match, leftmost first.
template <typename F>
void for_each_match(const util::Regex& regex, std::string_view subject, F&& each) {
    std::size_t start = 0;
    while (start <= subject.size()) {
        const util::RegexMatch match = regex.search_groups(subject, start);
        if (match.outcome != util::MatchOutcome::match) return;
        each(match);
        const std::size_t end = match_end(subject, match);
        // An empty match moves on by one character so the walk always ends.
        if (end == match_start(subject, match)) {
            if (end >= subject.size()) return;
            std::size_t next = end;
            (void)util::decode_utf8(subject, next);
            start = next;
        } else {
            start = end;
        }
    }
}

void add_code(std::vector<std::string>& codes, std::string code) {
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) {
        codes.push_back(std::move(code));
    }
}

// "k" or "K" is 0; a decimal number is itself; anything else (the Kelvin sign) is nullopt.
std::optional<std::uint32_t> grade_number(std::string_view capture) {
    if (capture == "k" || capture == "K") return 0;
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(capture.data(), capture.data() + capture.size(), number);
    if (error != std::errc() || end != capture.data() + capture.size()) return std::nullopt;
    return number;
}

enum class Kind { root, current, parent, name };

struct Component {
    Kind kind;
    std::string_view name;  // the name for Kind::name, else the component's own text

    bool operator==(const Component&) const = default;
};

std::vector<Component> components(const std::filesystem::path& path) {
    const std::string_view text = path.native();
    std::vector<Component> parts;
    std::size_t pos = 0;
    if (!text.empty() && text[0] == '/') {
        parts.push_back({Kind::root, "/"});
        pos = 1;
    }
    bool first_piece = true;
    while (pos <= text.size()) {
        std::size_t slash = text.find('/', pos);
        if (slash == std::string_view::npos) slash = text.size();
        const std::string_view piece = text.substr(pos, slash - pos);
        if (piece == ".") {
            // Only a relative path's leading "." counts.
            if (first_piece && parts.empty()) parts.push_back({Kind::current, "."});
        } else if (piece == "..") {
            parts.push_back({Kind::parent, ".."});
        } else if (!piece.empty()) {
            parts.push_back({Kind::name, piece});
        }
        first_piece = false;
        pos = slash + 1;
    }
    return parts;
}

int compare_components(const std::vector<Component>& a, const std::vector<Component>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i].kind != b[i].kind) return a[i].kind < b[i].kind ? -1 : 1;
        const int c = a[i].name.compare(b[i].name);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

const util::Regex& slug_pattern() {
    static const util::Regex regex = compile_fixed("[^a-z0-9]+");
    return regex;
}

const util::Regex& ordinal_grade_pattern() {
    static const util::Regex regex =
        compile_fixed("(?i)\\b(1[0-2]|[1-9])(?:st|nd|rd|th)[\\s_-]*grade");
    return regex;
}

const util::Regex& grade_word_pattern() {
    static const util::Regex regex = compile_fixed(
        "(?i)\\bgrades?[\\s_-]*(k|1[0-2]|[1-9])\\b"
        "(?:[\\s_]*(?:-|\u2013|to|thru|through)[\\s_]*(1[0-2]|[1-9])\\b)?");
    return regex;
}

const util::Regex& k_range_pattern() {
    static const util::Regex regex =
        compile_fixed("(?i)\\b(pre[\\s-]?k|k)[\\s_]*(?:-|\u2013)[\\s_]*(1[0-2]|[1-9])\\b");
    return regex;
}

std::string slugify(std::string_view text) {
    const std::string lower = util::to_lower(text);
    std::string slug;
    slug.reserve(lower.size());
    std::size_t copied = 0;
    for_each_match(slug_pattern(), lower, [&](const util::RegexMatch& match) {
        const std::size_t start = match_start(lower, match);
        slug.append(lower, copied, start - copied);
        slug += '-';
        copied = match_end(lower, match);
    });
    slug.append(lower, copied, std::string::npos);

    const std::size_t first = slug.find_first_not_of('-');
    if (first == std::string::npos) return {};
    const std::size_t last = slug.find_last_not_of('-');
    slug = slug.substr(first, last - first + 1);
    // Only ASCII is left, so 100 characters are 100 bytes.
    if (slug.size() > 100) slug.resize(100);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug;
}

std::optional<std::string> subject_from_name(std::string_view text) {
    static const std::vector<std::string> lowered_names = [] {
        std::vector<std::string> names;
        for (const std::string_view name : format::SUBJECT_NAMES) {
            names.push_back(util::to_lower(name));
        }
        return names;
    }();
    const std::string lower = util::to_lower(text);
    const std::string spaced = replace_separators(lower, U'_', U'-', " ");
    const std::string_view name = util::trim(spaced);
    for (std::size_t i = 0; i < lowered_names.size(); ++i) {
        if (lowered_names[i] == name) return std::string(format::SUBJECT_NAMES[i]);
    }
    for (const SubjectAlias& row : SUBJECT_ALIASES) {
        if (row.alias == name) return std::string(row.subject);
    }
    return std::nullopt;
}

std::vector<std::string> parse_grades(std::string_view text) {
    std::vector<std::string> codes;
    for_each_match(ordinal_grade_pattern(), text, [&](const util::RegexMatch& match) {
        add_code(codes, std::string(*match.groups[1]));
    });
    for_each_match(grade_word_pattern(), text, [&](const util::RegexMatch& match) {
        const std::uint32_t first = grade_number(*match.groups[1]).value_or(1);
        std::uint32_t last = first;
        if (match.groups[2]) last = grade_number(*match.groups[2]).value_or(first);
        add_grade_range(first, last, codes);
    });
    for_each_match(k_range_pattern(), text, [&](const util::RegexMatch& match) {
        if (util::to_lower(*match.groups[1]).starts_with("pre")) add_code(codes, "PREK");
        add_grade_range(0, grade_number(*match.groups[2]).value_or(0), codes);
    });
    const std::string lower = util::to_lower(text);
    const auto has = [&](std::string_view word) {
        return lower.find(word) != std::string::npos;
    };
    if (has("kindergarten")) add_code(codes, "K");
    if (has("preschool") || has("pre-k") || has("prek")) add_code(codes, "PREK");
    if (has("high school")) {
        for (const char* code : {"9", "10", "11", "12"}) add_code(codes, code);
    }
    if (has("middle school")) {
        for (const char* code : {"6", "7", "8"}) add_code(codes, code);
    }
    sort_by_grade_rank(codes);
    return codes;
}

void add_grade_range(std::uint32_t first, std::uint32_t last, std::vector<std::string>& codes) {
    if (last < first || last - first > 12) return;
    for (std::uint32_t n = first; n <= last; ++n) {
        add_code(codes, n == 0 ? std::string("K") : std::to_string(n));
    }
}

void sort_by_grade_rank(std::vector<std::string>& codes) {
    std::stable_sort(codes.begin(), codes.end(), [](const std::string& a, const std::string& b) {
        return format::grade_rank(a) < format::grade_rank(b);
    });
}

std::string replace_separators(std::string_view text, char32_t first, char32_t second,
                               std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = util::decode_utf8(text, pos);
        const std::string_view bytes = text.substr(start, pos - start);
        // A replaced invalid sequence is never one of the two characters.
        const bool valid = cp != 0xFFFD || bytes == "\xEF\xBF\xBD";
        if (valid && (cp == first || cp == second)) {
            out += replacement;
        } else {
            out += bytes;
        }
    }
    return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::string make_relative_path(const std::filesystem::path& root,
                               const std::filesystem::path& path) {
    const std::vector<Component> base = components(root);
    const std::vector<Component> full = components(path);
    if (base.size() > full.size() || !std::equal(base.begin(), base.end(), full.begin())) {
        return util::repair_utf8(path.native());
    }
    if (base.size() == full.size()) return ".";
    std::string text;
    for (std::size_t i = base.size(); i < full.size(); ++i) {
        if (i > base.size()) text += '/';
        text += util::repair_utf8(full[i].name);
    }
    return text;
}

std::filesystem::path resolve_in_root(const std::filesystem::path& root, std::string_view text) {
    if (!text.empty() && text[0] == '/') return std::filesystem::path(text);
    if (text == ".") return root;
    std::filesystem::path out = root;
    std::size_t pos = 0;
    while (true) {
        const std::size_t slash = text.find('/', pos);
        out /= std::filesystem::path(text.substr(pos, slash == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

std::optional<std::string_view> last_name(const std::filesystem::path& path) {
    const std::vector<Component> parts = components(path);
    if (parts.empty() || parts.back().kind != Kind::name) return std::nullopt;
    return parts.back().name;
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

bool path_less(const std::filesystem::path& a, const std::filesystem::path& b) {
    return compare_components(components(a), components(b)) < 0;
}

void sort_paths(std::vector<std::filesystem::path>& paths) {
    // Each path is split once, not once per comparison.
    std::vector<std::vector<Component>> keys;
    keys.reserve(paths.size());
    for (const auto& path : paths) keys.push_back(components(path));
    std::vector<std::size_t> order(paths.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return compare_components(keys[a], keys[b]) < 0;
    });
    std::vector<std::filesystem::path> sorted;
    sorted.reserve(paths.size());
    for (const std::size_t i : order) sorted.push_back(std::move(paths[i]));
    paths = std::move(sorted);
}

void sort_choices_newest_first(std::vector<FileChoice>& choices) {
    std::stable_sort(choices.begin(), choices.end(), [](const FileChoice& a, const FileChoice& b) {
        if (a.modified != b.modified) return a.modified > b.modified;
        return a.path < b.path;
    });
}

}  // namespace vd::drafts
