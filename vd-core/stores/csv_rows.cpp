/*
 * Turns CSV rows, already split into cells, into Etsy listings and Shopify review drafts. Each
 * kind of export first has its header resolved into column positions, and the row functions then
 * read cells through those positions, so an absent column, a short row and a blank cell all look
 * the same to them. Etsy rows share one id register and one output list, which keeps listing ids
 * distinct across the rows that use it. Shopify rows are matched against an index built beforehand
 * from the draft's products, and a row that can't be used returns the reason instead of a review.
 */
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
// The limits count characters, not bytes. A body or title over its limit rejects the whole review,
// while a reply over its limit is just left out.
constexpr std::size_t MOST_BODY_CHARS = 5000;
constexpr std::size_t MOST_TITLE_CHARS = 120;
constexpr std::size_t MOST_REPLY_CHARS = 2000;

// Bytes of multi-byte characters fail this on either kind of char: a signed one is negative, an
// unsigned one is above 0x7F.
bool visible_ascii(char c) { return c > ' ' && c < '\x7f'; }

std::string_view without_marks(std::string_view header) {
    header = trim_cell(header);
    while (header.starts_with(BYTE_ORDER_MARK)) header.remove_prefix(BYTE_ORDER_MARK.size());
    return header;
}

// The result is a view into the row's own strings, so it must not outlive them.
std::string_view field_at(std::span<const std::string> fields, std::optional<std::size_t> column) {
    return column && *column < fields.size() ? trim_cell(fields[*column]) : std::string_view();
}

// With duplicate names the leftmost column wins.
std::optional<std::size_t> first_named(std::span<const std::string> names, std::string_view name) {
    const auto hit = std::find(names.begin(), names.end(), name);
    return hit == names.end() ? std::nullopt : std::optional<std::size_t>(hit - names.begin());
}

// The n of "IMAGE{n}": decimal digits after at most one "+", at most 4294967295.
std::optional<std::uint32_t> picture_number(std::string_view header) {
    if (header.size() <= IMAGE_PREFIX.size() || !header.starts_with(IMAGE_PREFIX)) return std::nullopt;
    std::string_view rest = header.substr(IMAGE_PREFIX.size());
    if (rest.starts_with('+')) rest.remove_prefix(1);
    // Requiring digits up to the end keeps names such as "IMAGE1_URL" from counting as pictures.
    // Leading zeros are fine: "IMAGE01" and "IMAGE+1" both give 1.
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return number;
}

// Case mapping of a header name; ASCII names, nearly all of them, skip the Unicode tables.
std::string mapped_name(std::string_view name, bool upper) {
    std::string out(name);
    const char from = upper ? 'a' : 'A';
    for (char& c : out) {
        // One non-ASCII byte sends the whole original name to the Unicode mapping, and the partly
        // mapped copy is dropped.
        if (static_cast<unsigned char>(c) >= 0x80) return upper ? util::to_upper(name) : util::to_lower(name);
        // Upper and lower case ASCII letters differ in bit 0x20 alone, so flipping it works in
        // both directions: 'a' 0x61 becomes 'A' 0x41.
        if (c >= from && c <= from + 25) c = static_cast<char>(c ^ 0x20);
    }
    return out;
}

std::vector<std::string> split_tags(std::string_view value) {
    std::vector<std::string> tags;
    std::size_t start = 0;
    // One pass over the bytes: an empty piece between two commas costs one comparison.
    for (std::size_t i = 0; i <= value.size(); ++i) {
        // The index runs one past the last byte so that the end closes the final piece as a comma
        // would. "red, ,blue," gives "red" and "blue": the blank piece is trimmed to nothing and
        // the trailing comma leaves no piece.
        if (i < value.size() && value[i] != ',') continue;
        if (i > start) {
            const std::string_view piece = trim_cell(value.substr(start, i - start));
            if (!piece.empty()) tags.emplace_back(piece);
        }
        start = i + 1;
    }
    return tags;
}

constexpr std::string_view ROW_ID_PREFIX = "row-";

