#include "vd-core/format/csv_reader.hpp"

#include "vd-core/format/field_formats.hpp"
#include "vd-core/format/tables.hpp"
#include "vd-core/util/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vd::format {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

bool is_separator(char c) { return c == ',' || c == '\n' || c == '\r'; }

bool all_ascii_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits that overflow a signed 64-bit count become 0, which the schema check then refuses.
std::int64_t count_of_digits(std::string_view digits) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

std::optional<std::int64_t> whole_number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Outside the symmetric range the format allows.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string quoted(std::string_view text, std::string_view rest) {
    std::string message = "'";
    message += text;
    message += "'";
    message += rest;
    return message;
}

Result<Json, std::string> page_counts(std::string_view cell) {
    Json list = Json::array();
    for (const std::string& piece : split_list_cell(cell)) {
        const auto parts = split_at(piece, ';');
        if (parts.size() != 2 || !all_ascii_digits(parts[0])) {
            return fail(quoted(piece, " must be count;type"));
        }
        Json item = Json::object();
        item["number"] = count_of_digits(parts[0]);
        item["type"] = std::string(parts[1]);
        list.push_back(std::move(item));
    }
    return list;
}

Result<Json, std::string> included_files(std::string_view cell) {
    Json list = Json::array();
    for (const std::string& piece : split_list_cell(cell)) {
        const auto parts = split_at(piece, ';');
        if (parts.size() < 2 || parts.size() > 3 ||
            (parts.size() == 3 && !all_ascii_digits(parts[2]))) {
            return fail(quoted(piece, " must be name;TYPE or name;TYPE;pages"));
        }
        Json item = Json::object();
        item["file_name"] = std::string(parts[0]);
        item["file_type"] = std::string(parts[1]);
        if (parts.size() == 3) item["page_count"] = count_of_digits(parts[2]);
        list.push_back(std::move(item));
    }
    return list;
}

Result<Json, std::string> name_value_list(std::string_view cell) {
    Json list = Json::array();
    for (const std::string& piece : split_list_cell(cell)) {
        const std::size_t at = piece.find(';');
        if (at == std::string::npos) return fail(quoted(piece, " must be name;value"));
        Json item = Json::object();
        item["name"] = piece.substr(0, at);
        item["value"] = piece.substr(at + 1);
        list.push_back(std::move(item));
    }
    return list;
}

Result<Json, std::string> bundle_items(std::string_view cell) {
    static constexpr std::string_view message =
        "Write source=<name>;source_id=<id>. resource_id and name are not accepted.";
    Json list = Json::array();
    for (const std::string& piece : split_list_cell(cell)) {
        const std::string_view text = piece;
        if (text.starts_with("resource_id=") || text.starts_with("name=") ||
            text.starts_with("source_id=")) {
            return fail(std::string(message));
        }
        const util::RegexMatch match = bundle_item_pattern().full_match_groups(text);
        if (match.outcome != util::MatchOutcome::match || match.groups.size() < 3 ||
            !match.groups[1] || !match.groups[2] || util::is_blank(*match.groups[1])) {
            return fail(std::string(message));
        }
        Json item = Json::object();
        item["source"] = std::string(*match.groups[1]);
        item["source_id"] = std::string(*match.groups[2]);
        list.push_back(std::move(item));
    }
    return list;
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += separator;
        text += names[i];
    }
    return text;
}

void check_header(LoadedSet& into, std::string_view file, std::string_view table,
                  const std::vector<std::string>& header) {
    const std::vector<std::string> columns = format_v1_columns(table);
    const auto known = [&](const std::string& name) {
        return std::find(columns.begin(), columns.end(), name) != columns.end();
    };
    for (const std::string& name : header) {
        if (!known(name)) into.findings.push_back(new_set_issue(file, 0, name, "unknown column"));
    }
    if (header == columns) return;
    std::vector<std::string> missing;
    for (const std::string& column : columns) {
        if (std::find(header.begin(), header.end(), column) == header.end()) {
            missing.push_back(column);
        }
    }
    if (!missing.empty()) {
        into.findings.push_back(
            new_set_issue(file, 0, "header", "missing columns: " + joined(missing, ", ")));
    } else {
        into.findings.push_back(
            new_set_issue(file, 0, "header", "columns are not in the format v1 order"));
    }
}

}  // namespace

