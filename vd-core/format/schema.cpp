#include "vd-core/format/schema.hpp"

#include "vd-core/util/regex.hpp"
#include "vd-core/util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vd::format {

namespace {

constexpr std::string_view DRAFT_2020_12 = "https://json-schema.org/draft/2020-12/schema";

// Longest quoted value inside a message, in characters.
constexpr std::size_t QUOTE_CHARS = 60;

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

enum TypeBit : std::uint8_t {
    T_NULL = 1,
    T_BOOLEAN = 2,
    T_OBJECT = 4,
    T_ARRAY = 8,
    T_NUMBER = 16,
    T_INTEGER = 32,
    T_STRING = 64,
};

constexpr std::pair<std::string_view, std::uint8_t> TYPE_NAMES[] = {
    {"null", T_NULL},     {"boolean", T_BOOLEAN}, {"object", T_OBJECT}, {"array", T_ARRAY},
    {"number", T_NUMBER}, {"integer", T_INTEGER}, {"string", T_STRING},
};

// pass / fail / could not be decided (a pattern ran over the match limit).
enum class Verdict : std::uint8_t { pass, fail, limit };

}  // namespace

struct SchemaNode {
    std::string pointer;      // where the schema sits in its document
    std::string description;  // its "description", for messages that name a whole subschema
    bool is_boolean = false;
    bool boolean_value = true;

    const SchemaNode* ref = nullptr;
    std::uint8_t types = 0;  // 0: no "type" keyword

    bool has_const = false;
    Json const_value;
    bool has_enum = false;
    StringSet enum_strings;
    std::vector<Json> enum_others;

    std::optional<std::uint64_t> min_length, max_length;
    std::optional<util::Regex> pattern;
    std::string pattern_text;  // as the schema wrote it

    std::optional<Json> minimum, maximum, exclusive_minimum, exclusive_maximum;
    std::optional<Json> multiple_of;

    std::optional<std::uint64_t> min_items, max_items;
    bool unique_items = false;
    const SchemaNode* items = nullptr;
    const SchemaNode* contains = nullptr;

    std::vector<std::string> required;
    std::unordered_map<std::string, const SchemaNode*, StringHash, std::equal_to<>> properties;
    // The same in schema order: documents usually list their members in that order, so a
    // cursor finds most members with one comparison instead of a hash.
    std::vector<std::pair<std::string, const SchemaNode*>> property_list;
    const SchemaNode* additional = nullptr;

    std::vector<const SchemaNode*> all_of, any_of, one_of;
    const SchemaNode* not_schema = nullptr;
    const SchemaNode* if_schema = nullptr;
    const SchemaNode* then_schema = nullptr;
    const SchemaNode* else_schema = nullptr;

    bool has_string_keywords = false;
    bool has_number_keywords = false;
    bool has_array_keywords = false;
    bool has_object_keywords = false;
};

struct SchemaProgram {
    std::deque<SchemaNode> nodes;
    const SchemaNode* root = nullptr;
};

namespace {

// ---------------------------------------------------------------- numbers and equality

bool is_integer_value(const Json& v) {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    return std::isfinite(d) && d == std::floor(d);
}

// -1, 0 or 1; both must be numbers.
int compare_numbers(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        const bool au = a.is_number_unsigned();
        const bool bu = b.is_number_unsigned();
        if (au && bu) {
            const auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        if (!au && !bu) {
            const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        if (au) {  // a unsigned, b signed
            const auto y = b.get<std::int64_t>();
            if (y < 0) return 1;
            const auto x = a.get<std::uint64_t>();
            const auto uy = static_cast<std::uint64_t>(y);
            return x < uy ? -1 : (x > uy ? 1 : 0);
        }
        const auto x = a.get<std::int64_t>();
        if (x < 0) return -1;
        const auto ux = static_cast<std::uint64_t>(x);
        const auto y = b.get<std::uint64_t>();
        return ux < y ? -1 : (ux > y ? 1 : 0);
    }
    const auto as_long = [](const Json& v) -> long double {
        if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
        if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
        return static_cast<long double>(v.get<double>());
    };
    const long double x = as_long(a), y = as_long(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

bool equal_values(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return a.get<bool>() == b.get<bool>();
        case Json::value_t::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!equal_values(a[i], b[i])) return false;
            }
            return true;
        }
        case Json::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                const auto other = b.find(it.key());
                if (other == b.end() || !equal_values(it.value(), *other)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

// A text that two values share exactly when they are equal (as equal_values decides).
void append_canonical(const Json& v, std::string& out) {
    switch (v.type()) {
        case Json::value_t::null:
            out += 'n';
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? 't' : 'f';
            return;
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            out += 's';
            out += std::to_string(s.size());
            out += ':';
            out += s;
            return;
        }
        case Json::value_t::number_unsigned:
            out += 'i';
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case Json::value_t::number_integer: {
            const auto i = v.get<std::int64_t>();
            out += 'i';
            out += std::to_string(i);
            return;
        }
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // An integral float equals the integer of the same value.
            if (std::isfinite(d) && d == std::floor(d)) {
                if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
                    out += 'i';
                    out += std::to_string(static_cast<std::int64_t>(d));
                    return;
                }
                if (d >= 0 && d < 18446744073709551616.0) {
                    out += 'i';
                    out += std::to_string(static_cast<std::uint64_t>(d));
                    return;
                }
            }
            char buffer[40];
            std::snprintf(buffer, sizeof buffer, "g%.17g", d);
            out += buffer;
            return;
        }
        case Json::value_t::array:
            out += '[';
            for (const auto& item : v) {
                append_canonical(item, out);
                out += ',';
            }
            out += ']';
            return;
        case Json::value_t::object: {
            std::vector<std::pair<std::string_view, const Json*>> members;
            members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) {
                members.emplace_back(it.key(), &it.value());
            }
            std::sort(members.begin(), members.end(),
                      [](const auto& x, const auto& y) { return x.first < y.first; });
            out += '{';
            for (const auto& [key, value] : members) {
                out += std::to_string(key.size());
                out += ':';
                out += key;
                append_canonical(*value, out);
                out += ',';
            }
            out += '}';
            return;
        }
        default:
            out += '?';
            return;
    }
}

