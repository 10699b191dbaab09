// File: stores/etsy.hpp
// Reads an Etsy shop through the marketplace service's proxy ("/etsy/api"): the shop, its
// listings in four states with pictures, the digital files of every listing that is not
// physical, and the shop's reviews, into plain records or one `StoreReadError`. One request
// at a time, a 250 ms pause before each, rate limits and passing outages waited out. The API
// key and the access token never reach a text. The listings and reviews then map to a
// folder draft.
//
// Threads: a read runs on the caller's thread, sleeps there, and calls the progress callback
// there between requests.
#pragma once

#include "vd-core/stores/shopify.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/util/json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vd::stores {

inline constexpr std::string_view ETSY_TOKEN_HEADER = "X-Etsy-Token";

struct EtsyFile {
    std::string filename;
    std::uint64_t size_bytes = 0;
    bool operator==(const EtsyFile&) const = default;
};

struct EtsyListing {
    std::string listing_id;
    std::string title;  // plain text
    std::string description;
    std::string state;
    std::string listing_type;
    std::optional<std::string> url;
    std::vector<std::string> tags;
    std::optional<std::int64_t> price_cents;
    std::string currency_code;
    std::vector<std::string> images;  // by rank, at most 10
    std::vector<EtsyFile> files;      // by rank
    bool operator==(const EtsyListing&) const = default;
};

struct EtsyReview {
    std::string listing_id;
    std::optional<std::string> transaction_id;
    std::int64_t rating = 0;
    std::string review;
    std::optional<std::int64_t> created;  // Unix seconds
    bool operator==(const EtsyReview&) const = default;
};

struct EtsyShop {
    std::string shop_id;
    std::string shop_name;
    std::string currency_code;
    std::vector<EtsyListing> listings;
    std::vector<EtsyReview> reviews;
};

[[nodiscard]] Result<EtsyShop, StoreReadError> read_etsy_shop(const upload::ApiClient& client, std::string_view token,
                                                              const ReadProgress& progress,
                                                              const StoreReadEnv& env = release());

// One proxy request; `path` begins "/v3/application/" and may carry a query.
[[nodiscard]] Result<Json, StoreReadError> etsy_api_get(const upload::ApiClient& client, std::string_view token,
                                                        std::string_view path, const StoreReadEnv& env = release());
// Pages of 100 through "results", each item handed to `take_item`.
[[nodiscard]] Result<void, StoreReadError> etsy_api_get_pages(const upload::ApiClient& client, std::string_view token,
                                                              std::string_view path, std::string_view query,
                                                              const std::function<void(const Json&)>& take_item,
                                                              const StoreReadEnv& env = release());

void read_etsy_listing(const Json& item, std::vector<EtsyListing>& listings);
void read_etsy_review(const Json& item, std::vector<EtsyReview>& reviews);
[[nodiscard]] std::vector<EtsyFile> read_listing_files(const Json& answer);
[[nodiscard]] std::optional<std::pair<std::int64_t, EtsyFile>> read_listing_file(const Json& item);
[[nodiscard]] std::optional<std::pair<std::int64_t, std::string>> read_listing_image(const Json& item);
// A non-negative integer's digits, or a non-empty text of ASCII digits.
[[nodiscard]] std::optional<std::string> json_id_text(const Json& value);
// Stable, ascending rank.
void sort_listing_images(std::vector<std::pair<std::int64_t, std::string>>& images);
void sort_listing_files(std::vector<std::pair<std::int64_t, EtsyFile>>& files);

// The wait a "retry-after" value asks for, when it is a plain number of seconds.
[[nodiscard]] std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

// ---- listings to drafts ----

struct EtsyShopNames {
    std::string shop_id;
    std::string shop_name;
};

// Reviews left behind, by reason.
struct SkippedReviewCounts {
    std::uint64_t no_words = 0;
    std::uint64_t listing_gone = 0;
    std::uint64_t too_long = 0;
    bool operator==(const SkippedReviewCounts&) const = default;
};

struct EtsyDrafts {
    drafts::FolderDraft draft;
    SkippedReviewCounts skipped_reviews;
};

// One product draft per listing, in order, with its sold file matched below `root` by the
// listing's title and own files (every listing takes part, left-out ones too); listings that
// are physical, expired, inactive or without a file start left out with a note. Reviews of
// the given listings with words become review drafts; the others are counted. Listing ids
// must be unique. Reads only the candidates' metadata; writes nothing.
[[nodiscard]] EtsyDrafts etsy_listings_to_drafts(const std::filesystem::path& root, const EtsyShopNames& shop,
                                                 const std::vector<EtsyListing>& listings,
                                                 const std::vector<EtsyReview>& reviews, const PictureMap& pictures);

// 0 to 3 sentences for the seller, in the order no words, listing gone, too long.
[[nodiscard]] std::vector<std::string> summarize_skipped_etsy_reviews(const SkippedReviewCounts& counts);

// Paragraphs split at blank lines, escaped, line feeds made "<br>"; the title's paragraph
// when no paragraph remains.
[[nodiscard]] std::string etsy_description_html(std::string_view description, std::string_view title);

// "YYYY-MM-DDThh:mm:ssZ" in UTC for years 0000 to 9999, else none.
[[nodiscard]] std::optional<std::string> utc_timestamp_text(std::int64_t seconds);

}  // namespace vd::stores
