// File: drafts/records.hpp
// The draft records (one product source, its products, their file choices, reviews, what an
// included product still needs, and the answer of a source read), their reader from a JSON
// value (object form and array form) and their JSON writers. One field table per record
// drives the reader and the writers, so key order and missing-key rules agree.
// Compact writers append to a growing answer text; the pretty form is the draft file's.
// All functions are pure and safe to call from any thread.
#pragma once

#include "vd-core/util/json.hpp"
#include "vd-core/util/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vd::drafts {

struct FileChoice {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // seconds since the Unix epoch; 0 when unknown

    bool operator==(const FileChoice&) const = default;
};

struct ProductDraft {
    std::string folder;
    std::string source_id;
    bool include = false;
    std::string title;
    std::string description;
    std::optional<std::int64_t> price_cents;
    std::string subject;
    std::optional<std::string> subject_folder;
    std::vector<std::string> grades;
    std::optional<std::string> resource_type;
    std::optional<std::string> cover;
    std::vector<std::string> previews;
    std::vector<std::string> pictures;
    std::optional<std::string> sold_file;
    std::vector<FileChoice> sold_choices;
    std::optional<std::string> preview_pdf;
    std::optional<std::string> preview_video;
    std::optional<std::string> note;

    bool operator==(const ProductDraft&) const = default;
};

struct ReviewDraft {
    std::string source_id;
    std::int64_t rating = 0;
    std::string body;
    std::optional<std::string> title;
    std::optional<std::string> reviewer;
    std::optional<std::string> reviewed_on;
    std::optional<std::string> listing_url;
    std::optional<std::string> reply;
    std::optional<std::string> replied_on;
    std::optional<std::string> review_source_id;

    bool operator==(const ReviewDraft&) const = default;
};

struct FolderDraft {
    std::filesystem::path root;
    std::string store_name;
    std::optional<std::string> banner;
    std::int64_t default_price_cents = 0;
    std::vector<ProductDraft> products;
    std::vector<std::string> skipped;
    std::string source;
    std::optional<std::string> origin;
    std::vector<ReviewDraft> reviews;

    bool operator==(const FolderDraft&) const = default;
};

struct DraftNeed {
    std::string folder;
    std::string title;
    std::string what;  // "title", "file", "cover" or "subject"
    std::string message;

    bool operator==(const DraftNeed&) const = default;
};

// The answer of a source read. The grade codes and resource types are written from the
// format's vocabularies; the result holds no copy of them.
struct ScanResult {
    FolderDraft draft;
    std::vector<DraftNeed> needs;
    std::optional<std::string> currency;
    std::vector<std::string> notes;
};

// ---- reading ----

// Reads a FolderDraft from its object or array form. Failure texts name the first bad value
// in member order ("invalid type: null, expected a string", "missing field `folder`", ...).
[[nodiscard]] Result<FolderDraft, std::string> read_folder_draft(const Json& value);

// Reads the `draft` member of a command's argument object, wrapped as the command bridge
// words its argument failures.
[[nodiscard]] Result<FolderDraft, std::string> read_folder_draft_arg(const Json& args,
                                                                     std::string_view command);

// "command {command} missing required key {key}"
[[nodiscard]] std::string missing_key_text(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{command}`: {reason}"
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view reason);

// ---- writing ----
// Field writers append `"key":value` to `out`, with a comma first unless `out` is empty or
// ends with "{", as util::write_notes_field does. Texts are escaped as util::dump_compact
// escapes them; invalid UTF-8 becomes U+FFFD. Only a `root` that is not valid UTF-8 fails
// ("path contains invalid UTF-8 characters"); `out` is then left as it was.

[[nodiscard]] Result<void, std::string> write_scan_result(std::string& out, ScanResult result);
[[nodiscard]] Result<void, std::string> write_draft_field(std::string& out,
                                                          const FolderDraft& draft);
// A JSON array of the needs (no key).
void write_draft_needs(std::string& out, const std::vector<DraftNeed>& needs);
void write_reviews_field(std::string& out, const std::vector<ReviewDraft>& reviews);
void write_string_list_field(std::string& out, std::string_view key,
                             std::span<const std::string> values);
void write_string_list_field(std::string& out, std::string_view key,
                             std::span<const std::string_view> values);
void write_int_field(std::string& out, std::string_view key, std::int64_t value);
void write_bool_field(std::string& out, std::string_view key, bool value);

// The draft alone as compact JSON (one object).
[[nodiscard]] Result<std::string, std::string> folder_draft_compact_text(const FolderDraft& draft);
// The draft as pretty JSON, byte for byte util::dump_pretty of the same value (two spaces,
// no final line feed).
[[nodiscard]] Result<std::string, std::string> folder_draft_pretty_text(const FolderDraft& draft);

// ---- needs ----

// What the included products still lack, in product order; per product title, file, cover,
// subject.
[[nodiscard]] std::vector<DraftNeed> draft_needs(const std::vector<ProductDraft>& products);
void push_draft_need(std::vector<DraftNeed>& needs, const ProductDraft& product,
                     std::string_view what, std::string_view message);

}  // namespace vd::drafts
