#include "vd-core/format/csv_reader.hpp"

#include "vd-core/format/field_formats.hpp"
#include "vd-core/format/tables.hpp"
#include "vd-core/util/files.hpp"
#include "vd-core/util/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>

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

// Calls `visit` with each piece of the cell between "|" (as views into the cell), stopping at
// the first call that returns false.
template <typename Visit>
bool each_piece(std::string_view cell, Visit&& visit) {
    std::size_t start = 0;
    while (true) {
        const std::size_t at = cell.find('|', start);
        if (at == std::string_view::npos) return visit(cell.substr(start));
        if (!visit(cell.substr(start, at - start))) return false;
        start = at + 1;
    }
}

// util::trim for text already known to be valid UTF-8, looking only at the characters it
// removes and the two it stops at, so that a huge cell is not decoded whole.
std::string_view trim_valid(std::string_view text) {
    const auto blank = [&](std::size_t at, std::size_t length) {
        if (length == 1) {
            const char c = text[at];
            return c == ' ' || (c >= '\t' && c <= '\r');  // the ASCII white space
        }
        return util::is_blank(text.substr(at, length));
    };
    std::size_t start = 0;
    while (start < text.size()) {
        const auto lead = static_cast<unsigned char>(text[start]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (!blank(start, length)) break;
        start += length;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t at = end - 1;
        while (at > start && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
        if (!blank(at, end - at)) break;
        end = at;
    }
    return text.substr(start, end - start);
}

std::size_t piece_count(std::string_view cell) {
    return static_cast<std::size_t>(std::count(cell.begin(), cell.end(), '|')) + 1;
}

std::string quoted(std::string_view text, std::string_view rest) {
    std::string message = "'";
    message += text;
    message += "'";
    message += rest;
    return message;
}

// The list kinds below build one object per piece; a piece that does not fit gives the message.
Result<Json, std::string> page_counts(std::string_view cell) {
    Json list = Json::array();
    std::string bad;
    each_piece(cell, [&](std::string_view piece) {
        const auto parts = split_at(piece, ';');
        if (parts.size() != 2 || !all_ascii_digits(parts[0])) {
            bad = quoted(piece, " must be count;type");
            return false;
        }
        Json item = Json::object();
        item["number"] = count_of_digits(parts[0]);
        item["type"] = std::string(parts[1]);
        list.push_back(std::move(item));
        return true;
    });
    if (!bad.empty()) return fail(std::move(bad));
    return list;
}

Result<Json, std::string> included_files(std::string_view cell) {
    Json list = Json::array();
    std::string bad;
    each_piece(cell, [&](std::string_view piece) {
        const auto parts = split_at(piece, ';');
        if (parts.size() < 2 || parts.size() > 3 ||
            (parts.size() == 3 && !all_ascii_digits(parts[2]))) {
            bad = quoted(piece, " must be name;TYPE or name;TYPE;pages");
            return false;
        }
        Json item = Json::object();
        item["file_name"] = std::string(parts[0]);
        item["file_type"] = std::string(parts[1]);
        if (parts.size() == 3) item["page_count"] = count_of_digits(parts[2]);
        list.push_back(std::move(item));
        return true;
    });
    if (!bad.empty()) return fail(std::move(bad));
    return list;
}

Result<Json, std::string> name_value_list(std::string_view cell) {
    Json list = Json::array();
    std::string bad;
    each_piece(cell, [&](std::string_view piece) {
        const std::size_t at = piece.find(';');
        if (at == std::string_view::npos) {
            bad = quoted(piece, " must be name;value");
            return false;
        }
        Json item = Json::object();
        item["name"] = std::string(piece.substr(0, at));
        item["value"] = std::string(piece.substr(at + 1));
        list.push_back(std::move(item));
        return true;
    });
    if (!bad.empty()) return fail(std::move(bad));
    return list;
}

Result<Json, std::string> bundle_items(std::string_view cell) {
    static constexpr std::string_view message =
        "Write source=<name>;source_id=<id>. resource_id and name are not accepted.";
    Json list = Json::array();
    const bool good = each_piece(cell, [&](std::string_view text) {
        if (text.starts_with("resource_id=") || text.starts_with("name=") ||
            text.starts_with("source_id=")) {
            return false;
        }
        const util::RegexMatch match = bundle_item_pattern().full_match_groups(text);
        if (match.outcome != util::MatchOutcome::match || match.groups.size() < 3 ||
            !match.groups[1] || !match.groups[2] || util::is_blank(*match.groups[1])) {
            return false;
        }
        Json item = Json::object();
        item["source"] = std::string(*match.groups[1]);
        item["source_id"] = std::string(*match.groups[2]);
        list.push_back(std::move(item));
        return true;
    });
    if (!good) return fail(std::string(message));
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

// The header's own findings, each paid from the budget; false when the budget ran out.
bool check_header(LoadedSet& into, std::string_view file, std::string_view table,
                  const std::vector<std::string>& header, ReadingBudget& budget) {
    const std::vector<std::string> columns = format_v1_columns(table);
    std::unordered_map<std::string_view, std::size_t> column_index;
    for (std::size_t i = 0; i < columns.size(); ++i) column_index.emplace(columns[i], i);
    // Which format column each header name is, in one pass over a header of any width.
    std::vector<bool> present(columns.size());
    std::vector<bool> unknown(header.size());
    std::size_t unknown_count = 0;
    for (std::size_t c = 0; c < header.size(); ++c) {
        const auto it = column_index.find(header[c]);
        if (it == column_index.end()) {
            unknown[c] = true;
            ++unknown_count;
        } else {
            present[it->second] = true;
        }
    }
    const auto add = [&](SetIssue issue) {
        if (!budget.spend(ReadingBudget::issue_bytes(issue))) return false;
        into.findings.push_back(std::move(issue));
        return true;
    };
    // One allocation for a wide header's findings rather than a list grown by copying.
    into.findings.reserve(into.findings.size() + unknown_count + 1);
    for (std::size_t c = 0; c < header.size(); ++c) {
        if (unknown[c] && !add(new_set_issue(file, 0, header[c], "unknown column"))) return false;
    }
    if (header == columns) return true;
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (!present[i]) missing.push_back(columns[i]);
    }
    if (!missing.empty()) {
        return add(new_set_issue(file, 0, "header", "missing columns: " + joined(missing, ", ")));
    }
    return add(new_set_issue(file, 0, "header", "columns are not in the format v1 order"));
}

// One cell at a time over CSV text, so that no reader has to hold a whole record: the cell is
// a view into the text (or into the cursor's own buffer for a quoted cell), valid until the
// next step.
class CsvCursor {
public:
    enum class Step : std::uint8_t {
        cell,        // a cell followed by another in the same record
        last_cell,   // the last cell of a record
        empty_line,  // a line without content: no record
        open_quote,  // the text ended inside a quoted cell; that record is dropped
        end,
    };

    explicit CsvCursor(std::string_view text) : m_text(text) {}

    Step next() {
        if (m_done) return Step::end;
        const std::size_t n = m_text.size();
        std::size_t i = m_at;
        bool was_quoted = false;
        if (i < n && m_text[i] == '"') {
            m_buffer.clear();
            ++i;
            bool closed = false;
            while (i < n) {
                const std::size_t quote = m_text.find('"', i);
                if (quote == std::string_view::npos) break;
                m_buffer.append(m_text.substr(i, quote - i));
                if (quote + 1 < n && m_text[quote + 1] == '"') {
                    m_buffer += '"';
                    i = quote + 2;
                    continue;
                }
                i = quote + 1;
                closed = true;
                break;
            }
            if (!closed) {
                m_done = true;
                return Step::open_quote;
            }
            was_quoted = true;
        }
        // Unquoted text, or what follows a closing quote, is taken as written.
        std::size_t end = i;
        while (end < n && !is_separator(m_text[end])) ++end;
        if (was_quoted) {
            m_buffer.append(m_text.substr(i, end - i));
            m_cell = m_buffer;
        } else {
            m_cell = m_text.substr(i, end - i);
        }
        i = end;

        const bool has_content = was_quoted || !m_cell.empty() || m_in_record;
        if (i >= n) {
            m_done = true;
            m_in_record = false;
            return has_content ? Step::last_cell : Step::end;
        }
        const char separator = m_text[i];
        ++i;
        if (separator == ',') {
            m_at = i;
            m_in_record = true;
            return Step::cell;
        }
        if (separator == '\r' && i < n && m_text[i] == '\n') ++i;
        m_at = i;
        m_in_record = false;
        return has_content ? Step::last_cell : Step::empty_line;
    }

    [[nodiscard]] std::string_view cell() const { return m_cell; }

private:
    std::string_view m_text;
    std::size_t m_at = 0;
    bool m_in_record = false;
    bool m_done = false;
    std::string m_buffer;
    std::string_view m_cell;
};

// Bytes the value of a cell will hold, reckoned from the cell alone before it is built.
std::size_t cell_value_bytes(CellKind kind, std::string_view cell) {
    constexpr std::size_t TEXT = 48;         // the string object a JSON text owns
    constexpr std::size_t ITEM = 16 + TEXT + 24;  // list slot, string, rounding of its buffer
    constexpr std::size_t OBJECT_ITEM = 16 + 32 + 3 * (48 + TEXT + 24);
    switch (kind) {
        case CellKind::whole_number:
        case CellKind::true_false:
            return 0;
        case CellKind::list_of_texts:
            return 32 + piece_count(cell) * ITEM + cell.size();
        case CellKind::page_counts:
        case CellKind::included_files:
        case CellKind::name_value_list:
        case CellKind::bundle_items:
            return 32 + piece_count(cell) * OBJECT_ITEM + cell.size();
        case CellKind::text:
        case CellKind::reply:
            break;
    }
    return TEXT + ReadingBudget::text_bytes(cell.size());
}

// Reading one table's file: its header first, then one row per data record, each built from
// its own cells only, whatever the width of the header.
class TableReader {
public:
    TableReader(LoadedSet& into, std::string_view table, std::string_view file, std::size_t size,
                ReadingLimits limits)
        : m_into(into),
          m_table(table),
          m_file(file),
          m_rows(into.set.tables[std::string(table)]),
          m_budget(size, limits) {}

    void read(std::string_view text) {
        // Room for every row the budget could pay for, so that the list never grows by copying
        // (room not filled is never touched).
        const std::size_t lines = static_cast<std::size_t>(
            std::count_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }));
        m_rows.reserve(std::min(lines + 1, m_budget.left() / ReadingBudget::row_bytes(0)));
        CsvCursor cursor(text);
        bool header_pending = true;  // the first record is the header, unless an empty line came first
        std::vector<std::string> header;
        // Room for the names of the first line (an upper bound the budget caps), so that a wide
        // header is not copied as it grows.
        const std::string_view first_line = text.substr(0, text.find_first_of("\r\n"));
        header.reserve(std::min<std::size_t>(
            static_cast<std::size_t>(std::count(first_line.begin(), first_line.end(), ',')) + 1,
            m_budget.left() / HEADER_NAME_BYTES));
        while (true) {
            const CsvCursor::Step step = cursor.next();
            if (step == CsvCursor::Step::empty_line) {
                if (header_pending && !start_rows({})) return;
                header_pending = false;
                continue;
            }
            if (step == CsvCursor::Step::end || step == CsvCursor::Step::open_quote) {
                if (header_pending && !start_rows({})) return;
                if (step == CsvCursor::Step::open_quote) {
                    // The dropped record would have been the next row (its first cells may
                    // already have counted it).
                    const std::uint64_t would_be =
                        header_pending ? 0 : (m_column > 0 ? m_number : m_number + 1);
                    m_into.findings.push_back(new_set_issue(
                        m_file, would_be, "(row)",
                        "a quoted cell is not closed before the end of the file"));
                }
                return;
            }
            const bool last = step == CsvCursor::Step::last_cell;
            if (header_pending) {
                const std::string_view name = cursor.cell();
                if (!m_budget.spend(HEADER_NAME_BYTES + ReadingBudget::text_bytes(name.size()))) {
                    stop(0, "header");
                    return;
                }
                header.emplace_back(name);
                if (last) {
                    header_pending = false;
                    if (!start_rows(std::move(header))) return;
                }
                continue;
            }
            if (!take_cell(cursor.cell(), last)) return;
        }
    }

private:
    // A header name's string, its slot number, kind and trim flag, its share of the name index.
    static constexpr std::size_t HEADER_NAME_BYTES = 32 + 8 + 2 + 64;

    // Checks the header and prepares the slots; false when the budget ran out.
    bool start_rows(std::vector<std::string> header) {
        m_header = std::move(header);
        if (!check_header(m_into, m_file, m_table, m_header, m_budget)) {
            stop(0, "header");
            return false;
        }
        // A repeated header name keeps its first position: every position maps to the slot of
        // the name's first occurrence.
        m_slot_of.resize(m_header.size());
        m_kind_of.resize(m_header.size());
        m_untrimmed.resize(m_header.size());
        // Open addressing over header positions: a wide header costs no allocation per name.
        std::size_t size = 16;
        while (size < m_header.size() * 2) size *= 2;
        std::vector<std::uint32_t> first(size, 0);  // position of a name's first occurrence + 1
        const std::size_t mask = size - 1;
        for (std::size_t c = 0; c < m_header.size(); ++c) {
            m_kind_of[c] = column_kind(m_header[c]);
            m_untrimmed[c] = is_untrimmed_column(m_header[c]);
            std::size_t at = std::hash<std::string_view>{}(m_header[c]) & mask;
            while (first[at] != 0 && m_header[first[at] - 1] != m_header[c]) at = (at + 1) & mask;
            if (first[at] == 0) {
                first[at] = static_cast<std::uint32_t>(c + 1);
                m_slot_of[c] = m_slot_names.size();
                m_slot_names.push_back(m_header[c]);
            } else {
                m_slot_of[c] = m_slot_of[first[at] - 1];
            }
        }
        m_values.resize(m_slot_names.size());
        return true;
    }

    bool take_cell(std::string_view raw, bool last) {
        if (m_column == 0) {
            // A record whose only cell is empty is no row.
            if (last && raw.empty()) return true;
            ++m_number;
        }
        const std::size_t c = m_column++;
        if (c >= m_header.size()) {
            if (!m_overflow_noted) {
                m_overflow_noted = true;
                if (!pend(new_set_issue(m_file, m_number, "(row)",
                                        "row has more cells than the header"))) {
                    return false;
                }
            }
        } else if (!take_value(c, raw)) {
            return false;
        }
        if (last) return commit_row();
        return true;
    }

    bool take_value(std::size_t c, std::string_view raw) {
        const std::string_view cell = m_untrimmed[c] ? raw : trim_valid(raw);
        if (cell.empty()) return true;
        if (!m_budget.spend(cell_value_bytes(m_kind_of[c], cell))) {
            stop(m_number, m_header[c]);
            return false;
        }
        Result<Json, std::string> value = convert_csv_cell(m_kind_of[c], cell);
        if (!value) return pend(new_set_issue(m_file, m_number, m_header[c], value.error()));
        const std::size_t slot = m_slot_of[c];
        if (m_values[slot].is_null()) {
            if (!m_touched.empty() && slot < m_touched.back()) m_touched_sorted = false;
            m_touched.push_back(slot);
        }
        m_values[slot] = std::move(*value);  // a later good value wins
        return true;
    }

    // A finding of the row being read, kept until the row is complete.
    bool pend(SetIssue issue) {
        if (!m_budget.spend(ReadingBudget::issue_bytes(issue))) {
            stop(m_number, issue.column);
            return false;
        }
        m_pending.push_back(std::move(issue));
        return true;
    }

    bool commit_row() {
        if (!m_budget.spend(ReadingBudget::row_bytes(m_touched.size()))) {
            stop(m_number, "(row)");
            return false;
        }
        if (!m_touched_sorted) std::sort(m_touched.begin(), m_touched.end());
        ImportRow row{std::string(m_table), Json::object(), m_number};
        // Names are unique here, so append directly instead of searching the ordered map.
        auto& members =
            static_cast<Json::object_t::Container&>(row.cells.get_ref<Json::object_t&>());
        members.reserve(m_touched.size());
        for (const std::size_t slot : m_touched) {
            members.emplace_back(std::string(m_slot_names[slot]), std::move(m_values[slot]));
            m_values[slot] = nullptr;
        }
        m_rows.push_back(std::move(row));
        for (SetIssue& issue : m_pending) m_into.findings.push_back(std::move(issue));
        m_pending.clear();
        m_touched.clear();
        m_touched_sorted = true;
        m_column = 0;
        m_overflow_noted = false;
        return true;
    }

    // The one finding of a reading that ran out of budget; the row being read is dropped.
    void stop(std::uint64_t row, std::string_view column) {
        m_into.findings.push_back(new_set_issue(m_file, row, column, TOO_MANY_VALUES));
    }

    LoadedSet& m_into;
    std::string_view m_table;
    std::string m_file;
    std::vector<ImportRow>& m_rows;
    ReadingBudget m_budget;

    std::vector<std::string> m_header;
    std::vector<std::size_t> m_slot_of;
    std::vector<CellKind> m_kind_of;
    std::vector<bool> m_untrimmed;
    std::vector<std::string_view> m_slot_names;

    // The row being read.
    std::uint64_t m_number = 0;
    std::size_t m_column = 0;
    bool m_overflow_noted = false;
    std::vector<Json> m_values;  // by slot; null where the row has no value (cells are never null)
    std::vector<std::size_t> m_touched;         // slots holding a value, in the order filled
    bool m_touched_sorted = true;
    std::vector<SetIssue> m_pending;
};

}  // namespace

