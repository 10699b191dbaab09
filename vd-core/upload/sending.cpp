#include "vd-core/upload/sending.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

namespace vd::upload {

namespace {

namespace fs = std::filesystem;

// The texts of "store_id", "import_id" and "item" in a fallback upload path.
std::string path_piece(const Json& entry, std::string_view key) {
    const auto found = entry.find(key);
    if (found == entry.end()) return "None";
    return found->is_string() ? found->get<std::string>() : util::dump_compact(*found);
}

// A plain path below the gateway's stores: curl would refuse a space or control byte before
// sending, and that must not look like a lost connection.
bool is_gateway_store_path(std::string_view path) {
    if (path.size() < 8 || path.substr(0, 8) != "/stores/") return false;
    for (const std::string_view bad : {"..", "?", "#", "//"}) {
        if (path.find(bad) != std::string_view::npos) return false;
    }
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return true;
}

struct FileOutcome {
    bool received = false;
    std::string failure;          // when not received and not stopped
    std::optional<RunError> stop;
};

Result<Json, ApiError> put_file(UploadRun& run, const std::string& url, const std::string& path,
                                std::uint64_t file_size) {
    const ApiClient& client = run.client;
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) run.sleeper.get().sleep_for(std::chrono::seconds(2 * (attempt - 1)));
        auto opened = format::open_set_file(run.set.files, path);
        if (!opened) {
            return fail(ApiError::http(
                redact_api_key(fmt::format("the file could not be read ({})", file_read_error_text(opened.error())),
                               client.api_key),
                0));
        }
        run.sink.on_progress_tick(path, 0, file_size);
        CountingReader reader(std::move(opened->reader), opened->size,
                              report_upload_progress(run.sink, path, file_size));
        const HttpHeaders headers = {{std::string(API_KEY_HEADER), client.api_key},
                                     {"Accept", "application/json"},
                                     {"Content-Type", "application/octet-stream"},
                                     {"Content-Length", std::to_string(opened->size)}};
        auto answer = client.upload_agent.put(
            url, headers, opened->size, [&](char* buffer, std::size_t size) { return reader(buffer, size); },
            UPLOAD_ANSWER_LIMIT);
        if (!answer) {
            if (answer.error().kind == HttpFailure::Kind::BodySource) {
                const std::string why = reader.error()
                                            ? fmt::format("the file could not be read ({})",
                                                          file_read_error_text(*reader.error()))
                                            : std::string("the file got shorter while it was being sent");
                return fail(ApiError::http(redact_api_key(why, client.api_key), 0));
            }
            if (attempt >= 3) return fail(ApiError::network(redact_api_key(answer.error().message, client.api_key)));
            continue;
        }
        auto mapped = map_api_response(client.api_key, answer->status, answer->body_failed ? "" : answer->body,
                                       {200, 201});
        if (!mapped) return fail(std::move(mapped).error());
        return expect_json_object(mapped->body);
    }
}

FileOutcome send_one_file(UploadRun& run, const Json& entry, const std::string& path) {
    FileOutcome outcome;
    std::string upload_path;
    const auto given = entry.find("upload_path");
    if (given != entry.end() && given->is_string()) {
        upload_path = given->get<std::string>();
    } else {
        upload_path = fmt::format("/stores/{}/bulk-imports/{}/files/{}", path_piece(entry, "store_id"),
                                  path_piece(entry, "import_id"), path_piece(entry, "item"));
    }
    if (run.sink.is_cancelled()) {
        outcome.stop = RunError::paused();
        return outcome;
    }
    run.sink.on_file_event(path, FileEventKind::Sending, std::nullopt);
    const std::uint64_t file_size = set_file_size(run.set.files, path).value_or(0);
    if (!is_gateway_store_path(upload_path)) {
        outcome.stop = RunError::from_api(ApiError::bad_answer("a file upload path that is not a gateway store path"));
        return outcome;
    }
    auto result = put_file(run, run.client.base_url + upload_path, path, file_size);
    if (!result) {
        if (result.error().kind == ApiErrorKind::Http) {
            outcome.failure = fmt_api_error(result.error());
        } else {
            outcome.stop = RunError::from_api(std::move(result).error());
        }
        return outcome;
    }
    const Json& body = *result;
    std::string status;
    std::string reason;
    const auto file = body.find("file");
    if (file != body.end() && file->is_object() && file->contains("status")) {
        status = member_text(*file, "status");
        reason = file->contains("reason") ? member_text(*file, "reason") : member_text(body, "reason");
    } else {
        status = member_text(body, "status");
        reason = member_text(body, "reason");
    }
    if (status == "received") {
        log_run_line(run, fmt::format("uploaded {} ({} bytes)", path, file_size));
        run.sink.on_file_event(path, FileEventKind::Uploaded, std::nullopt);
        outcome.received = true;
        return outcome;
    }
    outcome.failure = !reason.empty() ? reason : fmt::format("file status {}", status);
    return outcome;
}

}  // namespace

std::string file_read_error_text(const format::SetFileError& error) {
    if (error.kind == format::SetFileError::Kind::not_found) {
        return std::system_category().message(ENOENT);
    }
    return error.message;
}

CountingReader::CountingReader(std::unique_ptr<format::SetFileReader> inner, std::uint64_t length,
                               std::function<void(std::uint64_t)> on_read)
    : m_inner(std::move(inner)), m_length(length), m_on_read(std::move(on_read)) {}

