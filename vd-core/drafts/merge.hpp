// File: drafts/merge.hpp
// Carries the seller's saved edits into a fresh read of the same source, and the whole
// scan of a chosen folder (check, set folder, scan, saved draft, merge, store name, save,
// needs). The merge reads the file system only to test that saved paths are still files.
// Safe on any thread; nothing is shared between calls.
#pragma once

#include "vd-core/drafts/records.hpp"
#include "vd-core/util/result.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vd::drafts {

// Stable, by the text, byte for byte.
void sort_pairs_by_text(std::vector<std::pair<std::string, std::size_t>>& pairs);

// The fresh draft with each product's saved twin (same `folder`; the last one in the saved
// list) merged in, and the saved store name, price, banner and reviews where they apply.
// A product without a twin whose `source_id` another product holds takes "{id}-{n}".
[[nodiscard]] FolderDraft merge_saved_draft(FolderDraft fresh, std::optional<FolderDraft> saved);

// The application data folder, or the reason there is none.
using AppDataLookup = std::function<Result<std::filesystem::path, std::string>()>;

// The scan of a chosen folder, given as the interface sent it, with the optional "store"
// argument. Saves the merged draft when it has products.
// Writes the merged draft into its set folder; save_folder_draft unless the caller orders saves.
using DraftSaveStep = std::function<Result<void, std::string>(const std::filesystem::path& set_folder,
                                                              const FolderDraft& draft)>;

[[nodiscard]] Result<ScanResult, std::string> scan_products_folder(
    std::string_view path, const std::optional<std::string>& store, const AppDataLookup& app_data,
    const DraftSaveStep& save = {});

}  // namespace vd::drafts
