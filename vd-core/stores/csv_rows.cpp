#include "vd-core/stores/csv_rows.hpp"

#include "vd-core/stores/review_texts.hpp"
#include "vd-core/util/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <utility>

namespace vd::stores {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view IMAGE_PREFIX = "IMAGE";
constexpr std::string_view SECURE_ADDRESS = "https://";
constexpr std::size_t MOST_BODY_CHARS = 5000;
constexpr std::size_t MOST_TITLE_CHARS = 120;
constexpr std::size_t MOST_REPLY_CHARS = 2000;

std::string_view without_marks(std::string_view header) {
    header = util::trim(header);
    while (header.starts_with(BYTE_ORDER_MARK)) header.remove_prefix(BYTE_ORDER_MARK.size());
    return header;
}

std::string_view field_at(std::span<const std::string> fields, std::optional<std::size_t> column) {
    return column && *column < fields.size() ? util::trim(fields[*column]) : std::string_view();
}

std::optional<std::size_t> first_named(std::span<const std::string> names, std::string_view name) {
    const auto hit = std::find(names.begin(), names.end(), name);
    return hit == names.end() ? std::nullopt : std::optional<std::size_t>(hit - names.begin());
}

// The n of "IMAGE{n}": decimal digits after at most one "+", at most 4294967295.
std::optional<std::uint32_t> picture_number(std::string_view header) {
    if (header.size() <= IMAGE_PREFIX.size() || !header.starts_with(IMAGE_PREFIX)) return std::nullopt;
    std::string_view rest = header.substr(IMAGE_PREFIX.size());
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return number;
}

std::vector<std::string> split_tags(std::string_view value) {
    std::vector<std::string> tags;
    std::size_t start = 0;
    // One pass over the bytes: an empty piece between two commas costs one comparison.
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] != ',') continue;
        if (i > start) {
            const std::string_view piece = util::trim(value.substr(start, i - start));
            if (!piece.empty()) tags.emplace_back(piece);
        }
        start = i + 1;
    }
    return tags;
}

std::string listing_id(std::string_view sku, std::uint64_t data_row, std::unordered_set<std::string>& ids_given) {
    std::string id(sku);
    if (id.empty() || ids_given.contains(id)) {
        // Only the SKUs "row-{n}-{k}" can hold this row's ids, so the search stays short.
        const std::string base = fmt::format("row-{}", data_row);
        id = base;
        for (std::uint64_t k = 2; ids_given.contains(id); ++k) id = fmt::format("{}-{}", base, k);
    }
    ids_given.insert(id);
    return id;
}

// Decimal floating-point text (one leading "+" allowed) rounded half away from zero, when
// that gives 1 to 5.
std::optional<std::int64_t> star_rating(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const double rounded = std::round(value);
    if (!(rounded >= 1.0 && rounded <= 5.0)) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

}  // namespace

std::optional<EtsyCsvColumns> find_etsy_csv_columns(std::span<const std::string> header) {
    std::vector<std::string> names;
    names.reserve(header.size());
    for (const std::string& name : header) names.push_back(util::to_upper(without_marks(name)));
    const auto title = first_named(names, "TITLE");
    if (!title) return std::nullopt;
    EtsyCsvColumns columns;
    columns.title = *title;
    columns.sku = first_named(names, "SKU");
    columns.description = first_named(names, "DESCRIPTION");
    columns.price = first_named(names, "PRICE");
    columns.currency_code = first_named(names, "CURRENCY_CODE");
    columns.tags = first_named(names, "TAGS");
    std::vector<std::pair<std::uint32_t, std::size_t>> pictures;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (const auto number = picture_number(names[i])) pictures.emplace_back(*number, i);
    }
    std::sort(pictures.begin(), pictures.end());
    for (const auto& [number, column] : pictures) columns.images.push_back(column);
    return columns;
}

std::optional<EtsyListing> etsy_listing_from_csv_row(const EtsyCsvColumns& columns, std::span<const std::string> fields,
                                                     std::uint64_t data_row,
                                                     std::unordered_set<std::string>& ids_given) {
    const std::string_view title = field_at(fields, columns.title);
    if (title.empty()) return std::nullopt;
    EtsyListing listing;
    listing.listing_id = listing_id(field_at(fields, columns.sku), data_row, ids_given);
    listing.title = std::string(title);
    listing.description = std::string(field_at(fields, columns.description));
    listing.state = "active";
    listing.listing_type = "download";
    listing.tags = split_tags(field_at(fields, columns.tags));
    std::string price(field_at(fields, columns.price));
    std::erase(price, ',');
    listing.price_cents = parse_price_cents(price);
    listing.currency_code = std::string(field_at(fields, columns.currency_code));
    for (const std::size_t column : columns.images) {
        const std::string_view address = field_at(fields, column);
        if (address.starts_with(SECURE_ADDRESS)) listing.images.emplace_back(address);
    }
    return listing;
}

