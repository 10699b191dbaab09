#include "vd-core/format/field_formats.hpp"

#include "vd-core/format/set_files.hpp"

#include <array>
#include <cstdlib>
#include <string>

namespace vd::format {

namespace {

// The patterns are fixed texts, so a compile failure is a programming error caught by the
// first test run; there is no caller that could act on it.
util::Regex compile_fixed(std::string_view pattern) {
    auto compiled = util::Regex::compile(pattern);
    if (!compiled) std::abort();
    return std::move(*compiled);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int digits_value(std::string_view text) {
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix) {
    if (text.size() < lower_suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - lower_suffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_suffix[i]) return false;
    }
    return true;
}

void check_one_name(const ImportSet& set, const ImportRow& row, std::string_view file_label,
                    std::string_view column, const std::string& name,
                    std::vector<SetIssue>& findings) {
    // Concatenated rather than formatted: a name may hold braces.
    std::string message;
    if (!is_safe_relative_name(name)) {
        message = "'" + name + "' must be relative, with no '..'";
    } else if (!name.starts_with("images/") && !name.starts_with("files/")) {
        message = "'" + name + "' must be under images/ or files/";
    } else if (!set_has_file(set.files, name)) {
        message = "file '" + name + "' was not found in the set";
    } else {
        return;
    }
    findings.push_back(new_set_issue(file_label, row.row, column, message));
}

}  // namespace

bool is_calendar_date(std::string_view text) {
    if (text.size() < 10) return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!is_ascii_digit(text[i])) return false;
    }
    if (text[4] != '-' || text[7] != '-') return false;
    const int year = digits_value(text.substr(0, 4));
    const int month = digits_value(text.substr(5, 2));
    const int day = digits_value(text.substr(8, 2));
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr std::array<int, 12> DAYS{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int last = DAYS[static_cast<std::size_t>(month - 1)];
    if (month == 2 && is_leap_year(year)) last = 29;
    return day <= last;
}

const util::Regex& bundle_item_pattern() {
    static const util::Regex pattern =
        compile_fixed("^source=(.+);source_id=([A-Za-z0-9._:-]{1,128})$");
    return pattern;
}

const util::Regex& http_address_pattern() {
    static const util::Regex pattern = compile_fixed("^https?://\\S+$");
    return pattern;
}

const util::Regex& date_time_pattern() {
    static const util::Regex pattern = compile_fixed(
        "^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])"
        "(T([01][0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9](\\.[0-9]{1,9})?)?"
        "(Z|[+-]([01][0-9]|2[0-3]):[0-5][0-9]))?$");
    return pattern;
}

const util::Regex& review_source_id_pattern() {
    static const util::Regex pattern = compile_fixed("^[A-Za-z0-9._:-]{1,120}$");
    return pattern;
}

const util::Regex& sha512_hex_pattern() {
    static const util::Regex pattern = compile_fixed("^[a-f0-9]{128}$");
    return pattern;
}

const util::Regex& standard_code_pattern() {
    static const util::Regex pattern =
        compile_fixed("^[A-Za-z0-9][A-Za-z0-9._-]{0,31};[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
    return pattern;
}

const util::Regex& source_id_pattern() {
    static const util::Regex pattern = compile_fixed("^[A-Za-z0-9._:-]{1,128}$");
    return pattern;
}

const util::Regex& store_key_pattern() {
    static const util::Regex pattern = compile_fixed("^[a-z0-9](?:[a-z0-9-]{0,62}[a-z0-9])?$");
    return pattern;
}

bool is_date_or_timestamp(std::string_view text) {
    if (date_time_pattern().full_match(text) != util::MatchOutcome::match) return false;
    return is_calendar_date(text);
}

bool is_picture_path(std::string_view text) {
    if (!is_safe_relative_name(text)) return false;
    for (std::string_view ending : {".png", ".jpg", ".jpeg", ".webp"}) {
        if (text.size() > ending.size() && ends_with_ascii_ci(text, ending)) return true;
    }
    return false;
}

void check_set_file_paths(const ImportSet& set, const ImportRow& row, std::string_view file_label,
                          std::vector<SetIssue>& findings) {
    static constexpr std::array<std::string_view, 7> FILE_COLUMNS{
        "banner_path",      "cover_path",         "file_path", "logo_path",
        "preview_pdf_path", "preview_video_path", "previews",
    };
    if (!row.cells.is_object()) return;
    for (std::string_view column : FILE_COLUMNS) {
        const auto found = row.cells.find(std::string(column));
        if (found == row.cells.end()) continue;
        const Json& value = *found;
        if (value.is_string()) {
            const std::string& name = value.get_ref<const std::string&>();
            if (!name.empty()) check_one_name(set, row, file_label, column, name, findings);
        } else if (value.is_array()) {
            for (const Json& item : value) {
                if (item.is_string()) {
                    check_one_name(set, row, file_label, column,
                                   item.get_ref<const std::string&>(), findings);
                }
            }
        }
    }
}

}  // namespace vd::format
