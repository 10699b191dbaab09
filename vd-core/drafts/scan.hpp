// File: drafts/scan.hpp
// The folder scan: turns a chosen folder of product folders (or one product folder) into a
// fresh FolderDraft with sold file, choices, cover, previews, description, subject and grades
// guessed from names, extensions and modification times; and the recursive search for sold
// files that the store sources use. Only reads the file system, never writes. Folder walks
// follow links and keep a visited set of (device, inode), so a link back up ends the walk.
// Nothing is shared between calls; safe on any thread.
#pragma once

#include "vd-core/drafts/records.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::drafts {

extern const std::array<std::string_view, 11> SOLD_FILE_EXTENSIONS;
extern const std::array<std::string_view, 5> PICTURE_FOLDER_NAMES;
extern const std::array<std::string_view, 5> DESCRIPTION_FILE_NAMES;

struct FolderListing {
    std::vector<std::filesystem::path> files;    // regular files, links followed
    std::vector<std::filesystem::path> folders;  // folders, links followed
};

// The fresh draft of a chosen folder; `root` is kept as given. Never fails.
[[nodiscard]] FolderDraft interpret_folder(std::string_view root);

// One product folder, or nullopt when its top holds neither a sold-file candidate nor a
// picture. `subject_folder` is the name of the subject folder it lies in.
[[nodiscard]] std::optional<ProductDraft> interpret_product_folder(
    const std::filesystem::path& root, const std::filesystem::path& folder,
    const std::optional<std::string>& subject_folder);

// Junk names left out, each list in path order; an unreadable folder gives two empty lists.
[[nodiscard]] FolderListing list_folder(const std::filesystem::path& folder);

[[nodiscard]] bool is_product_folder(const std::filesystem::path& folder);
[[nodiscard]] bool is_container_folder(const std::filesystem::path& folder);
[[nodiscard]] bool is_picture_file(const std::filesystem::path& path);
[[nodiscard]] bool is_preview_name(const std::filesystem::path& path);

// The key of one product before keys are made unique ("product" when its slug is empty).
[[nodiscard]] std::string product_key(const ProductDraft& product);
// Gives every product its unique `source_id`, in product order.
void assign_unique_keys(std::vector<ProductDraft>& products);

// The latest modified file; on equal times the one first in path order.
[[nodiscard]] std::optional<std::filesystem::path> newest_file(
    const std::vector<std::filesystem::path>& files);

// Whole seconds since 1970 (links followed); 0 when unreadable or before 1970.
[[nodiscard]] std::int64_t modified_seconds(const std::filesystem::path& path);

// Appends the folder's files, then those below each sub-folder, depth first.
void gather_files_below(const std::filesystem::path& folder,
                        std::vector<std::filesystem::path>& files);

// Appends every sold-file candidate (pdf, zip, office kinds) at most 8 levels below
// `folder`, depth first; skips names beginning "." or "~$" and "__MACOSX".
void find_sold_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files,
                     std::uint32_t depth = 0);

[[nodiscard]] std::string title_from_folder_name(std::string_view name);

// The description file's text as HTML, or a paragraph holding the escaped title.
[[nodiscard]] std::string description_from_folder(const std::filesystem::path& folder,
                                                  std::string_view title);

// The first top-level picture whose lower-cased stem holds "banner" or "header", relative
// to the chosen folder.
[[nodiscard]] std::optional<std::string> find_store_banner(const std::filesystem::path& root);

}  // namespace vd::drafts