std::optional<ShopifyReviewColumns> find_shopify_review_columns(std::span<const std::string> header) {
    std::vector<std::string> names;
    names.reserve(header.size());
    for (const std::string& name : header) names.push_back(util::to_lower(without_marks(name)));
    const auto role = [&](std::initializer_list<std::string_view> accepted) -> std::optional<std::size_t> {
        for (const std::string_view name : accepted) {
            if (auto column = first_named(names, name)) return column;
        }
        return std::nullopt;
    };
    ShopifyReviewColumns columns;
    columns.product_id = role({"product_id", "product id"});
    columns.product_handle = role({"product_handle", "handle", "product handle"});
    const auto rating = role({"rating", "stars", "review_score"});
    const auto body = role({"body", "review", "content", "review_body", "review_content"});
    if (!rating || !body || (!columns.product_id && !columns.product_handle)) return std::nullopt;
    columns.rating = *rating;
    columns.body = *body;
    columns.title = role({"title", "review_title"});
    columns.reviewer = role({"reviewer_name", "author", "name", "reviewer"});
    columns.date = role({"review_date", "created_at", "date", "reviewed_on"});
    columns.reply = role({"reply", "reply_content", "store_reply"});
    columns.reply_date = role({"reply_date", "replied_at"});
    columns.status = role({"curated", "state", "status"});
    return columns;
}

ShopifyReviewProducts ShopifyReviewProducts::from(const drafts::FolderDraft& draft) {
    ShopifyReviewProducts products;
    for (const drafts::ProductDraft& product : draft.products) {
        products.source_ids.insert(product.source_id);
        products.by_folder.insert_or_assign(util::to_lower(product.folder), product.source_id);
    }
    return products;
}

Result<drafts::ReviewDraft, ReviewRowSkip> shopify_review_from_csv_row(const ShopifyReviewColumns& columns,
                                                                       const ShopifyReviewProducts& products,
                                                                       std::span<const std::string> fields) {
    const std::string status = util::to_lower(field_at(fields, columns.status));
    if (status == "rejected" || status == "spam") return fail(ReviewRowSkip::Skipped);

    drafts::ReviewDraft review;
    const std::string_view id = field_at(fields, columns.product_id);
    if (!products.source_ids.empty() && products.source_ids.contains(std::string(id))) {
        review.source_id = std::string(id);
    } else if (const auto hit = products.by_folder.empty()
                                    ? products.by_folder.end()
                                    : products.by_folder.find(util::to_lower(field_at(fields, columns.product_handle)));
               hit != products.by_folder.end()) {
        review.source_id = hit->second;
    } else {
        return fail(ReviewRowSkip::Unmatched);
    }

    const auto rating = star_rating(field_at(fields, columns.rating));
    review.body = html_to_text(field_at(fields, columns.body));
    if (std::string title = html_to_text(field_at(fields, columns.title)); !title.empty()) {
        review.title = std::move(title);
    }
    if (!rating || review.body.empty()) return fail(ReviewRowSkip::NoRating);
    if (util::char_length(review.body) > MOST_BODY_CHARS ||
        (review.title && util::char_length(*review.title) > MOST_TITLE_CHARS)) {
        return fail(ReviewRowSkip::TooLong);
    }
    review.rating = *rating;

    std::string reply = html_to_text(field_at(fields, columns.reply));
    std::erase_if(reply, [](char c) { return c == '<' || c == '>'; });
    if (!reply.empty() && util::char_length(reply) <= MOST_REPLY_CHARS) {
        review.reply = std::move(reply);
        review.replied_on = normalize_review_date(field_at(fields, columns.reply_date));
    }
    review.reviewer = reviewer_display_name(field_at(fields, columns.reviewer));
    review.reviewed_on = normalize_review_date(field_at(fields, columns.date));
    return review;
}

}  // namespace vd::stores
