// File: drafts/draft_file.hpp
// The set folder of a draft below the application data folder, and the draft file in it
// that keeps the seller's edits. Saving replaces the file atomically (temporary file in the
// set folder, flushed, renamed), so a failed or cut-short save leaves the previous draft;
// saves take no lock. Loading treats any fault in the file as no draft. Safe on any thread.
#pragma once

#include "vd-core/drafts/records.hpp"
#include "vd-core/util/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vd::drafts {

inline constexpr std::string_view DRAFT_FILE_NAME = ".veldramart-uploader-folder.json";

// "folder-sets/{slug of root's last name, or "folder"}-{12 hex digits of SHA-256 of root}".
[[nodiscard]] std::filesystem::path folder_set_name(const std::filesystem::path& app_data,
                                                    const std::filesystem::path& root);

// "etsy-sets/{slug}" or "shopify-sets/{slug}" for a store draft with an origin, else
// folder_set_name of its root. Only computes the path.
[[nodiscard]] std::filesystem::path draft_set_folder(const std::filesystem::path& app_data,
                                                     const FolderDraft& draft);

// Creates the set folder as needed and replaces the draft file. Errors: the system's text
// alone when the folder cannot be made; "path contains invalid UTF-8 characters";
// "could not save your changes ({system text})".
[[nodiscard]] Result<void, std::string> save_folder_draft(const std::filesystem::path& set_folder,
                                                          const FolderDraft& draft);

// The saved draft, or nullopt when the file is missing, unreadable or refused.
[[nodiscard]] std::optional<FolderDraft> load_folder_draft(const std::filesystem::path& set_folder);

}  // namespace vd::drafts