std::optional<std::size_t> CountingReader::operator()(char* buffer, std::size_t size) {
    auto read = m_inner->read(std::span<std::byte>(reinterpret_cast<std::byte*>(buffer), size));
    if (!read) {
        m_error = std::move(read).error();
        return std::nullopt;
    }
    if (*read > 0 && m_total + *read >= m_length) {
        // Bytes past the announced length are never sent; only an error counts here.
        std::byte probe[1];
        auto end = m_inner->read(std::span<std::byte>(probe, 1));
        if (!end) {
            m_error = std::move(end).error();
            return std::nullopt;
        }
    }
    if (*read > 0) {
        m_total += *read;
        if (m_on_read) m_on_read(m_total);
    }
    return *read;
}

std::function<void(std::uint64_t)> report_upload_progress(UploadSink& sink, std::string file, std::uint64_t file_size) {
    return [&sink, file = std::move(file), file_size](std::uint64_t total) {
        sink.on_progress_tick(file, total, file_size);
    };
}

std::vector<std::string> collect_set_files(const Json& document) {
    std::vector<std::string> names;
    const auto add = [&](const std::string& name) {
        for (const auto& known : names) {
            if (known == name) return;
        }
        names.push_back(name);
    };
    if (!document.is_object()) return names;
    for (const char* table : {"stores", "resources", "bundles"}) {
        const auto rows = document.find(table);
        if (rows == document.end() || !rows->is_array()) continue;
        for (const Json& row : *rows) {
            if (!row.is_object()) continue;
            for (const char* column : {"banner_path", "cover_path", "file_path", "logo_path", "preview_pdf_path",
                                       "preview_video_path"}) {
                const std::string name = member_text(row, column);
                if (!name.empty()) add(name);
            }
            const auto previews = row.find("previews");
            if (previews == row.end() || !previews->is_array()) continue;
            for (const Json& preview : *previews) {
                if (preview.is_string()) add(preview.get<std::string>());
            }
        }
    }
    return names;
}

std::optional<std::uint64_t> set_file_size(const format::SetFiles& files, std::string_view name) {
    if (const auto* zip = std::get_if<format::ZipPart>(&files)) {
        const auto found = zip->entries.find(std::string(name));
        if (found == zip->entries.end()) return std::nullopt;
        return found->second.size;
    }
    const auto path = format::resolve_set_file_path(files, name);
    if (!path) return std::nullopt;
    std::error_code error;
    if (!fs::is_regular_file(*path, error) || error) return std::nullopt;
    const auto size = fs::file_size(*path, error);
    if (error) return std::nullopt;
    return size;
}

BulkSendResult send_bulk_import(UploadRun& run, const Json& document, std::string_view store_id) {
    auto sent = send_api_request(run.client, "POST", fmt::format("/stores/{}/bulk-imports", store_id), document,
                                 {200, 201, 422});
    if (!sent) {
        if (sent.error().kind == ApiErrorKind::Http) return BulkSendResult::item_failed(fmt_api_error(sent.error()));
        return BulkSendResult::stopped(RunError::from_api(std::move(sent).error()));
    }
    auto object = expect_json_object(sent->body);
    if (!object) return BulkSendResult::stopped(RunError::from_api(std::move(object).error()));
    Json answer = std::move(*object);
    tally_ignored_reviews(run, answer);
    const auto status = answer.find("status");
    if (status != answer.end() && status->is_string() && status->get<std::string>() == "rejected") {
        return BulkSendResult::from_answer(std::move(answer));
    }

    const std::vector<std::string> names = collect_set_files(document);
    const auto named = [&](const std::string& path) {
        for (const auto& name : names) {
            if (name == path) return true;
        }
        return false;
    };
    Json failures = Json::object();
    // A copy: the answer gains "slot_failures" below.
    const auto listed = answer.find("files");
    const Json files = listed != answer.end() && listed->is_array() ? *listed : Json::array();
    for (const Json& entry : files) {
        if (!entry.is_object()) continue;
        const std::string path = member_text(entry, "path");
        if (member_text(entry, "status") == "received") {
            run.sink.on_file_event(path, FileEventKind::AlreadyThere, std::nullopt);
            continue;
        }
        const std::string source = member_text(entry, "source_id");
        std::string message;
        if (!named(path)) {
            message = "the server asked for a file this step does not name";
        } else if (!format::set_has_file(run.set.files, path)) {
            message = "the file is not in the set folder";
        } else {
            FileOutcome outcome = send_one_file(run, entry, path);
            if (outcome.stop) return BulkSendResult::stopped(std::move(*outcome.stop));
            if (outcome.received) continue;
            message = std::move(outcome.failure);
        }
        const auto role_value = entry.find("role");
        const std::string role =
            role_value != entry.end() && role_value->is_string() ? role_value->get<std::string>() : "file";
        log_run_line(run, fmt::format("FAIL file {} for {}: {}", path, source, message));
        message = redact_api_key(message, run.client.api_key);
        Json& list = failures[source];
        if (!list.is_array()) list = Json::array();
        list.push_back(fmt::format("[{}] {}: {}", role, path, message));
        run.sink.on_file_event(path, FileEventKind::SendFailed, std::string_view(message));
    }
    answer["slot_failures"] = std::move(failures);
    return BulkSendResult::from_answer(std::move(answer));
}

}  // namespace vd::upload
