// File: format/csv_reader.hpp
// The CSV side of import sets: a record parser (also used by the application's CSV commands),
// the conversion of one cell to the JSON value of its column's kind, and the reader that turns
// a folder of CSV files into an ImportSet with its findings. The reader never fails; every
// problem is a finding. It takes one cell at a time, so a file costs time in proportion to its
// bytes (a row only its own cells) and memory within a bound proportional to its size.
// Pure functions apart from reading files: safe from any thread.
#pragma once

#include "vd-core/format/set.hpp"
#include "vd-core/format/tables.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vd::format {

// What a CSV table may hold: the rows are built straight from the text, so this is all of it.
inline constexpr ReadingLimits CSV_READING_LIMITS{12, std::size_t{48} << 20};

struct CsvRecords {
    // Complete records in file order. Empty lines give no record; a lone "" gives one empty
    // cell (whether that counts is the caller's rule).
    std::vector<std::vector<std::string>> records;
    // The text ended inside a quoted cell; that last record is not in `records`.
    bool open_quote_at_end = false;
    // The text began with an empty line, which `records` leaves out; a set file takes that
    // line as its (empty) header.
    bool starts_with_empty_line = false;
};

// Cells split at ",", a double quote opening a quoted cell only as the cell's first character
// ("" inside stands for one quote; text after the closing quote is kept as written); records
// end at LF, CR or CRLF outside quotes. A byte order mark is not removed here.
[[nodiscard]] CsvRecords parse_csv_records(std::string_view text);

// The cell split at every "|", pieces as written, empty ones included ("" gives one piece).
[[nodiscard]] std::vector<std::string> split_list_cell(std::string_view cell);

// The JSON value of a non-empty cell (already trimmed where its column is trimmed) of the
// given kind, or the finding's message for a bad cell. The reply kind has no CSV form and
// reads as text.
[[nodiscard]] Result<Json, std::string> convert_csv_cell(CellKind kind, std::string_view cell);

// Reads the content of one table's CSV file (the bytes as read, before any check) into
// `into`: the file's own findings, its header findings, its rows. `table` is a table name other
// than "q-and-a". read_csv_set calls it for every file it reads. The limits bound what the
// rows, values and findings of one file may hold (see ReadingBudget).
void read_csv_table(LoadedSet& into, std::string_view table, std::string_view bytes,
                    ReadingLimits limits = CSV_READING_LIMITS);

// Reads the CSV files of a set folder (json_origin false). "q-and-a.csv" is never read; its
// presence adds NOT_UPLOADED_Q_AND_A_NOTICE to the notes.
[[nodiscard]] LoadedSet read_csv_set(const std::filesystem::path& folder);

// The notice added when a set folder holds "q-and-a.csv".
inline constexpr std::string_view NOT_UPLOADED_Q_AND_A_NOTICE =
    "q-and-a.csv: not uploaded yet. Questions and answers from a CSV set come in a later "
    "release; the JSON q-and-a list is uploaded today. Nothing else in the set is affected.";

}  // namespace vd::format