CsvRecords parse_csv_records(std::string_view text) {
    CsvRecords out;
    std::vector<std::string> record;
    CsvCursor cursor(text);
    while (true) {
        switch (cursor.next()) {
            case CsvCursor::Step::cell:
                record.emplace_back(cursor.cell());
                break;
            case CsvCursor::Step::last_cell:
                record.emplace_back(cursor.cell());
                out.records.push_back(std::move(record));
                record.clear();
                break;
            case CsvCursor::Step::empty_line:
                if (out.records.empty()) out.starts_with_empty_line = true;
                break;
            case CsvCursor::Step::open_quote:
                out.open_quote_at_end = true;
                return out;
            case CsvCursor::Step::end:
                return out;
        }
    }
}

std::vector<std::string> split_list_cell(std::string_view cell) {
    std::vector<std::string> pieces;
    each_piece(cell, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
    });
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
            list.get_ref<Json::array_t&>().reserve(piece_count(cell));
            each_piece(cell, [&](std::string_view piece) {
                list.push_back(std::string(piece));
                return true;
            });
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

void read_csv_table(LoadedSet& into, std::string_view table, std::string_view bytes,
                    ReadingLimits limits) {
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
    TableReader(into, table, file, bytes.size(), limits).read(text);
}

LoadedSet read_csv_set(const std::filesystem::path& folder) {
    LoadedSet out{new_import_set(folder.string(), false), {}};
    for (const TableInfo& table : tables()) {
        const std::filesystem::path path = folder / std::string(table.csv_file);
        if (!util::path_exists(path)) {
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
        Result<std::string, std::string> bytes = util::read_whole_file(path);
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
