#include "vd-core/checks/agreement.hpp"

#include "vd-core/format/field_formats.hpp"
#include "vd-core/util/digest.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <span>

namespace vd::checks {

namespace {

constexpr std::size_t kFirstBufferLimit = 67'108'864;  // 64 MiB
constexpr std::size_t kProbeSize = 4096;
constexpr std::size_t kMaxTextLength = 64;

// The patterns are fixed texts: a compile failure is a programming error that the first test
// run shows, and no caller could act on it.
util::Regex compile_fixed(std::string_view pattern) {
    auto compiled = util::Regex::compile(pattern);
    if (!compiled) std::abort();
    return std::move(*compiled);
}

format::SetFileError too_large(std::string_view name) {
    return format::SetFileError{format::SetFileError::Kind::io,
                                fmt::format("'{}' is larger than 512 MiB", name),
                                std::make_error_code(std::errc::file_too_large)};
}

std::span<std::byte> writable(std::string& bytes, std::size_t from) {
    return {reinterpret_cast<std::byte*>(bytes.data()) + from, bytes.size() - from};
}

std::string text_member(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

bool text_equals_marker(const Json& cells, const char* column) {
    const auto found = cells.find(column);
    return found != cells.end() && found->is_string() &&
           found->get_ref<const std::string&>() == SELLER_RUN_MARKER;
}

bool is_valid_accepted_at(std::string_view text) {
    const std::size_t length = util::char_length(text);
    if (length > kMaxTextLength || length < 10) return false;
    // The first ten characters of a valid date are ASCII, so their bytes are the characters.
    if (!format::is_calendar_date(text)) return false;
    return accepted_at_pattern().matches(text);
}

}  // namespace

const std::string& hash_agreement_text() {
    static const std::string digest = util::sha256_hex(agreement_text);
    return digest;
}

const util::Regex& notice_sha256_pattern() {
    static const util::Regex pattern = compile_fixed("^[0-9a-f]{64}$");
    return pattern;
}

const util::Regex& accepted_at_pattern() {
    // [0-9] rather than \d: with UCP, \d also takes digits of other scripts.
    static const util::Regex pattern = compile_fixed(
        "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\\.[0-9]{1,9})?)?"
        "(?:Z|[+-][0-9]{2}:[0-9]{2})$");
    return pattern;
}

bool set_needs_agreement(const format::ImportSet& set) {
    if (format::set_has_file(set.files, NOTICE_FILE_NAME)) return true;
    for (const char* table : {"resources", "bundles", "reviews"}) {
        const auto rows = set.tables.find(table);
        if (rows == set.tables.end()) continue;
        const bool reviews = rows->first == "reviews";
        for (const format::ImportRow& row : rows->second) {
            if (!row.cells.is_object()) continue;
            if (text_equals_marker(row.cells, "source")) return true;
            if (format::source_of_row(row.cells) == SELLER_RUN_MARKER) return true;
            if (reviews && row.cells.contains("signature")) return true;
        }
    }
    return false;
}

Result<std::string, format::SetFileError> read_set_file(const format::SetFiles& files, std::string_view name) {
    format::OpenedSetFile opened = VD_TRY(format::open_set_file(files, name));
    if (opened.size > SET_FILE_READ_LIMIT) return fail(too_large(name));

    std::string bytes(std::min<std::uint64_t>(opened.size, kFirstBufferLimit), '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // A full buffer: probe for more before growing, so a file of the announced size is
            // read without a second allocation.
            std::array<std::byte, kProbeSize> probe{};
            const std::size_t n = VD_TRY(opened.reader->read(probe));
            if (n == 0) break;
            if (filled + n > SET_FILE_READ_LIMIT) return fail(too_large(name));
            const std::size_t grown = std::min<std::size_t>(
                std::max<std::size_t>({filled + n, bytes.size() * 2, kProbeSize}), SET_FILE_READ_LIMIT);
            bytes.resize(grown);
            std::copy_n(reinterpret_cast<const char*>(probe.data()), n, bytes.data() + filled);
            filled += n;
            continue;
        }
        const std::size_t n = VD_TRY(opened.reader->read(writable(bytes, filled)));
        if (n == 0) break;
        filled += n;
    }
    bytes.resize(filled);
    return bytes;
}

NoticeReading read_notice_record(const format::SetFiles& files) {
    auto bytes = read_set_file(files, NOTICE_FILE_NAME);
    if (!bytes) return NoNotice{};
    auto parsed = util::parse_json(*bytes);
    if (!parsed) return NoNotice{};
    if (!parsed->is_object()) return InvalidNotice{"not a JSON object"};

    NoticeRecord record{text_member(*parsed, "notice_sha256"), text_member(*parsed, "tool_version"),
                        text_member(*parsed, "accepted_at")};
    if (!notice_sha256_pattern().matches(record.notice_sha256)) {
        return InvalidNotice{"notice_sha256 must be 64 lower-case hex digits"};
    }
    const std::size_t tool_length = util::char_length(record.tool_version);
    if (tool_length == 0 || tool_length > kMaxTextLength) {
        return InvalidNotice{"tool_version must be 1 to 64 characters"};
    }
    if (!is_valid_accepted_at(record.accepted_at)) {
        return InvalidNotice{"accepted_at must be an ISO-8601 time with an offset, up to 64 characters"};
    }
    return record;
}

Result<bool, upload::ApiError> record_agreement(const upload::ApiClient& client,
                                                const std::optional<NoticeRecord>& notice,
                                                std::string_view package_id) {
    // vd::Json keeps member order; the marketplace reads the keys in this order.
    Json body = Json::object();
    body["agreement_sha256"] = hash_agreement_text();
    body["agreement_version"] = "1";
    body["vdbulk_version"] = "uploader-app 0.1.0";
    body["package_id"] = std::string(package_id);
    if (notice) {
        Json record = Json::object();
        record["notice_sha256"] = notice->notice_sha256;
        record["tool_version"] = notice->tool_version;
        record["accepted_at"] = notice->accepted_at;
        body["notice"] = std::move(record);
    }

    auto answer = upload::send_api_request(client, "POST", "/v1/vdbulk/agreements", body, {200, 201, 409});
    if (!answer) {
        if (answer.error().kind == upload::ApiErrorKind::KeyRefused) return fail(std::move(answer).error());
        return false;
    }
    auto object = upload::expect_json_object(answer->body);
    if (!object) return false;
    if (answer->status == 409) return false;
    const auto recorded = object->find("recorded");
    return recorded != object->end() && recorded->is_boolean() && recorded->get<bool>();
}

}  // namespace vd::checks
