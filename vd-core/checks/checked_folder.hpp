// File: checks/checked_folder.hpp
// What a folder check found: one `ExportPart` per part of an export (or the one set of a set
// folder), which the bundle reconciliation, the check job, the parts state and the upload work
// on; opening a chosen folder into a `CheckedFolder`; the summary of the parts still to upload
// that the agreement asks for; and the export fingerprint. A part owns its set; whoever holds
// the folder releases it whole. Plain data, no locking; the functions run on the caller's
// thread and keep nothing between calls.
#pragma once

#include "vd-core/checks/agreement.hpp"
#include "vd-core/format/set.hpp"
#include "vd-core/upload/run.hpp"
#include "vd-core/util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::checks {

struct ExportPart {
    std::string key;                        // the part's name without ".zip"; a set: its folder's name
    std::filesystem::path location;         // the ZIP file or the part folder; a set: its folder
    std::vector<format::SetIssue> issues;   // in the order they were made
    std::filesystem::path progress_file;
    std::optional<format::ImportSet> set;   // absent when the part could not be read
    std::uint32_t number = 1;
    bool zipped = false;
};

struct CheckedFolder {
    std::filesystem::path folder;
    std::vector<ExportPart> parts;  // exactly one for a set
    std::vector<std::string> notes;
    bool from_parts = false;
};

struct PartsError;

// The sentence for the seller.
[[nodiscard]] std::string parts_error_text(const PartsError& error);

// The key of a set folder: its last name, trailing "/" and "." ignored, invalid UTF-8 replaced;
// empty for the root or a path ending "..".
[[nodiscard]] std::string set_folder_key(const std::filesystem::path& folder);

// An export's parts loaded, or a set folder's one set; fails only with a sentence for the
// seller (a plain folder, a bad numbering).
[[nodiscard]] Result<CheckedFolder, std::string> open_export_folder(const std::filesystem::path& folder);

struct PendingPartsSummary {
    std::optional<NoticeRecord> notice;
    bool needs_agreement = false;
    std::uint64_t reviews = 0;
};

// Over the parts with a set not yet done by the export's parts state (`target` its target);
// an unreadable parts state gives its message.
[[nodiscard]] Result<PendingPartsSummary, upload::RunError> summarize_pending_parts(const CheckedFolder& folder,
                                                                                    std::string_view target);

// "sha256:" and 64 hex digits over each loaded part's key (an export only) and its
// "import.json", "stores.csv" and "resources.csv"; a file that fails adds nothing. Never fails.
[[nodiscard]] std::string export_fingerprint(const CheckedFolder& folder);

}  // namespace vd::checks