// The n of an id written exactly as "row-{n}" is, else none.
std::optional<std::uint64_t> row_id_number(std::string_view id) {
    if (!id.starts_with(ROW_ID_PREFIX)) return std::nullopt;
    const std::string_view digits = id.substr(ROW_ID_PREFIX.size());
    // Each number must have a single spelling, because the register keeps the number and not the
    // text. "row-7" is a row id, but "row-07" is not, and stays a separate text id.
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

// Decimal floating-point text (one leading "+" allowed) rounded half away from zero, when
// that gives 1 to 5.
std::optional<std::int64_t> star_rating(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole cell has to be a number, so "4/5" or "4 stars" gives no rating.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const double rounded = std::round(value);
    // The range is tested on the rounded value: 0.5 becomes 1 and 5.4 becomes 5, but 5.5 becomes 6
    // and is refused. The negated form also refuses "nan", which from_chars accepts and which
    // fails every comparison.
    if (!(rounded >= 1.0 && rounded <= 5.0)) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

}  // namespace

std::string_view trim_cell(std::string_view cell) {
    if (cell.empty() || (visible_ascii(cell.front()) && visible_ascii(cell.back()))) return cell;
    return util::trim(cell);
}

// TITLE is the one required column; without it there is no result. The others stay unset when the
// header lacks them.
std::optional<EtsyCsvColumns> find_etsy_csv_columns(std::span<const std::string> header) {
    // One pass, each name mapped once and let go: a header of many names holds no copy of them.
    std::optional<std::size_t> title;
    EtsyCsvColumns columns;
    // The pointers lead into the local columns object, so the loop below can fill its fields by
    // name.
    const std::array<std::pair<std::string_view, std::optional<std::size_t>*>, 5> named = {{
        {"SKU", &columns.sku},
        {"DESCRIPTION", &columns.description},
        {"PRICE", &columns.price},
        {"CURRENCY_CODE", &columns.currency_code},
        {"TAGS", &columns.tags},
    }};
    // Picture number first, column second, so pairs sort by number and repeated numbers keep their
    // column order. IMAGE2 in column 5 with IMAGE1 in columns 7 and 9 gives 7, 9, 5.
    std::vector<std::pair<std::uint32_t, std::size_t>> pictures;
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string name = mapped_name(without_marks(header[i]), true);
        if (name == "TITLE" && !title) title = i;
        for (const auto& [text, column] : named) {
            if (name == text && !*column) *column = i;
        }
        if (const auto number = picture_number(name)) pictures.emplace_back(*number, i);
    }
    if (!title) return std::nullopt;
    columns.title = *title;
    // Files number their pictures in order; sorting what is sorted already is not free.
    if (!std::is_sorted(pictures.begin(), pictures.end())) std::sort(pictures.begin(), pictures.end());
    columns.images.reserve(pictures.size());
    for (const auto& [number, column] : pictures) columns.images.push_back(column);
    return columns;
}

// Ids of the exact form "row-{n}" are looked up as numbers and the rest as text. Insertion splits
// them by the same test, so the two must change together.
bool EtsyListingIds::contains(std::string_view id) const {
    if (const auto row = row_id_number(id)) return has_row(*row);
    return m_texts.contains(std::string(id));
}

void EtsyListingIds::insert(std::string_view id) {
    if (const auto row = row_id_number(id)) {
        add_row(*row);
        return;
    }
    m_texts.emplace(id);
}

// Row 130 is bit 2 of word 2. A clear bit doesn't settle the answer: a row may have gone to the
// far set before the bits grew past it, so the set is asked as well.
bool EtsyListingIds::has_row(std::uint64_t row) const {
    const std::uint64_t word = row / 64;
    if (word < m_bits.size() && (m_bits[word] >> (row % 64) & 1) != 0) return true;
    return !m_far_rows.empty() && m_far_rows.contains(row);
}

void EtsyListingIds::add_row(std::uint64_t row) {
    // Leaving early for a known row keeps m_bit_count equal to the number of set bits, on which
    // the growth limit below depends.
    if (has_row(row)) return;
    const std::uint64_t word = row / 64;
    // The bits reach a row only while they stay within a few bytes per row kept in them, so
    // a SKU "row-{huge}" lands in the set instead.
    if (word >= m_bits.size() && word < 64 + 2 * m_bit_count) m_bits.resize(word + 1, 0);
    // With no bits kept the limit is 64 words, so row 4095 (word 63) gets a bit and row 4096 (word
    // 64) goes to the set. Each bit kept raises the limit by two words, or 16 bytes.
    if (word < m_bits.size()) {
        m_bits[word] |= std::uint64_t{1} << (row % 64);
        ++m_bit_count;
        return;
    }
    m_far_rows.insert(row);
}

// Prefers the SKU, then "row-{n}", then "row-{n}-{k}", and records the id before returning it. If
// an earlier row had the SKU "row-2", data row 2 without a SKU finds its number taken and becomes
// "row-2-2".
std::string EtsyListingIds::give(std::string_view sku, std::uint64_t data_row) {
    if (!sku.empty() && !contains(sku)) {
        insert(sku);
        return std::string(sku);
    }
    // The prefix takes 4 characters and a 64-bit number at most 20, so the conversion always fits
    // and its error code needs no check.
    std::array<char, 32> text{};
    std::copy(ROW_ID_PREFIX.begin(), ROW_ID_PREFIX.end(), text.begin());
    const auto written = std::to_chars(text.data() + ROW_ID_PREFIX.size(), text.data() + text.size(), data_row);
    std::string id(text.data(), written.ptr);
    if (!has_row(data_row)) {
        add_row(data_row);
        return id;
    }
    // Only the SKUs "row-{n}-{k}" can hold this row's other ids, so the search stays short.
    const std::string base = id;
    // A second hyphen means the candidate is never a plain row id, so checking and recording it in
    // the text set alone is enough.
    std::uint64_t k = 2;
    do {
        id = fmt::format("{}-{}", base, k++);
    } while (m_texts.contains(id));
    m_texts.insert(id);
    return id;
}

