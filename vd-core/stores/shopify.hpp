// File: stores/shopify.hpp
// Reads every product of a Shopify store through its Admin GraphQL API (25 a page, in title
// order) into plain records, waiting out throttling, and maps them to a folder draft. Also
// the error of both store readers.
// The access token travels only in its header, only to the store address's origin, and is
// replaced by "[redacted]" in every text.
//
// Threads: a read runs on the caller's thread, sleeps there while throttled, and calls the
// progress callback there between pages.
#pragma once

#include "vd-core/drafts/records.hpp"
#include "vd-core/stores/picture_download.hpp"
#include "vd-core/stores/store_http.hpp"
#include "vd-core/util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::stores {

struct StoreReadError {
    enum class Kind : std::uint8_t { SignInRejected, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // Failed: one sentence for the seller

    static StoreReadError sign_in_rejected() { return {Kind::SignInRejected, {}}; }
    static StoreReadError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    bool operator==(const StoreReadError&) const = default;
};

struct ShopifyProduct {
    std::string id;  // the product's number
    std::string handle;
    std::string title;
    std::string description_html;
    std::string product_type;
    std::vector<std::string> tags;
    std::string status;
    std::vector<std::string> images;  // at most 10
    std::optional<std::string> online_store_url;
    std::optional<std::string> price;
    bool requires_shipping = false;
    bool is_gift_card = false;

    bool operator==(const ShopifyProduct&) const = default;
};

struct ShopifyCatalog {
    std::string shop_name;
    std::string currency_code;
    std::vector<ShopifyProduct> products;
};

inline constexpr std::string_view SHOPIFY_API_VERSION = "2026-10";
inline constexpr std::string_view SHOPIFY_TOKEN_HEADER = "X-Shopify-Access-Token";
// The query of one page (439 bytes).
inline constexpr std::string_view SHOPIFY_PRODUCTS_QUERY =
    "query Products($after: String) {\n"
    "  shop { name currencyCode }\n"
    "  products(first: 25, after: $after, sortKey: TITLE) {\n"
    "    pageInfo { hasNextPage endCursor }\n"
    "    nodes {\n"
    "      id handle title descriptionHtml productType tags status onlineStoreUrl isGiftCard\n"
    "      media(first: 10, sortKey: POSITION) { nodes { ... on MediaImage { image { url } } } }\n"
    "      variants(first: 1) { nodes { price inventoryItem { requiresShipping } } }\n"
    "    }\n"
    "  }\n"
    "}";

// (step, done). Whatever it does, or throws, cannot fail a read.
using ReadProgress = std::function<void(std::string_view step, std::uint64_t done)>;

// `store_address`: "https://" and the store's domain (trailing "/" removed here).
[[nodiscard]] Result<ShopifyCatalog, StoreReadError> read_shopify_products(std::string_view store_address,
                                                                           std::string_view token,
                                                                           const ReadProgress& progress,
                                                                           const StoreReadEnv& env = release());

// Calls the callback, swallowing anything it throws.
void report_progress(const ReadProgress& progress, std::string_view step, std::uint64_t done) noexcept;

// ---- products to drafts ----

// One product draft per product, in order, with its sold file matched below `root` by the
// product's title and handle, its pictures, subject, grades, resource type and price;
// products that cannot be sold as downloads, or without a file, start left out with a note.
// Reads only the candidates' metadata; writes nothing. An empty list gives no products.
[[nodiscard]] drafts::FolderDraft shopify_products_to_drafts(const std::filesystem::path& root,
                                                             std::string_view origin,
                                                             std::string_view store_name,
                                                             const std::vector<ShopifyProduct>& products,
                                                             const PictureMap& pictures);

// Shared with the Etsy mapping.
// `cover`, `previews` (2nd to 6th) and `pictures` from the id's entry, as draft paths.
void set_store_pictures(drafts::ProductDraft& product, const std::filesystem::path& root,
                        const PictureMap& pictures, std::string_view id);
// The first resource type, in table order, equal (ASCII case ignored) to the trimmed
// product type or to one of the tags as they are.
[[nodiscard]] std::optional<std::string> store_resource_type(std::string_view product_type,
                                                             const std::vector<std::string>& tags);
// "<p>{}</p>" around the escaped, trimmed title.
[[nodiscard]] std::string title_paragraph(std::string_view title);
// The texts joined with one space between them.
[[nodiscard]] std::string join_with_spaces(const std::vector<std::string>& texts);

}  // namespace vd::stores