// Index pair of the first repeated item, found in linear time.
std::optional<std::pair<std::size_t, std::size_t>> first_duplicate(const Json& array) {
    if (array.size() <= 12) {  // cheaper than hashing for the short lists of a record
        for (std::size_t j = 1; j < array.size(); ++j) {
            for (std::size_t i = 0; i < j; ++i) {
                if (equal_values(array[i], array[j])) return std::make_pair(i, j);
            }
        }
        return std::nullopt;
    }
    bool all_strings = true;
    for (const auto& item : array) {
        if (!item.is_string()) {
            all_strings = false;
            break;
        }
    }
    if (all_strings) {
        std::unordered_map<std::string_view, std::size_t> seen;
        seen.reserve(array.size());
        for (std::size_t i = 0; i < array.size(); ++i) {
            const auto [it, inserted] = seen.emplace(array[i].get_ref<const std::string&>(), i);
            if (!inserted) return std::make_pair(it->second, i);
        }
        return std::nullopt;
    }
    std::unordered_map<std::string, std::size_t> seen;
    seen.reserve(array.size());
    std::string key;
    for (std::size_t i = 0; i < array.size(); ++i) {
        key.clear();
        append_canonical(array[i], key);
        const auto [it, inserted] = seen.emplace(key, i);
        if (!inserted) return std::make_pair(it->second, i);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- messages

std::string cut(std::string_view text, std::size_t chars);

// A value as JSON text, cut on a character boundary.
std::string quote(const Json& v) { return cut(util::dump_compact(v), QUOTE_CHARS); }

std::string cut(std::string_view text, std::size_t chars) {
    const auto prefix = util::char_prefix(text, chars);
    std::string out(prefix);
    if (prefix.size() < text.size()) out += "\xE2\x80\xA6";  // …
    return out;
}

std::string_view type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::object: return "object";
        case Json::value_t::array: return "array";
        case Json::value_t::string: return "string";
        case Json::value_t::number_float: return is_integer_value(v) ? "integer" : "number";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        default: return "value";
    }
}

std::string type_list(std::uint8_t types) {
    std::string out;
    for (const auto& [name, bit] : TYPE_NAMES) {
        if ((types & bit) == 0) continue;
        if (!out.empty()) out += " or ";
        out += name;
    }
    return out;
}

constexpr std::string_view LIMIT_MESSAGE =
    "the value could not be checked: a pattern match ran over its limit";

// ---------------------------------------------------------------- instance paths

// The way from the document root to the value being checked; turned into a pointer text only
// when an error is reported.
struct Path {
    const Path* parent = nullptr;
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;
};

void append_escaped(std::string& out, std::string_view segment) {
    for (const char c : segment) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
}

std::string pointer_text(const Path* path) {
    std::vector<const Path*> chain;
    for (const Path* p = path; p != nullptr; p = p->parent) chain.push_back(p);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += '/';
        if ((*it)->is_index) {
            out += std::to_string((*it)->index);
        } else {
            append_escaped(out, (*it)->key);
        }
    }
    return out;
}

// ---------------------------------------------------------------- evaluation

bool type_matches(std::uint8_t types, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return (types & T_NULL) != 0;
        case Json::value_t::boolean: return (types & T_BOOLEAN) != 0;
        case Json::value_t::object: return (types & T_OBJECT) != 0;
        case Json::value_t::array: return (types & T_ARRAY) != 0;
        case Json::value_t::string: return (types & T_STRING) != 0;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return (types & (T_NUMBER | T_INTEGER)) != 0;
        case Json::value_t::number_float:
            return (types & T_NUMBER) != 0 || ((types & T_INTEGER) != 0 && is_integer_value(v));
        default: return false;
    }
}

bool enum_contains(const SchemaNode& n, const Json& v) {
    if (v.is_string()) return n.enum_strings.find(v.get_ref<const std::string&>()) != n.enum_strings.end();
    for (const auto& candidate : n.enum_others) {
        if (equal_values(candidate, v)) return true;
    }
    return false;
}

