// File: checks/agreement.hpp
// The import agreement that a seller accepts before the reviews of an export go up: its fixed
// text and SHA-256 digest, the test whether a set needs it, the notice record an export part
// carries ("notice-acceptance.json"), and the request that records the acceptance with the
// marketplace. The digest and the two patterns are built once on first use (thread-safe);
// everything else keeps no state and may be called from any thread.
#pragma once

#include "vd-core/format/set.hpp"
#include "vd-core/format/set_files.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/util/regex.hpp"
#include "vd-core/util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vd::checks {

// Seven lines joined by "\n", no line feed after the last; shown to the seller unchanged.
inline constexpr std::string_view agreement_text =
    "Before you upload this Ondrivo export, you agree that:\n"
    "(a) the store and the product files in this export are yours, or you have the right to "
    "upload them to Veldramart;\n"
    "(b) the export includes all of your reviews or none of them, and you have not changed any "
    "review;\n"
    "(c) you are responsible for your use of the Ondrivo on TpT, including following TpT's terms, "
    "and you will defend, indemnify, and hold harmless Quenmoor, LLC D/B/A Veldramart from any "
    "claim that arises from that use;\n"
    "(d) Veldramart may remove any imported resource or review, and may switch the Ondrivo off, "
    "at any time; and\n"
    "(e) the Veldramart Terms of Use apply to everything you upload.\n"
    "Type I agree to continue.";

// A row whose source is this text comes from a seller-run import.
inline constexpr std::string_view SELLER_RUN_MARKER = "seller-run import";

inline constexpr std::string_view NOTICE_FILE_NAME = "notice-acceptance.json";

// The largest file read_set_file reads whole (exactly this size is still read).
inline constexpr std::uint64_t SET_FILE_READ_LIMIT = 536'870'912;  // 512 MiB

// SHA-256 of agreement_text, 64 lower-case hex digits.
[[nodiscard]] const std::string& hash_agreement_text();

// "^[0-9a-f]{64}$"
[[nodiscard]] const util::Regex& notice_sha256_pattern();
// A date, "T", hours and minutes, optional seconds with up to nine fraction digits, then "Z"
// or an offset of hours and minutes; ASCII digits only.
[[nodiscard]] const util::Regex& accepted_at_pattern();

// True when the set holds "notice-acceptance.json", or a resources, bundles or reviews row
// has the marker as its `source` column or its name_values source, or a reviews row has a
// `signature` column.
[[nodiscard]] bool set_needs_agreement(const format::ImportSet& set);

struct NoticeRecord {
    std::string notice_sha256;
    std::string tool_version;
    std::string accepted_at;

    friend bool operator==(const NoticeRecord&, const NoticeRecord&) = default;
};

// The file is absent, unreadable or not JSON.
struct NoNotice {
    friend bool operator==(const NoNotice&, const NoNotice&) = default;
};

struct InvalidNotice {
    std::string reason;
    friend bool operator==(const InvalidNotice&, const InvalidNotice&) = default;
};

using NoticeReading = std::variant<NoNotice, InvalidNotice, NoticeRecord>;

[[nodiscard]] NoticeReading read_notice_record(const format::SetFiles& files);

// The named file whole, through open_set_file. A file announced or found larger than
// SET_FILE_READ_LIMIT is an io error, refused before its bytes are buffered.
[[nodiscard]] Result<std::string, format::SetFileError> read_set_file(const format::SetFiles& files,
                                                                      std::string_view name);

// POST "/v1/vdbulk/agreements". true: recorded; false: not recorded, for any reason but a
// refused key; the error is only ever ApiErrorKind::KeyRefused.
[[nodiscard]] Result<bool, upload::ApiError> record_agreement(const upload::ApiClient& client,
                                                              const std::optional<NoticeRecord>& notice,
                                                              std::string_view package_id);

}  // namespace vd::checks
