// File: stores/csv_rows.hpp
// The rows of Etsy's listings CSV made listings, and the rows of a Shopify reviews CSV made
// review drafts of a draft's products. The header is read once into the columns used; each
// data row then maps on its own (listing ids stay unique through the caller's set). Reading
// the file, row numbers and messages stay with the caller.
// Pure functions, safe from any thread.
#pragma once

#include "vd-core/drafts/records.hpp"
#include "vd-core/stores/etsy.hpp"
#include "vd-core/util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vd::stores {

// util::trim, with a short way for a cell that starts and ends in a visible ASCII character
// (most cells), which has nothing to trim.
[[nodiscard]] std::string_view trim_cell(std::string_view cell);

// ---- Etsy listings ----

struct EtsyCsvColumns {
    std::size_t title = 0;
    std::optional<std::size_t> sku;
    std::optional<std::size_t> description;
    std::optional<std::size_t> price;
    std::optional<std::size_t> currency_code;
    std::optional<std::size_t> tags;
    std::vector<std::size_t> images;  // "IMAGE{n}" columns by n, then from the left
    bool operator==(const EtsyCsvColumns&) const = default;
};

// Headers trimmed, leading U+FEFF removed, upper-cased; the first equal header from the left
// wins. None without a "TITLE" column.
[[nodiscard]] std::optional<EtsyCsvColumns> find_etsy_csv_columns(std::span<const std::string> header);

// A listing of the file: only what a row can hold, so a file of many short rows stays small.
struct EtsyCsvListing {
    std::string listing_id;
    std::string title;
    std::string description;
    std::vector<std::string> tags;
    std::optional<std::int64_t> price_cents;
    std::string currency_code;
    std::vector<std::string> images;
    bool operator==(const EtsyCsvListing&) const = default;
};

// The listing as the mapper takes it: active, a download, without address or files.
[[nodiscard]] EtsyListing etsy_listing_from_csv(EtsyCsvListing&& listing);

// The listing ids given so far. The row ids "row-{n}" are kept as bits by n, so a file of
// rows without SKU costs a few bits a row; every other id as its text.
class EtsyListingIds {
public:
    [[nodiscard]] bool contains(std::string_view id) const;
    void insert(std::string_view id);
    // The id of a data row (see `add_etsy_listing_from_csv_row`), now given.
    [[nodiscard]] std::string give(std::string_view sku, std::uint64_t data_row);

private:
    [[nodiscard]] bool has_row(std::uint64_t row) const;
    void add_row(std::uint64_t row);

    std::unordered_set<std::string> m_texts;
    std::vector<std::uint64_t> m_bits;  // bit n % 64 of word n / 64
    std::uint64_t m_bit_count = 0;
    std::unordered_set<std::uint64_t> m_far_rows;  // rows beyond what the bits may reach
};

// Adds the listing of one data row (`data_row` counts from 1, every record included) to
// `listings`, or nothing for an empty title. Its id is the SKU unless that is empty or already
// in `ids_given`, else "row-{data_row}", with "-2", "-3", ... appended while that is taken too;
// the id is added to `ids_given`. Missing fields read as empty. True when a listing was added.
bool add_etsy_listing_from_csv_row(const EtsyCsvColumns& columns, std::span<const std::string> fields,
                                   std::uint64_t data_row, EtsyListingIds& ids_given,
                                   std::vector<EtsyCsvListing>& listings);

// ---- Shopify reviews ----

struct ShopifyReviewColumns {
    std::optional<std::size_t> product_id;
    std::optional<std::size_t> product_handle;  // at least one of the two
    std::size_t rating = 0;
    std::size_t body = 0;
    std::optional<std::size_t> title;
    std::optional<std::size_t> reviewer;
    std::optional<std::size_t> date;
    std::optional<std::size_t> reply;
    std::optional<std::size_t> reply_date;
    std::optional<std::size_t> status;
    bool operator==(const ShopifyReviewColumns&) const = default;
};

// Headers trimmed, leading U+FEFF removed, lower-cased; each accepted name of a role, in
// turn, is looked for across the whole header. None without rating, body, and product id or
// handle.
[[nodiscard]] std::optional<ShopifyReviewColumns> find_shopify_review_columns(std::span<const std::string> header);

// The draft's products as a review finds them: by exact source id, or by lower-cased folder
// (a later product replaces an earlier one of the same folder).
struct ShopifyReviewProducts {
    std::unordered_set<std::string> source_ids;
    std::unordered_map<std::string, std::string> by_folder;

    [[nodiscard]] static ShopifyReviewProducts from(const drafts::FolderDraft& draft);
};

// Why a row gives no review: a rejected or spam status, a product not in the draft, no
// rating of 1 to 5 or no text, a body over 5000 or a title over 120 characters.
enum class ReviewRowSkip : std::uint8_t { Skipped, Unmatched, NoRating, TooLong };

[[nodiscard]] Result<drafts::ReviewDraft, ReviewRowSkip> shopify_review_from_csv_row(
    const ShopifyReviewColumns& columns, const ShopifyReviewProducts& products, std::span<const std::string> fields);

}  // namespace vd::stores