bool multiple_of(const Json& v, const Json& m) {
    if (v.is_number_integer() && m.is_number_integer() && !v.is_number_unsigned() &&
        !m.is_number_unsigned()) {
        const auto x = v.get<std::int64_t>(), y = m.get<std::int64_t>();
        return y != 0 && (y == -1 || x % y == 0);
    }
    const double x = v.get<double>(), y = m.get<double>();
    const double q = x / y;
    if (!std::isfinite(q)) return false;
    return std::fabs(q - std::round(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
}

Verdict combine_all(Verdict a, Verdict b) {
    if (a == Verdict::fail || b == Verdict::fail) return Verdict::fail;
    if (a == Verdict::limit || b == Verdict::limit) return Verdict::limit;
    return Verdict::pass;
}

// The subschema of member `key`: its property, else additionalProperties (nullptr: none).
const SchemaNode* member_schema(const SchemaNode& n, const std::string& key, std::size_t& cursor) {
    const auto& list = n.property_list;
    if (cursor < list.size() && list[cursor].first == key) return list[cursor++].second;
    const auto found = n.properties.find(std::string_view(key));
    if (found == n.properties.end()) return n.additional;
    return found->second;
}

Verdict check(const SchemaNode& n, const Json& v);

Verdict check_one_of(const SchemaNode& n, const Json& v) {
    std::size_t passes = 0;
    bool limit = false;
    for (const SchemaNode* branch : n.one_of) {
        const Verdict r = check(*branch, v);
        if (r == Verdict::pass) {
            if (++passes > 1) return Verdict::fail;
        } else if (r == Verdict::limit) {
            limit = true;
        }
    }
    if (limit) return Verdict::limit;
    return passes == 1 ? Verdict::pass : Verdict::fail;
}

Verdict check_any_of(const SchemaNode& n, const Json& v) {
    bool limit = false;
    for (const SchemaNode* branch : n.any_of) {
        const Verdict r = check(*branch, v);
        if (r == Verdict::pass) return Verdict::pass;
        if (r == Verdict::limit) limit = true;
    }
    return limit ? Verdict::limit : Verdict::fail;
}

Verdict check_not(const SchemaNode& n, const Json& v) {
    switch (check(*n.not_schema, v)) {
        case Verdict::pass: return Verdict::fail;
        case Verdict::fail: return Verdict::pass;
        default: return Verdict::limit;
    }
}

Verdict check_contains(const SchemaNode& n, const Json& v) {
    bool limit = false;
    for (const auto& item : v) {
        const Verdict r = check(*n.contains, item);
        if (r == Verdict::pass) return Verdict::pass;
        if (r == Verdict::limit) limit = true;
    }
    return limit ? Verdict::limit : Verdict::fail;
}

// A text has at most one character per byte and at least one per four bytes, which often
// settles a length limit without counting.
bool length_settled(const SchemaNode& n, const std::string& s) {
    if (n.min_length && (s.size() + 3) / 4 < *n.min_length) return false;
    if (n.max_length && s.size() > *n.max_length) return false;
    return true;
}

Verdict check_string(const SchemaNode& n, const std::string& s) {
    if ((n.min_length || n.max_length) && !length_settled(n, s)) {
        const std::size_t length = util::char_length(s);
        if (n.min_length && length < *n.min_length) return Verdict::fail;
        if (n.max_length && length > *n.max_length) return Verdict::fail;
    }
    if (n.pattern) {
        switch (n.pattern->search(s)) {
            case util::MatchOutcome::match: break;
            case util::MatchOutcome::no_match: return Verdict::fail;
            case util::MatchOutcome::limit: return Verdict::limit;
        }
    }
    return Verdict::pass;
}

bool number_ok(const SchemaNode& n, const Json& v) {
    if (n.minimum && compare_numbers(v, *n.minimum) < 0) return false;
    if (n.maximum && compare_numbers(v, *n.maximum) > 0) return false;
    if (n.exclusive_minimum && compare_numbers(v, *n.exclusive_minimum) <= 0) return false;
    if (n.exclusive_maximum && compare_numbers(v, *n.exclusive_maximum) >= 0) return false;
    if (n.multiple_of && !multiple_of(v, *n.multiple_of)) return false;
    return true;
}

Verdict check(const SchemaNode& n, const Json& v) {
    if (n.is_boolean) return n.boolean_value ? Verdict::pass : Verdict::fail;
    Verdict verdict = Verdict::pass;
    if (n.ref != nullptr) {
        verdict = check(*n.ref, v);
        if (verdict == Verdict::fail) return verdict;
    }
    if (n.types != 0 && !type_matches(n.types, v)) return Verdict::fail;
    if (n.has_const && !equal_values(n.const_value, v)) return Verdict::fail;
    if (n.has_enum && !enum_contains(n, v)) return Verdict::fail;

    switch (v.type()) {
        case Json::value_t::string:
            if (n.has_string_keywords) {
                verdict = combine_all(verdict, check_string(n, v.get_ref<const std::string&>()));
                if (verdict == Verdict::fail) return verdict;
            }
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            if (n.has_number_keywords && !number_ok(n, v)) return Verdict::fail;
            break;
        case Json::value_t::array:
            if (n.has_array_keywords) {
                if (n.min_items && v.size() < *n.min_items) return Verdict::fail;
                if (n.max_items && v.size() > *n.max_items) return Verdict::fail;
                if (n.unique_items && v.size() > 1 && first_duplicate(v)) return Verdict::fail;
                if (n.items != nullptr) {
                    for (const auto& item : v) {
                        verdict = combine_all(verdict, check(*n.items, item));
                        if (verdict == Verdict::fail) return verdict;
                    }
                }
                if (n.contains != nullptr) {
                    verdict = combine_all(verdict, check_contains(n, v));
                    if (verdict == Verdict::fail) return verdict;
                }
            }
            break;
        case Json::value_t::object:
            if (n.has_object_keywords) {
                for (const auto& name : n.required) {
                    if (v.find(name) == v.end()) return Verdict::fail;
                }
                if (n.additional == nullptr && n.property_list.size() <= 4) {
                    // A few named members (the conditions): look them up instead of walking
                    // every member of a large record.
                    for (const auto& [name, sub] : n.property_list) {
                        const auto member = v.find(name);
                        if (member == v.end()) continue;
                        verdict = combine_all(verdict, check(*sub, *member));
                        if (verdict == Verdict::fail) return verdict;
                    }
                } else {
                    std::size_t cursor = 0;
                    for (auto it = v.begin(); it != v.end(); ++it) {
                        const SchemaNode* sub = member_schema(n, it.key(), cursor);
                        if (sub == nullptr) continue;
                        verdict = combine_all(verdict, check(*sub, it.value()));
                        if (verdict == Verdict::fail) return verdict;
                    }
                }
            }
            break;
        default:
            break;
    }

    for (const SchemaNode* sub : n.all_of) {
        verdict = combine_all(verdict, check(*sub, v));
        if (verdict == Verdict::fail) return verdict;
    }
    if (!n.any_of.empty()) {
        verdict = combine_all(verdict, check_any_of(n, v));
        if (verdict == Verdict::fail) return verdict;
    }
    if (!n.one_of.empty()) {
        verdict = combine_all(verdict, check_one_of(n, v));
        if (verdict == Verdict::fail) return verdict;
    }
    if (n.not_schema != nullptr) {
        verdict = combine_all(verdict, check_not(n, v));
        if (verdict == Verdict::fail) return verdict;
    }
    if (n.if_schema != nullptr) {
        const Verdict condition = check(*n.if_schema, v);
        if (condition == Verdict::limit) return combine_all(verdict, Verdict::limit);
        const SchemaNode* branch = condition == Verdict::pass ? n.then_schema : n.else_schema;
        if (branch != nullptr) verdict = combine_all(verdict, check(*branch, v));
    }
    return verdict;
}

// Full evaluation: every leaf error with its instance location.
class Collector {
public:
    explicit Collector(std::vector<SchemaError>& out) : m_out(out) {}

    void run(const SchemaNode& n, const Json& v, const Path* path);

private:
    void add(const Path* path, std::string message) {
        m_out.push_back(SchemaError{pointer_text(path), std::move(message)});
    }
    void verdict_error(Verdict r, const Path* path, std::string message) {
        if (r == Verdict::limit) {
            add(path, std::string(LIMIT_MESSAGE));
        } else if (r == Verdict::fail) {
            add(path, std::move(message));
        }
    }
    void run_string(const SchemaNode& n, const std::string& s, const Path* path);
    void run_number(const SchemaNode& n, const Json& v, const Path* path);
    void run_array(const SchemaNode& n, const Json& v, const Path* path);
    void run_object(const SchemaNode& n, const Json& v, const Path* path);

    std::vector<SchemaError>& m_out;
};

void Collector::run_string(const SchemaNode& n, const std::string& s, const Path* path) {
    if (n.min_length || n.max_length) {
        const std::size_t length = util::char_length(s);
        if (n.min_length && length < *n.min_length) {
            add(path, fmt::format("text of {} characters is shorter than the minimum of {}", length,
                                  *n.min_length));
        }
        if (n.max_length && length > *n.max_length) {
            add(path, fmt::format("text of {} characters is longer than the maximum of {}", length,
                                  *n.max_length));
        }
    }
    if (n.pattern) {
        switch (n.pattern->search(s)) {
            case util::MatchOutcome::match: break;
            case util::MatchOutcome::no_match:
                add(path, fmt::format("text {} does not match the pattern {}", quote(Json(s)),
                                      cut(n.pattern_text, 120)));
                break;
            case util::MatchOutcome::limit: add(path, std::string(LIMIT_MESSAGE)); break;
        }
    }
}

void Collector::run_number(const SchemaNode& n, const Json& v, const Path* path) {
    if (n.minimum && compare_numbers(v, *n.minimum) < 0) {
        add(path, fmt::format("{} is less than the minimum of {}", quote(v), quote(*n.minimum)));
    }
    if (n.maximum && compare_numbers(v, *n.maximum) > 0) {
        add(path, fmt::format("{} is greater than the maximum of {}", quote(v), quote(*n.maximum)));
    }
    if (n.exclusive_minimum && compare_numbers(v, *n.exclusive_minimum) <= 0) {
        add(path, fmt::format("{} is not greater than {}", quote(v), quote(*n.exclusive_minimum)));
    }
    if (n.exclusive_maximum && compare_numbers(v, *n.exclusive_maximum) >= 0) {
        add(path, fmt::format("{} is not less than {}", quote(v), quote(*n.exclusive_maximum)));
    }
    if (n.multiple_of && !multiple_of(v, *n.multiple_of)) {
        add(path, fmt::format("{} is not a multiple of {}", quote(v), quote(*n.multiple_of)));
    }
}

void Collector::run_array(const SchemaNode& n, const Json& v, const Path* path) {
    if (n.min_items && v.size() < *n.min_items) {
        add(path, fmt::format("list of {} items has fewer than the minimum of {}", v.size(),
                              *n.min_items));
    }
    if (n.max_items && v.size() > *n.max_items) {
        add(path, fmt::format("list of {} items has more than the maximum of {}", v.size(),
                              *n.max_items));
    }
    if (n.unique_items && v.size() > 1) {
        if (const auto dup = first_duplicate(v)) {
            add(path, fmt::format("items {} and {} are equal ({}); items must be unique", dup->first,
                                  dup->second, quote(v[dup->second])));
        }
    }
    if (n.items != nullptr) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            const Path child{path, {}, i, true};
            run(*n.items, v[i], &child);
        }
    }
    if (n.contains != nullptr) {
        verdict_error(check_contains(n, v), path,
                      n.contains->description.empty()
                          ? std::string("no item of the list matches the required item")
                          : fmt::format("no item of the list matches the required item ({})",
                                        cut(n.contains->description, 120)));
    }
}

