// File: app/csv_commands.hpp
// The two commands that read a CSV file the seller chose: `etsy_read_csv` turns Etsy's
// listings file into a store draft (pictures fetched, files matched by title, saved edits
// merged), and `shopify_reviews` fills a draft's reviews from a reviews export. Both read the
// file whole and take one record at a time from it, building only the cells a column uses,
// so a hostile file costs time in proportion to its bytes and memory a small multiple of it.
//
// Thread rules: the bodies run on pool threads and share no state; progress events are sent
// from the caller's thread.
#pragma once

#include "app/app_data.hpp"
#include "app/draft_commands.hpp"
#include "app/events.hpp"
#include "vd-core/drafts/records.hpp"
#include "vd-core/stores/csv_rows.hpp"
#include "vd-core/stores/etsy.hpp"
#include "vd-core/stores/store_http.hpp"
#include "vd-core/util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::app {

inline constexpr std::string_view LISTINGS_FILE_ORIGIN = "listings-file";

// The listings of the file, in file order, or the seller's message.
[[nodiscard]] Result<std::vector<stores::EtsyCsvListing>, std::string> read_etsy_listings_csv(std::string_view path);

// The `ScanResult` JSON of the listings file's draft, saved below the data folder.
[[nodiscard]] Result<std::string, std::string> etsy_read_csv(const DataFolderLookup& lookup, EventSink& events,
                                                             const stores::StoreReadEnv& env, std::string_view csv,
                                                             std::string_view files,
                                                             const std::optional<std::string>& store);

struct ShopifyReviewsResult {
    drafts::FolderDraft draft;
    std::uint64_t added = 0;
    std::uint64_t unmatched = 0;
    std::vector<std::string> notes;
};

[[nodiscard]] Result<std::string, std::string> write_shopify_reviews_result(const ShopifyReviewsResult& result);

// The draft with the file's reviews in place of its own, saved through the gate.
[[nodiscard]] Result<ShopifyReviewsResult, std::string> read_shopify_reviews(const DataFolderLookup& lookup,
                                                                             DraftSaveGate& gate, std::uint64_t ticket,
                                                                             drafts::FolderDraft draft,
                                                                             std::string_view path);

[[nodiscard]] Result<std::string, std::string> shopify_reviews(const DataFolderLookup& lookup, DraftSaveGate& gate,
                                                               std::uint64_t ticket, drafts::FolderDraft draft,
                                                               std::string_view path);

}  // namespace vd::app
