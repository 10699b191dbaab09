/*
 * Compiles the embedded schema once per process and turns its validation errors into findings a
 * user can place in a document. validate_against_import_schema collects the errors of a document
 * up front, and next_schema_issue then hands them over one by one through schema_issue. There the
 * JSON pointer of an error is split into segments, which give the row and the column.
 */
#include "vd-core/format/import_schema.hpp"

#include "vd-core/util/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace vd::embedded {
extern const std::string_view import_v1_schema_text;
}

namespace vd::format {

namespace {

[[noreturn]] void stop(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

// "~1" -> "/" then "~0" -> "~", done in one pass: a "~" is read together with the character
// after it, which gives the same text as the two replacements in that order ("~01" -> "~1").
std::string unescape_segment(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A "~" at the end, or before any character other than 0 and 1, is kept as it stands:
        // "~2~" stays "~2~".
        if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '1' || raw[i + 1] == '0')) {
            out += raw[i + 1] == '1' ? '/' : '~';
            ++i;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// The row of a list index segment: "+"? digits, fitting u64, plus one. An index whose row
// would not fit gives no row.
std::optional<std::uint64_t> row_of(std::string_view segment) {
    if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
    if (segment.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : segment) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently and give a wrong
        // row.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // The largest u64 parses, but adding one would wrap it to row 0.
    if (value == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return value + 1;
}

}  // namespace

std::string_view import_schema_text() { return embedded::import_v1_schema_text; }

const CompiledSchema& compile_import_schema() {
    static std::once_flag once;
    static std::optional<CompiledSchema> compiled;
    std::call_once(once, [] {
        auto json = util::parse_json(embedded::import_v1_schema_text);
        if (!json) stop("schema is JSON");
        auto schema = compile_schema(*json);
        if (!schema) stop("schema compiles");
        compiled.emplace(std::move(*schema));
    });
    return *compiled;
}

std::optional<SchemaError> SchemaErrorSequence::next() {
    if (m_next >= m_errors.size()) return std::nullopt;
    // The error is moved out and the position advances, so each one can be taken a single time.
    return std::move(m_errors[m_next++]);
}

SchemaErrorSequence validate_against_import_schema(const Json& document) {
    return SchemaErrorSequence(validate(compile_import_schema(), document));
}

std::optional<std::string> next_pointer_segment(std::string_view& rest) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        rest = {};
        return std::nullopt;
    }
    rest.remove_prefix(slash + 1);
    const std::size_t end = rest.find('/');
    const std::string_view raw = rest.substr(0, end);
    // The following "/" stays in rest, so "/resources/" still yields an empty second segment
    // before the end is reached.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    return unescape_segment(raw);
}

SetIssue schema_issue(const SchemaError& error, std::string_view file) {
    std::vector<std::string> segments;
    std::string_view rest = error.instance_pointer;
    // Three segments are enough: list, index and field. Deeper ones are ignored, so
    // "/reviews/2/reply/body" reports column "reply".
    while (segments.size() < 3) {
        auto segment = next_pointer_segment(rest);
        if (!segment) break;
        segments.push_back(std::move(*segment));
    }
    std::optional<std::uint64_t> row;
    std::string column;
    if (segments.empty()) {
        column = "(document)";
    } else {
        if (segments.size() >= 2) row = row_of(segments[1]);
        // An error on a whole record has two segments, so its index text becomes the column:
        // "/resources/3" gives row 4, column "3".
        column = segments.size() >= 3 ? segments[2] : segments.back();
    }
    // Repaired before the cut, so that the limit counts characters of valid UTF-8.
    const std::string message = util::repair_utf8(error.message);
    return new_set_issue(file, row, column, util::char_prefix(message, SCHEMA_MESSAGE_CHARS));
}

std::optional<SetIssue> next_schema_issue(SchemaErrorSequence& errors, std::string_view file) {
    auto error = errors.next();
    if (!error) return std::nullopt;
    return schema_issue(*error, file);
}

}  // namespace vd::format
