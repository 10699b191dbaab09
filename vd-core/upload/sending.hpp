// File: upload/sending.hpp
// One bulk import: the document is posted to the store's bulk-import endpoint, then every
// file the answer asks for is streamed by PUT to its upload path (up to three attempts for a
// transport failure, waiting through the run's sleeper; never held in memory), each file
// reported to the run's sink. The caller judges the answer; nothing here touches the progress
// file or the tallies.
//
// A local read error of a file (or a file that ends early) fails that file at once: it is not
// a network failure and is not retried. An upload path that is not a plain gateway store path
// ends the run.
//
// Threads: the run's thread only; `on_progress_tick` is called from inside the PUT.
#pragma once

#include "vd-core/format/set_files.hpp"
#include "vd-core/upload/run.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::upload {

inline constexpr std::size_t UPLOAD_ANSWER_LIMIT = 10'485'760;  // 10 MiB

struct BulkSendResult {
    enum class Kind : std::uint8_t { Answer, ItemFailed, Stop };
    Kind kind = Kind::Answer;
    Json answer;          // Answer: an object
    std::string failure;  // ItemFailed: "HTTP {}: {}" or "HTTP {}"
    RunError stop;        // Stop

    static BulkSendResult from_answer(Json value) { return {Kind::Answer, std::move(value), {}, {}}; }
    static BulkSendResult item_failed(std::string text) { return {Kind::ItemFailed, {}, std::move(text), {}}; }
    static BulkSendResult stopped(RunError error) { return {Kind::Stop, {}, {}, std::move(error)}; }
};

// The text of a file error ("No such file or directory" for a name that is not there).
[[nodiscard]] std::string file_read_error_text(const format::SetFileError& error);

// The body of a file upload: passes reads to the file's reader, counts the bytes of this
// attempt and reports each new total. A failed read is kept and ends the body. Before the
// last of `length` bytes is handed on, the reader is read once more, so that an error found
// only at the end (a ZIP entry's CRC) still fails the upload instead of sending bad bytes.
class CountingReader {
public:
    CountingReader(std::unique_ptr<format::SetFileReader> inner, std::uint64_t length,
                   std::function<void(std::uint64_t)> on_read);

    // As a BodyReader: bytes read, 0 at the end, nullopt when the file could not be read.
    std::optional<std::size_t> operator()(char* buffer, std::size_t size);

    [[nodiscard]] std::uint64_t total() const { return m_total; }
    [[nodiscard]] const std::optional<format::SetFileError>& error() const { return m_error; }

private:
    std::unique_ptr<format::SetFileReader> m_inner;
    std::uint64_t m_length;
    std::function<void(std::uint64_t)> m_on_read;
    std::uint64_t m_total = 0;
    std::optional<format::SetFileError> m_error;
};

// The progress callback of one file upload: on_progress_tick (file, total, file size).
[[nodiscard]] std::function<void(std::uint64_t)> report_upload_progress(UploadSink& sink, std::string file,
                                                                        std::uint64_t file_size);

// The distinct file names a document names, in order of first appearance.
[[nodiscard]] std::vector<std::string> collect_set_files(const Json& document);

// The file's size in bytes (links followed; a ZIP part's recorded size), or none.
[[nodiscard]] std::optional<std::uint64_t> set_file_size(const format::SetFiles& files, std::string_view name);

// Posts the document to "/stores/{store_id}/bulk-imports" and sends the files it asks for.
// An accepted answer that is not "rejected" has its "slot_failures" replaced by the files
// that could not be taken: source_id -> ["[role] path: message", ...].
[[nodiscard]] BulkSendResult send_bulk_import(UploadRun& run, const Json& document, std::string_view store_id);

}  // namespace vd::upload
