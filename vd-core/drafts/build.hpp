// File: drafts/build.hpp
// Turns a finished draft into an import set in its set folder: "import.json", the links file
// naming the seller's own files, and copies of pictures that are too big or in a format the
// marketplace refuses (below "images"). The seller's files are never written. What cannot be
// used is left out with a note; only set-folder trouble and an unreadable sold file end a
// build. A build holds its set folder's process-wide lock for its whole run.
#pragma once

#include "vd-core/drafts/records.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vd::drafts {

inline constexpr std::uint64_t BANNER_BYTE_LIMIT = 10ull * 1024 * 1024;
inline constexpr std::uint64_t PICTURE_BYTE_LIMIT = 4ull * 1024 * 1024;

// The context of one build.
struct SetBuilder {
    std::vector<std::string> shrunk_pictures;  // relative to root, in placing order
    std::vector<std::string> notes;
    std::filesystem::path root;
    std::filesystem::path set_folder;
    std::map<std::string, std::filesystem::path> links;  // set-relative name -> seller's file
    std::set<std::string> written;                       // names of pictures written below images/
};

struct BuiltSet {
    std::vector<std::string> shrunk_pictures;
    std::vector<std::string> notes;
};

// A file-name part that can end a set-relative name: no "/", backslash, control character or
// "..", trimmed, no leading ".", "file" when empty, at most 200 characters.
[[nodiscard]] std::string safe_file_name(std::string_view name);

// Names the file "{kind}/{key}/{name}" (extension in lower case), a free "{n}-{name}" when
// taken, and records it in `links`. Never touches the file.
[[nodiscard]] std::string place_file(SetBuilder& builder, std::string_view kind,
                                     std::string_view key, const std::filesystem::path& path);

// The set-relative name under which the picture is available within `limit` bytes: the
// seller's file when it fits as PNG, JPEG or WebP, else a converted copy written below
// images/. Errors are texts for a note.
[[nodiscard]] Result<std::string, std::string> place_picture(SetBuilder& builder, std::string_view key,
                                                             const std::filesystem::path& path,
                                                             std::uint64_t limit);

[[nodiscard]] std::optional<std::string> format_of_file(const std::filesystem::path& path);
[[nodiscard]] std::string display_kind(const std::filesystem::path& path);

// The review objects of the reviews whose product is included, in the draft's order.
[[nodiscard]] Json draft_reviews(const std::vector<ReviewDraft>& reviews,
                                 const std::set<std::string>& included_ids);

// The process-wide lock of one set folder (by its path text).
[[nodiscard]] std::mutex& set_folder_lock(const std::filesystem::path& set_folder);

// As build_set_from_draft, for a caller that already holds set_folder_lock of the folder.
[[nodiscard]] Result<BuiltSet, std::string> build_set_in_held_folder(const FolderDraft& draft,
                                                                     const std::filesystem::path& set_folder);

[[nodiscard]] Result<BuiltSet, std::string> build_set_from_draft(const FolderDraft& draft,
                                                                 const std::filesystem::path& set_folder);

}  // namespace vd::drafts