void Collector::run_object(const SchemaNode& n, const Json& v, const Path* path) {
    for (const auto& name : n.required) {
        if (v.find(name) == v.end()) {
            add(path, fmt::format("required property {} is missing", quote(Json(name))));
        }
    }
    if (n.properties.empty() && n.additional == nullptr) return;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const auto found = n.properties.find(std::string_view(it.key()));
        const Path child{path, it.key(), 0, false};
        if (found != n.properties.end()) {
            run(*found->second, it.value(), &child);
        } else if (n.additional != nullptr) {
            if (n.additional->is_boolean && !n.additional->boolean_value) {
                add(&child, fmt::format("property {} is not allowed here", quote(Json(it.key()))));
            } else {
                run(*n.additional, it.value(), &child);
            }
        }
    }
}

void Collector::run(const SchemaNode& n, const Json& v, const Path* path) {
    if (n.is_boolean) {
        if (!n.boolean_value) add(path, "no value is allowed here");
        return;
    }
    if (n.ref != nullptr) run(*n.ref, v, path);
    if (n.types != 0 && !type_matches(n.types, v)) {
        add(path, fmt::format("expected {}, got {}", type_list(n.types), type_name(v)));
        return;
    }
    if (n.has_const && !equal_values(n.const_value, v)) {
        add(path, fmt::format("{} is not the required value {}", quote(v), quote(n.const_value)));
    }
    if (n.has_enum && !enum_contains(n, v)) {
        add(path, fmt::format("{} is not one of the allowed values", quote(v)));
    }
    switch (v.type()) {
        case Json::value_t::string:
            if (n.has_string_keywords) run_string(n, v.get_ref<const std::string&>(), path);
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            if (n.has_number_keywords) run_number(n, v, path);
            break;
        case Json::value_t::array:
            if (n.has_array_keywords) run_array(n, v, path);
            break;
        case Json::value_t::object:
            if (n.has_object_keywords) run_object(n, v, path);
            break;
        default:
            break;
    }
    for (const SchemaNode* sub : n.all_of) run(*sub, v, path);
    if (!n.any_of.empty()) {
        verdict_error(check_any_of(n, v), path, "the value matches none of the allowed forms");
    }
    if (!n.one_of.empty()) {
        verdict_error(check_one_of(n, v), path, "the value must match exactly one of the allowed forms");
    }
    if (n.not_schema != nullptr) {
        verdict_error(check_not(n, v), path, "the value matches a form that is not allowed");
    }
    if (n.if_schema != nullptr) {
        const Verdict condition = check(*n.if_schema, v);
        if (condition == Verdict::limit) {
            add(path, std::string(LIMIT_MESSAGE));
        } else {
            const SchemaNode* branch = condition == Verdict::pass ? n.then_schema : n.else_schema;
            if (branch != nullptr) run(*branch, v, path);
        }
    }
}