// Takes the strings and lists out of the argument, which should not be read afterwards. State and
// listing type are the same for every listing and don't come from the row.
EtsyListing etsy_listing_from_csv(EtsyCsvListing&& listing) {
    EtsyListing out;
    out.listing_id = std::move(listing.listing_id);
    out.title = std::move(listing.title);
    out.description = std::move(listing.description);
    out.state = "active";
    out.listing_type = "download";
    out.tags = std::move(listing.tags);
    out.price_cents = listing.price_cents;
    out.currency_code = std::move(listing.currency_code);
    out.images = std::move(listing.images);
    return out;
}

// A row without a title returns false before anything is appended or any id is used up.
bool add_etsy_listing_from_csv_row(const EtsyCsvColumns& columns, std::span<const std::string> fields,
                                   std::uint64_t data_row, EtsyListingIds& ids_given,
                                   std::vector<EtsyCsvListing>& listings) {
    const std::string_view title = field_at(fields, columns.title);
    if (title.empty()) return false;
    // Built in place, and only the fields a row has: a file of many short rows is mostly this.
    EtsyCsvListing& listing = listings.emplace_back();
    listing.listing_id = ids_given.give(field_at(fields, columns.sku), data_row);
    listing.title = title;
    if (const std::string_view description = field_at(fields, columns.description); !description.empty()) {
        listing.description = description;
    }
    if (const std::string_view tags = field_at(fields, columns.tags); !tags.empty()) listing.tags = split_tags(tags);
    if (const std::string_view price_text = field_at(fields, columns.price); !price_text.empty()) {
        std::string price(price_text);
        // Commas are dropped as thousands separators, so "1,234.50" is parsed as "1234.50".
        std::erase(price, ',');
        listing.price_cents = parse_price_cents(price);
    }
    if (const std::string_view currency = field_at(fields, columns.currency_code); !currency.empty()) {
        listing.currency_code = currency;
    }
    for (const std::size_t column : columns.images) {
        const std::string_view address = field_at(fields, column);
        if (address.starts_with(SECURE_ADDRESS)) listing.images.emplace_back(address);
    }
    return true;
}

std::optional<ShopifyReviewColumns> find_shopify_review_columns(std::span<const std::string> header) {
    std::vector<std::string> names;
    names.reserve(header.size());
    for (const std::string& name : header) names.push_back(mapped_name(without_marks(name), false));
    // The order of the accepted names decides, not the order of the columns: with the header
    // "handle,product_handle" the second column is taken. Names must be listed in lower case,
    // since the header was mapped to it.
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
    // A rating, a body and at least one way to find the product are required; the roles looked up
    // after this are optional.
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
        // Folders are keyed in lower case to match handles regardless of case. If two products
        // share a folder name, the later one wins.
        products.by_folder.insert_or_assign(util::to_lower(product.folder), product.source_id);
    }
    return products;
}

// The checks run in a fixed order and the first failure is the reason reported: status, product,
// rating or body, then length.
Result<drafts::ReviewDraft, ReviewRowSkip> shopify_review_from_csv_row(const ShopifyReviewColumns& columns,
                                                                       const ShopifyReviewProducts& products,
                                                                       std::span<const std::string> fields) {
    const std::string status = util::to_lower(field_at(fields, columns.status));
    if (status == "rejected" || status == "spam") return fail(ReviewRowSkip::Skipped);

    drafts::ReviewDraft review;
    const std::string_view id = field_at(fields, columns.product_id);
    // The product id is tried first, and an absent or unknown id still falls through to the
    // handle. The emptiness test avoids building a string for a lookup that can't succeed.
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
    // Emptiness is judged after conversion to text, so a body that converts to nothing counts as
    // missing and shares this reason with an unusable rating.
    if (!rating || review.body.empty()) return fail(ReviewRowSkip::NoRating);
    if (util::char_length(review.body) > MOST_BODY_CHARS ||
        (review.title && util::char_length(*review.title) > MOST_TITLE_CHARS)) {
        return fail(ReviewRowSkip::TooLong);
    }
    review.rating = *rating;

    std::string reply = html_to_text(field_at(fields, columns.reply));
    // Angle brackets go before the tests below, so they don't count towards the length and a reply
    // made up of them alone counts as empty.
    std::erase_if(reply, [](char c) { return c == '<' || c == '>'; });
    // A reply that is empty or too long is dropped together with its date, and the review itself
    // is kept.
    if (!reply.empty() && util::char_length(reply) <= MOST_REPLY_CHARS) {
        review.reply = std::move(reply);
        review.replied_on = normalize_review_date(field_at(fields, columns.reply_date));
    }
    review.reviewer = reviewer_display_name(field_at(fields, columns.reviewer));
    review.reviewed_on = normalize_review_date(field_at(fields, columns.date));
    return review;
}

}  // namespace vd::stores