CsvRecords parse_csv_records(std::string_view text) {
    CsvRecords out;
    std::vector<std::string> record;
    std::string cell;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (true) {
        // At the start of a cell.
        bool was_quoted = false;
        if (i < n && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                const std::size_t quote = text.find('"', i);
                if (quote == std::string_view::npos) {
                    i = n;
                    break;
                }
                cell.append(text.substr(i, quote - i));
                if (quote + 1 < n && text[quote + 1] == '"') {
                    cell += '"';
                    i = quote + 2;
                    continue;
                }
                i = quote + 1;
                closed = true;
                break;
            }
            if (!closed) {
                out.open_quote_at_end = true;
                return out;
            }
            was_quoted = true;
        }
        // Unquoted text, or what follows a closing quote, is taken as written.
        std::size_t end = i;
        while (end < n && !is_separator(text[end])) ++end;
        cell.append(text.substr(i, end - i));
        i = end;

        const bool has_content = was_quoted || !cell.empty() || !record.empty();
        if (i >= n) {
            if (has_content) {
                record.push_back(std::move(cell));
                out.records.push_back(std::move(record));
            }
            return out;
        }
        const char separator = text[i];
        ++i;
        if (separator == ',') {
            record.push_back(std::move(cell));
            cell.clear();
            continue;
        }
        if (separator == '\r' && i < n && text[i] == '\n') ++i;
        if (has_content) {
            record.push_back(std::move(cell));
            out.records.push_back(std::move(record));
        } else if (out.records.empty()) {
            out.starts_with_empty_line = true;
        }
        record.clear();
        cell.clear();
    }
}

std::vector<std::string> split_list_cell(std::string_view cell) {
    std::vector<std::string> pieces;
    for (const std::string_view piece : split_at(cell, '|')) pieces.emplace_back(piece);
    return pieces;
}