// ---------------------------------------------------------------- compilation

std::string child_pointer(std::string_view parent, std::string_view key) {
    std::string out(parent);
    out += '/';
    append_escaped(out, key);
    return out;
}

std::string percent_decode(std::string_view text, bool& ok) {
    std::string out;
    ok = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            ok = false;
            return out;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Splits an RFC 6901 pointer ("" or "/a/b") into unescaped segments.
std::optional<std::vector<std::string>> pointer_segments(std::string_view pointer) {
    std::vector<std::string> segments;
    if (pointer.empty()) return segments;
    if (pointer.front() != '/') return std::nullopt;
    std::size_t pos = 1;
    while (true) {
        const std::size_t end = pointer.find('/', pos);
        const std::string_view raw =
            pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        std::string segment;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '~') {
                if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return std::nullopt;
                segment += raw[i + 1] == '0' ? '~' : '/';
                ++i;
            } else {
                segment += raw[i];
            }
        }
        segments.push_back(std::move(segment));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return segments;
}

// ECMA-262 pattern syntax that PCRE2 spells differently: long general-category names in
// \p{...}, \uXXXX escapes, \d, \w and \s (below), and the dot.
constexpr std::pair<std::string_view, std::string_view> CATEGORY_NAMES[] = {
    {"Letter", "L"}, {"Cased_Letter", "L&"}, {"Uppercase_Letter", "Lu"},
    {"Lowercase_Letter", "Ll"}, {"Titlecase_Letter", "Lt"}, {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"}, {"Mark", "M"}, {"Combining_Mark", "M"}, {"Nonspacing_Mark", "Mn"},
    {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"}, {"Number", "N"}, {"Decimal_Number", "Nd"},
    {"digit", "Nd"}, {"Letter_Number", "Nl"}, {"Other_Number", "No"}, {"Punctuation", "P"},
    {"punct", "P"}, {"Connector_Punctuation", "Pc"}, {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"}, {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"}, {"Symbol", "S"},
    {"Math_Symbol", "Sm"}, {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"}, {"Separator", "Z"}, {"Space_Separator", "Zs"},
    {"Line_Separator", "Zl"}, {"Paragraph_Separator", "Zp"}, {"Other", "C"}, {"Control", "Cc"},
    {"cntrl", "Cc"}, {"Format", "Cf"}, {"Surrogate", "Cs"}, {"Private_Use", "Co"},
    {"Unassigned", "Cn"},
};

// ECMA's \d, \w and \s as class contents, with their complements for use inside a class.
// \d and \w are ASCII even in Unicode mode; ECMA's white space differs from PCRE2's at
// U+0085, U+180E and U+FEFF.
struct EscapeClass {
    char letter;
    std::string_view set;
    std::string_view complement;
};
constexpr EscapeClass ESCAPE_CLASSES[] = {
    {'d', "0-9", "\\x{0}-\\x{2f}\\x{3a}-\\x{10ffff}"},
    {'w', "A-Za-z0-9_", "\\x{0}-\\x{2f}\\x{3a}-\\x{40}\\x{5b}-\\x{5e}\\x{60}\\x{7b}-\\x{10ffff}"},
    {'s',
     "\\x{9}-\\x{d}\\x{20}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}"
     "\\x{3000}\\x{feff}",
     "\\x{0}-\\x{8}\\x{e}-\\x{1f}\\x{21}-\\x{9f}\\x{a1}-\\x{167f}\\x{1681}-\\x{1fff}\\x{200b}-\\x{2027}"
     "\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}\\x{2060}-\\x{2fff}\\x{3001}-\\x{fefe}\\x{ff00}-\\x{10ffff}"},
};

const EscapeClass* escape_class(char e) {
    for (const auto& escape : ESCAPE_CLASSES) {
        if (e == escape.letter || e == escape.letter - 'a' + 'A') return &escape;
    }
    return nullptr;
}

std::string ecma_to_pcre2(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 8);
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c != '\\' || i + 1 >= pattern.size()) {
            if (c == '[' && !in_class) in_class = true;
            else if (c == ']' && in_class) in_class = false;
            if (c == '.' && !in_class) {
                out += "[^\\n\\r\\x{2028}\\x{2029}]";  // ECMA's dot stops at every line terminator
            } else {
                out += c;
            }
            continue;
        }
        const char e = pattern[i + 1];
        if ((e == 'p' || e == 'P') && i + 2 < pattern.size() && pattern[i + 2] == '{') {
            const std::size_t close = pattern.find('}', i + 3);
            if (close != std::string_view::npos) {
                std::string_view name = pattern.substr(i + 3, close - i - 3);
                for (const std::string_view prefix : {"General_Category=", "gc=", "Script=", "sc="}) {
                    if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
                }
                for (const auto& [long_name, short_name] : CATEGORY_NAMES) {
                    if (name == long_name) name = short_name;
                }
                out += '\\';
                out += e;
                out += '{';
                out += name;
                out += '}';
                i = close;
                continue;
            }
        }
        if (e == 'u' && i + 5 < pattern.size()) {
            const std::string_view hex = pattern.substr(i + 2, 4);
            if (std::all_of(hex.begin(), hex.end(), [](char h) { return std::isxdigit(static_cast<unsigned char>(h)); })) {
                out += "\\x{";
                out += hex;
                out += '}';
                i += 5;
                continue;
            }
        }
        if (e == 'u' && i + 2 < pattern.size() && pattern[i + 2] == '{') {
            out += "\\x";
            i += 1;
            continue;
        }
        if (const EscapeClass* escape = escape_class(e)) {
            const bool negated = e != escape->letter;  // \D, \W, \S
            if (!in_class) {
                out += negated ? "[^" : "[";
                out += escape->set;
                out += ']';
            } else {
                out += negated ? escape->complement : escape->set;
            }
            ++i;
            continue;
        }
        out += c;
        out += e;
        ++i;
    }
    return out;
}

class Compiler {
public:
    explicit Compiler(const Json& root) : m_root(root), m_program(std::make_shared<SchemaProgram>()) {}

    Result<std::shared_ptr<const SchemaProgram>, SchemaCompileError> run() {
        auto root = compile(m_root, "", true);
        if (!root) return fail(std::move(root).error());
        m_program->root = *root;
        // References are resolved after every node exists, so cycles through "#" work; a
        // target that no keyword compiled (e.g. inside $defs of $defs) is compiled on demand.
        while (!m_pending.empty()) {
            auto pending = std::move(m_pending.back());
            m_pending.pop_back();
            auto target = resolve(pending.segments, pending.pointer, pending.text);
            if (!target) return fail(std::move(target).error());
            pending.node->ref = *target;
        }
        if (const SchemaNode* looping = find_loop()) {
            return fail(invalid("$ref", looping->pointer,
                                "references that loop without moving into the instance"));
        }
        return std::shared_ptr<const SchemaProgram>(m_program);
    }

private:
    // A node reachable from itself through keywords that stay on the same instance ($ref and
    // the combinators) would recurse forever: find one, or nullptr.
    const SchemaNode* find_loop() const {
        enum class Mark : std::uint8_t { none, open, done };
        std::unordered_map<const SchemaNode*, Mark> marks;
        std::function<const SchemaNode*(const SchemaNode*)> visit = [&](const SchemaNode* n) -> const SchemaNode* {
            Mark& mark = marks[n];
            if (mark == Mark::open) return n;
            if (mark == Mark::done) return nullptr;
            mark = Mark::open;
            std::vector<const SchemaNode*> next(n->all_of.begin(), n->all_of.end());
            next.insert(next.end(), n->any_of.begin(), n->any_of.end());
            next.insert(next.end(), n->one_of.begin(), n->one_of.end());
            for (const SchemaNode* single : {n->ref, n->not_schema, n->if_schema, n->then_schema, n->else_schema}) {
                if (single != nullptr) next.push_back(single);
            }
            for (const SchemaNode* child : next) {
                if (const SchemaNode* loop = visit(child)) return loop;
            }
            marks[n] = Mark::done;
            return nullptr;
        };
        for (const SchemaNode& n : m_program->nodes) {
            if (const SchemaNode* loop = visit(&n)) return loop;
        }
        return nullptr;
    }

    struct PendingRef {
        SchemaNode* node;
        std::vector<std::string> segments;
        std::string pointer;  // of the schema holding the $ref
        std::string text;
    };

    static SchemaCompileError error(SchemaCompileError::Kind kind, std::string_view keyword,
                                    std::string_view pointer, std::string detail) {
        return SchemaCompileError{kind, std::string(keyword), std::string(pointer), std::move(detail)};
    }
    static SchemaCompileError invalid(std::string_view keyword, std::string_view pointer,
                                      std::string detail) {
        return error(SchemaCompileError::Kind::invalid, keyword, pointer, std::move(detail));
    }

    Result<const SchemaNode*, SchemaCompileError> resolve(const std::vector<std::string>& segments,
                                                          const std::string& from,
                                                          const std::string& text) {
        std::string canonical;
        const Json* target = &m_root;
        for (const auto& segment : segments) {
            canonical += '/';
            append_escaped(canonical, segment);
            if (target->is_object()) {
                const auto it = target->find(segment);
                if (it == target->end()) target = nullptr;
                else target = &*it;
            } else if (target->is_array()) {
                const bool digits = !segment.empty() &&
                                    std::all_of(segment.begin(), segment.end(),
                                                [](char c) { return c >= '0' && c <= '9'; }) &&
                                    (segment.size() == 1 || segment[0] != '0');
                if (!digits || segment.size() > 18 || std::stoull(segment) >= target->size()) {
                    target = nullptr;
                } else {
                    target = &(*target)[std::stoull(segment)];
                }
            } else {
                target = nullptr;
            }
            if (target == nullptr) {
                return fail(invalid("$ref", from, fmt::format("reference {} has no target", text)));
            }
        }
        if (const auto it = m_by_pointer.find(canonical); it != m_by_pointer.end()) return it->second;
        auto node = compile(*target, canonical, canonical.empty());
        if (!node) return fail(std::move(node).error());
        return *node;
    }