Result<Json, std::string> convert_csv_cell(CellKind kind, std::string_view cell) {
    switch (kind) {
        case CellKind::whole_number: {
            if (const auto value = whole_number(cell)) return Json(*value);
            return fail(quoted(cell, " is not a whole number"));
        }
        case CellKind::true_false: {
            const std::string lower = util::to_lower(cell);
            if (lower == "true") return Json(true);
            if (lower == "false") return Json(false);
            return fail(quoted(cell, " must be true or false"));
        }
        case CellKind::list_of_texts: {
            Json list = Json::array();
            for (std::string& piece : split_list_cell(cell)) list.push_back(std::move(piece));
            return list;
        }
        case CellKind::page_counts:
            return page_counts(cell);
        case CellKind::included_files:
            return included_files(cell);
        case CellKind::name_value_list:
            return name_value_list(cell);
        case CellKind::bundle_items:
            return bundle_items(cell);
        case CellKind::text:
        case CellKind::reply:
            break;
    }
    return Json(std::string(cell));
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status);
}

Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    // Non-blocking only for the open itself, so a FIFO cannot stall the loader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(std::system_category().message(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(std::system_category().message(error));
    }
    // A FIFO or a device would block or never end; a folder fails on its first read.
    const int flags = ::fcntl(fd, F_GETFL);
    if ((!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return fail(std::string("Not a regular file"));
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return fail(std::system_category().message(error));
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

void read_csv_table(LoadedSet& into, std::string_view table, std::string_view bytes) {
    const TableInfo* info = table_info(table);
    const std::string file(info != nullptr ? info->csv_file : table);
    if (const auto bad = util::first_invalid_utf8(bytes)) {
        into.findings.push_back(
            new_set_issue(file, std::nullopt, "file",
                          "cannot be read: not valid UTF-8 at byte " + std::to_string(*bad)));
        return;
    }
    std::string_view text = bytes;
    if (text.starts_with(BOM)) text.remove_prefix(BOM.size());

    CsvRecords parsed = parse_csv_records(text);
    // The first record is the header, even when it is an empty line.
    const bool header_is_record = !parsed.records.empty() && !parsed.starts_with_empty_line;
    const std::vector<std::string> header =
        header_is_record ? parsed.records.front() : std::vector<std::string>{};
    check_header(into, file, table, header);

    // A repeated header name keeps its first position: every position maps to the slot of the
    // name's first occurrence, so a row is built in one pass however wide the header is.
    std::vector<std::size_t> slot_of(header.size());
    std::vector<std::string_view> slot_names;
    std::vector<CellKind> kind_of(header.size());
    std::vector<bool> untrimmed(header.size());
    {
        std::unordered_map<std::string_view, std::size_t> first;
        for (std::size_t c = 0; c < header.size(); ++c) {
            kind_of[c] = column_kind(header[c]);
            untrimmed[c] = is_untrimmed_column(header[c]);
            const auto [it, added] = first.emplace(header[c], slot_names.size());
            if (added) slot_names.push_back(header[c]);
            slot_of[c] = it->second;
        }
    }

    std::vector<ImportRow>& rows = into.set.tables[std::string(table)];
    std::uint64_t number = 0;
    std::vector<std::optional<Json>> values;
    for (std::size_t r = header_is_record ? 1 : 0; r < parsed.records.size(); ++r) {
        const std::vector<std::string>& record = parsed.records[r];
        if (record.empty() || (record.size() == 1 && record.front().empty())) continue;
        ++number;
        values.assign(slot_names.size(), std::nullopt);
        for (std::size_t c = 0; c < record.size(); ++c) {
            if (c >= header.size()) {
                into.findings.push_back(
                    new_set_issue(file, number, "(row)", "row has more cells than the header"));
                break;
            }
            const std::string& name = header[c];
            const std::string_view cell =
                untrimmed[c] ? std::string_view(record[c]) : util::trim(record[c]);
            if (cell.empty()) continue;
            Result<Json, std::string> value = convert_csv_cell(kind_of[c], cell);
            if (!value) {
                into.findings.push_back(new_set_issue(file, number, name, value.error()));
                continue;
            }
            values[slot_of[c]] = std::move(*value);  // a later good value wins
        }
        ImportRow row{std::string(table), Json::object(), number};
        // Names are unique here, so append directly instead of searching the ordered map.
        auto& members =
            static_cast<Json::object_t::Container&>(row.cells.get_ref<Json::object_t&>());
        for (std::size_t slot = 0; slot < slot_names.size(); ++slot) {
            if (values[slot])
                members.emplace_back(std::string(slot_names[slot]), std::move(*values[slot]));
        }
        rows.push_back(std::move(row));
    }
    if (parsed.open_quote_at_end) {
        const bool was_header = parsed.records.empty() && !parsed.starts_with_empty_line;
        const std::uint64_t would_be = was_header ? 0 : number + 1;
        into.findings.push_back(new_set_issue(
            file, would_be, "(row)", "a quoted cell is not closed before the end of the file"));
    }
}

LoadedSet read_csv_set(const std::filesystem::path& folder) {
    LoadedSet out{new_import_set(folder.string(), false), {}};
    for (const TableInfo& table : tables()) {
        const std::filesystem::path path = folder / std::string(table.csv_file);
        if (!path_exists(path)) {
            if (table.name == "stores" || table.name == "resources") {
                out.findings.push_back(
                    new_set_issue(table.csv_file, std::nullopt, "file", "file is missing"));
            }
            continue;
        }
        if (table.name == "q-and-a") {
            out.set.notes.emplace_back(NOT_UPLOADED_Q_AND_A_NOTICE);
            continue;
        }
        Result<std::string, std::string> bytes = read_whole_file(path);
        if (!bytes) {
            out.findings.push_back(
                new_set_issue(table.csv_file, std::nullopt, "file",
                              "cannot be read: " + util::repair_utf8(bytes.error())));
            continue;
        }
        read_csv_table(out, table.name, *bytes);
    }
    return out;
}

}  // namespace vd::format