    Result<const SchemaNode*, SchemaCompileError> compile_child(const Json& value,
                                                               const std::string& pointer,
                                                               std::string_view keyword) {
        return compile(value, child_pointer(pointer, keyword), false);
    }

    Result<std::uint64_t, SchemaCompileError> count_value(const Json& value, std::string_view keyword,
                                                          const std::string& pointer) {
        if (!value.is_number() || !is_integer_value(value) ||
            (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) ||
            (value.is_number_float() && value.get<double>() < 0)) {
            return fail(invalid(keyword, pointer, "expected a non-negative integer"));
        }
        if (value.is_number_float()) {
            const double d = value.get<double>();
            if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
            return static_cast<std::uint64_t>(d);
        }
        return value.get<std::uint64_t>();
    }

    Result<std::vector<const SchemaNode*>, SchemaCompileError> compile_list(
        const Json& value, const std::string& pointer, std::string_view keyword) {
        if (!value.is_array() || value.empty()) {
            return fail(invalid(keyword, pointer, "expected a non-empty list of schemas"));
        }
        std::vector<const SchemaNode*> out;
        const std::string base = child_pointer(pointer, keyword);
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto node = compile(value[i], base + "/" + std::to_string(i), false);
            if (!node) return fail(std::move(node).error());
            out.push_back(*node);
        }
        return out;
    }

    Result<const SchemaNode*, SchemaCompileError> compile(const Json& schema, const std::string& pointer,
                                                          bool is_root) {
        if (const auto it = m_by_pointer.find(pointer); it != m_by_pointer.end()) return it->second;
        SchemaNode& n = m_program->nodes.emplace_back();
        n.pointer = pointer;
        m_by_pointer.emplace(pointer, &n);
        if (schema.is_boolean()) {
            n.is_boolean = true;
            n.boolean_value = schema.get<bool>();
            return &n;
        }
        if (!schema.is_object()) {
            return fail(invalid("", pointer, "a schema must be an object or a boolean"));
        }
        for (auto it = schema.begin(); it != schema.end(); ++it) {
            const std::string& key = it.key();
            const Json& value = it.value();
            auto result = keyword(n, key, value, pointer, is_root);
            if (!result) return fail(std::move(result).error());
        }
        n.has_string_keywords = n.min_length || n.max_length || n.pattern;
        n.has_number_keywords = n.minimum || n.maximum || n.exclusive_minimum ||
                                n.exclusive_maximum || n.multiple_of;
        n.has_array_keywords = n.min_items || n.max_items || n.unique_items || n.items != nullptr ||
                               n.contains != nullptr;
        n.has_object_keywords = !n.required.empty() || !n.properties.empty() || n.additional != nullptr;
        return &n;
    }

    Result<void, SchemaCompileError> keyword(SchemaNode& n, const std::string& key, const Json& value,
                                             const std::string& pointer, bool is_root) {
        using Kind = SchemaCompileError::Kind;
        const auto sub = [&](const SchemaNode*& slot) -> Result<void, SchemaCompileError> {
            auto node = compile_child(value, pointer, key);
            if (!node) return fail(std::move(node).error());
            slot = *node;
            return {};
        };
        const auto list = [&](std::vector<const SchemaNode*>& slot) -> Result<void, SchemaCompileError> {
            auto nodes = compile_list(value, pointer, key);
            if (!nodes) return fail(std::move(nodes).error());
            slot = std::move(*nodes);
            return {};
        };
        const auto count = [&](std::optional<std::uint64_t>& slot) -> Result<void, SchemaCompileError> {
            auto c = count_value(value, key, pointer);
            if (!c) return fail(std::move(c).error());
            slot = *c;
            return {};
        };
        const auto number = [&](std::optional<Json>& slot) -> Result<void, SchemaCompileError> {
            if (!value.is_number()) return fail(invalid(key, pointer, "expected a number"));
            slot = value;
            return {};
        };

        if (key == "$schema") {
            if (!value.is_string()) return fail(invalid(key, pointer, "expected a text"));
            const auto& s = value.get_ref<const std::string&>();
            if (s != DRAFT_2020_12 && s != std::string(DRAFT_2020_12) + "#") {
                return fail(error(Kind::unsupported, key, pointer, "only draft 2020-12 is supported"));
            }
            return {};
        }
        if (key == "$id") {
            if (!is_root) return fail(error(Kind::unsupported, key, pointer, "$id below the root"));
            if (!value.is_string()) return fail(invalid(key, pointer, "expected a text"));
            return {};
        }
        if (key == "description" && value.is_string()) {
            n.description = value.get<std::string>();
            return {};
        }
        if (key == "$comment" || key == "title" || key == "description" || key == "default") {
            return {};
        }
        if (key == "format") {
            if (!value.is_string()) return fail(invalid(key, pointer, "expected a text"));
            return {};  // an annotation only
        }
        if (key == "$defs") {
            if (!value.is_object()) return fail(invalid(key, pointer, "expected an object"));
            const std::string base = child_pointer(pointer, key);
            for (auto it = value.begin(); it != value.end(); ++it) {
                auto node = compile(it.value(), child_pointer(base, it.key()), false);
                if (!node) return fail(std::move(node).error());
            }
            return {};
        }
        if (key == "$ref") {
            if (!value.is_string()) return fail(invalid(key, pointer, "expected a text"));
            const auto& text = value.get_ref<const std::string&>();
            if (text.empty() || text.front() != '#') {
                return fail(error(Kind::unsupported, key, pointer, "only references within the document"));
            }
            bool ok = false;
            const std::string fragment = percent_decode(std::string_view(text).substr(1), ok);
            if (!ok) return fail(invalid(key, pointer, "bad percent escape"));
            if (!fragment.empty() && fragment.front() != '/') {
                return fail(error(Kind::unsupported, key, pointer, "anchor references"));
            }
            auto segments = pointer_segments(fragment);
            if (!segments) return fail(invalid(key, pointer, "bad JSON pointer"));
            m_pending.push_back(PendingRef{&n, std::move(*segments), pointer, text});
            return {};
        }
        if (key == "type") {
            const auto bit_of = [](const Json& name) -> std::uint8_t {
                if (!name.is_string()) return 0;
                for (const auto& [type, bit] : TYPE_NAMES) {
                    if (name.get_ref<const std::string&>() == type) return bit;
                }
                return 0;
            };
            if (value.is_string()) {
                n.types = bit_of(value);
                if (n.types == 0) return fail(invalid(key, pointer, "unknown type name"));
                return {};
            }
            if (!value.is_array() || value.empty()) return fail(invalid(key, pointer, "expected a type list"));
            for (const auto& name : value) {
                const std::uint8_t bit = bit_of(name);
                if (bit == 0 || (n.types & bit) != 0) return fail(invalid(key, pointer, "bad type list"));
                n.types |= bit;
            }
            return {};
        }
        if (key == "enum") {
            if (!value.is_array()) return fail(invalid(key, pointer, "expected a list"));
            n.has_enum = true;
            for (const auto& item : value) {
                if (item.is_string()) {
                    n.enum_strings.insert(item.get<std::string>());
                } else {
                    n.enum_others.push_back(item);
                }
            }
            return {};
        }
        if (key == "const") {
            n.has_const = true;
            n.const_value = value;
            return {};
        }
        if (key == "minLength") return count(n.min_length);
        if (key == "maxLength") return count(n.max_length);
        if (key == "minItems") return count(n.min_items);
        if (key == "maxItems") return count(n.max_items);
        if (key == "pattern") {
            if (!value.is_string()) return fail(invalid(key, pointer, "expected a text"));
            auto regex = util::Regex::compile(ecma_to_pcre2(value.get_ref<const std::string&>()));
            if (!regex) return fail(invalid(key, pointer, regex.error().message));
            n.pattern.emplace(std::move(*regex));
            n.pattern_text = value.get<std::string>();
            return {};
        }
        if (key == "minimum") return number(n.minimum);
        if (key == "maximum") return number(n.maximum);
        if (key == "exclusiveMinimum") return number(n.exclusive_minimum);
        if (key == "exclusiveMaximum") return number(n.exclusive_maximum);
        if (key == "multipleOf") {
            if (!value.is_number() || !(value.get<double>() > 0)) {
                return fail(invalid(key, pointer, "expected a number greater than 0"));
            }
            n.multiple_of = value;
            return {};
        }
        if (key == "uniqueItems") {
            if (!value.is_boolean()) return fail(invalid(key, pointer, "expected true or false"));
            n.unique_items = value.get<bool>();
            return {};
        }
        if (key == "required") {
            if (!value.is_array()) return fail(invalid(key, pointer, "expected a list of texts"));
            for (const auto& name : value) {
                if (!name.is_string()) return fail(invalid(key, pointer, "expected a list of texts"));
                n.required.push_back(name.get<std::string>());
            }
            return {};
        }
        if (key == "properties") {
            if (!value.is_object()) return fail(invalid(key, pointer, "expected an object"));
            const std::string base = child_pointer(pointer, key);
            for (auto it = value.begin(); it != value.end(); ++it) {
                auto node = compile(it.value(), child_pointer(base, it.key()), false);
                if (!node) return fail(std::move(node).error());
                if (n.properties.emplace(it.key(), *node).second) n.property_list.emplace_back(it.key(), *node);
            }
            return {};
        }
        if (key == "additionalProperties") return sub(n.additional);
        if (key == "items") {
            if (value.is_array()) {
                return fail(invalid(key, pointer, "items takes one schema (lists are prefixItems)"));
            }
            return sub(n.items);
        }
        if (key == "contains") return sub(n.contains);
        if (key == "not") return sub(n.not_schema);
        if (key == "if") return sub(n.if_schema);
        if (key == "then") return sub(n.then_schema);
        if (key == "else") return sub(n.else_schema);
        if (key == "allOf") return list(n.all_of);
        if (key == "anyOf") return list(n.any_of);
        if (key == "oneOf") return list(n.one_of);
        return fail(error(Kind::unsupported, key, pointer, fmt::format("keyword {} is not supported", key)));
    }

    const Json& m_root;
    std::shared_ptr<SchemaProgram> m_program;
    std::map<std::string, const SchemaNode*, std::less<>> m_by_pointer;
    std::vector<PendingRef> m_pending;
};

}  // namespace

Result<CompiledSchema, SchemaCompileError> compile_schema(const Json& schema) {
    Compiler compiler(schema);
    auto program = compiler.run();
    if (!program) return fail(std::move(program).error());
    return CompiledSchema(std::move(*program));
}

std::vector<SchemaError> validate(const CompiledSchema& schema, const Json& instance) {
    std::vector<SchemaError> errors;
    const SchemaNode& root = *schema.program().root;
    if (check(root, instance) == Verdict::pass) return errors;
    Collector(errors).run(root, instance, nullptr);
    // A rule repeated by a conditional reports the same fault twice: keep the first.
    if (errors.size() > 1) {
        std::unordered_set<std::string> seen;
        std::vector<SchemaError> unique;
        for (auto& e : errors) {
            if (seen.insert(e.instance_pointer + '\0' + e.message).second) unique.push_back(std::move(e));
        }
        errors = std::move(unique);
    }
    if (errors.empty()) {
        // The two evaluations agree by construction; never let a refusal go unreported.
        errors.push_back(SchemaError{"", "the document does not match the schema"});
    }
    return errors;
}

bool is_valid(const CompiledSchema& schema, const Json& instance) {
    return check(*schema.program().root, instance) == Verdict::pass;
}

bool json_equal(const Json& a, const Json& b) { return equal_values(a, b); }

}  // namespace vd::format
