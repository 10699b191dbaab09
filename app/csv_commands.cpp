#include "app/csv_commands.hpp"

#include "app/store_reads.hpp"
#include "vd-core/drafts/draft_file.hpp"
#include "vd-core/drafts/merge.hpp"
#include "vd-core/format/csv_reader.hpp"
#include "vd-core/stores/csv_rows.hpp"
#include "vd-core/stores/picture_download.hpp"
#include "vd-core/util/error_text.hpp"
#include "vd-core/util/files.hpp"
#include "vd-core/util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace vd::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view NO_TITLE_COLUMN =
    "That file has no TITLE column. Download \"Currently for Sale Listings\" from Etsy's Shop Manager "
    "(Settings, then Options, then Download Data).";
constexpr std::string_view NO_LISTINGS = "That Etsy listings file has no listings in it.";
constexpr std::string_view TITLE_MATCH_NOTE =
    "Etsy's listings file doesn't include reviews or your file names, so we matched each listing by its "
    "title. Check each file below.";
constexpr std::string_view NOT_A_REVIEWS_EXPORT =
    "That file doesn't look like a reviews export. It needs rating, body, and product_id or product_handle "
    "columns.";
constexpr std::string_view OPEN_QUOTE_TEXT = "a quoted field runs to the end of the file";

// ---- the file ----

struct FileFailure {
    bool opened = false;  // false: the file could not be opened; true: it could not be read
    std::string text;
};

// The file's text without a leading byte order mark. The open is tried on its own first so
// that a folder (which opens but cannot be read) is told apart from a missing file.
Result<std::string, FileFailure> read_csv_text(std::string_view path) {
    const std::string name(path);
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(FileFailure{false, util::error_to_text(std::error_code(errno, std::system_category()))});
    ::close(fd);
    auto text = util::read_whole_file(name);
    if (!text) return fail(FileFailure{true, std::move(text).error()});
    if (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
    return std::move(*text);
}

// ---- records ----

// Walks the records of a CSV text with the rules of format::parse_csv_records, handing each
// cell's raw bytes (quotes included) to the caller; the caller builds only the cells it keeps,
// so a record of millions of cells costs no more than its bytes.
class RecordWalker {
public:
    enum class Step : std::uint8_t { record, end, failed };

    explicit RecordWalker(std::string_view text) : m_text(text) {}

    // The next record's cells, or its failure's description in `failure()`.
    template <typename Cell>
    Step next(Cell&& cell) {
        const std::size_t n = m_text.size();
        std::size_t index = 0;
        std::optional<std::size_t> bad_cell;
        bool in_record = false;
        while (m_at < n) {
            const std::size_t start = m_at;
            std::size_t i = m_at;
            bool quoted = false;
            if (m_text[i] == '"') {
                ++i;
                bool closed = false;
                while (i < n) {
                    const std::size_t quote = m_text.find('"', i);
                    if (quote == std::string_view::npos) break;
                    if (quote + 1 < n && m_text[quote + 1] == '"') {
                        i = quote + 2;
                        continue;
                    }
                    i = quote + 1;
                    closed = true;
                    break;
                }
                if (!closed) {
                    m_at = n;
                    m_failure = std::string(OPEN_QUOTE_TEXT);
                    return Step::failed;
                }
                quoted = true;
            }
            std::size_t end = i;
            while (end < n && m_text[end] != ',' && m_text[end] != '\r' && m_text[end] != '\n') ++end;
            const std::string_view raw = m_text.substr(start, end - start);
            const bool has_content = quoted || !raw.empty() || in_record;
            // A cell before a comma is one even when empty; only a line without content is none.
            if (has_content || (end < n && m_text[end] == ',')) {
                if (!bad_cell && !util::is_valid_utf8(raw)) bad_cell = index;
                cell(index++, raw);
            }
            if (end >= n) {
                m_at = n;
                if (!has_content) return Step::end;
                return finish(bad_cell);
            }
            m_at = end + 1;
            if (m_text[end] == ',') {
                in_record = true;
                continue;
            }
            if (m_text[end] == '\r' && m_at < n && m_text[m_at] == '\n') ++m_at;
            if (has_content) return finish(bad_cell);
        }
        return Step::end;
    }

    [[nodiscard]] const std::string& failure() const { return m_failure; }

private:
    Step finish(std::optional<std::size_t> bad_cell) {
        if (!bad_cell) return Step::record;
        m_failure = fmt::format("invalid UTF-8 in field {}", *bad_cell + 1);
        return Step::failed;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    std::string m_failure;
};

// The value of one cell from its raw bytes.
std::string cell_value(std::string_view raw) {
    if (raw.empty()) return {};
    if (raw.front() != '"') return std::string(raw);
    auto parsed = format::parse_csv_records(raw);
    if (parsed.records.empty() || parsed.records.front().empty()) return {};
    return std::move(parsed.records.front().front());
}

// The header's names that can name a column, with their positions. A name shorter than three
// bytes once trimmed names no column of either file ("SKU" is the shortest), so it is left out
// and a header of millions of tiny names costs little.
struct Header {
    std::vector<std::string> names;
    std::vector<std::size_t> positions;
};

Result<Header, std::string> read_header(RecordWalker& walker, bool& empty) {
    Header header;
    const auto step = walker.next([&](std::size_t index, std::string_view raw) {
        if (stores::trim_cell(raw).size() < 3) return;
        std::string name = cell_value(raw);
        if (stores::trim_cell(name).size() < 3) return;
        header.names.push_back(std::move(name));
        header.positions.push_back(index);
    });
    if (step == RecordWalker::Step::failed) return fail(walker.failure());
    empty = step == RecordWalker::Step::end;
    return header;
}

// One data record's cells up to `width`, missing ones empty.
RecordWalker::Step read_row(RecordWalker& walker, std::size_t width, std::vector<std::string>& fields) {
    fields.clear();
    return walker.next([&](std::size_t index, std::string_view raw) {
        if (index < width) fields.push_back(cell_value(raw));
    });
}

// How many of the records still to come have a title, counted on a copy of the walker so the
// listings can be held without growing (a grown copy would hold them twice for a moment).
// The count stops at a record that fails; the reading itself reports it.
std::size_t titled_rows(const RecordWalker& walker, std::size_t title) {
    RecordWalker counter = walker;
    std::size_t count = 0;
    while (true) {
        bool titled = false;
        const auto step = counter.next([&](std::size_t index, std::string_view raw) {
            if (index == title && !stores::trim_cell(raw).empty()) titled = !stores::trim_cell(cell_value(raw)).empty();
        });
        if (step != RecordWalker::Step::record) return count;
        if (titled) ++count;
    }
}

std::size_t at(const Header& header, std::size_t name_index) { return header.positions[name_index]; }

void place(const Header& header, std::optional<std::size_t>& column) {
    if (column) column = at(header, *column);
}

template <typename Column>
std::size_t width_of(std::initializer_list<Column> columns) {
    std::size_t width = 0;
    for (const auto& column : columns) {
        if (column) width = std::max(width, *column + 1);
    }
    return width;
}

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::string(count == 1 ? one : many);
}

}  // namespace

// ---- Etsy's listings file ----

Result<std::vector<stores::EtsyCsvListing>, std::string> read_etsy_listings_csv(std::string_view path) {
    auto text = read_csv_text(path);
    if (!text) {
        const auto& failure = text.error();
        if (failure.opened) return fail(fmt::format("That Etsy listings file could not be read ({}).", failure.text));
        return fail(fmt::format("That Etsy listings file could not be opened ({}).", failure.text));
    }
    RecordWalker walker(*text);
    bool empty = false;
    auto header = read_header(walker, empty);
    if (!header) return fail(fmt::format("That Etsy listings file could not be read ({}).", header.error()));
    auto found = stores::find_etsy_csv_columns(header->names);
    if (!found) return fail(std::string(NO_TITLE_COLUMN));
    stores::EtsyCsvColumns columns = *found;
    columns.title = at(*header, columns.title);
    for (auto* column : {&columns.sku, &columns.description, &columns.price, &columns.currency_code, &columns.tags}) {
        place(*header, *column);
    }
    std::size_t width = columns.title + 1;
    width = std::max(width, width_of({columns.sku, columns.description, columns.price, columns.currency_code,
                                      columns.tags}));
    for (auto& image : columns.images) {
        image = at(*header, image);
        width = std::max(width, image + 1);
    }

    // The picture columns by position, each with its place in picture order: a short row is
    // handed only the picture columns it reaches, so a wide header with many short rows costs
    // no more than its bytes.
    std::vector<std::pair<std::size_t, std::size_t>> by_position;
    by_position.reserve(columns.images.size());
    for (std::size_t order = 0; order < columns.images.size(); ++order) {
        by_position.emplace_back(columns.images[order], order);
    }
    if (!std::is_sorted(by_position.begin(), by_position.end())) std::sort(by_position.begin(), by_position.end());
    stores::EtsyCsvColumns short_row = columns;
    stores::EtsyCsvColumns no_pictures = columns;
    no_pictures.images.clear();
    std::vector<std::size_t> reached;

    std::vector<stores::EtsyCsvListing> listings;
    listings.reserve(titled_rows(walker, columns.title));
    stores::EtsyListingIds ids;
    std::vector<std::string> fields;
    for (std::uint64_t data_row = 1;; ++data_row) {
        const auto step = read_row(walker, width, fields);
        if (step == RecordWalker::Step::end) break;
        if (step == RecordWalker::Step::failed) {
            return fail(fmt::format("Row {} of that Etsy listings file could not be read ({}).", data_row + 1,
                                    walker.failure()));
        }
        const stores::EtsyCsvColumns* row_columns = &columns;
        if (!by_position.empty() && fields.size() <= by_position.front().first) {
            row_columns = &no_pictures;
        } else if (const auto past = std::lower_bound(by_position.begin(), by_position.end(),
                                                      std::pair<std::size_t, std::size_t>{fields.size(), 0});
                   past != by_position.end()) {
            reached.clear();
            for (auto it = by_position.begin(); it != past; ++it) reached.push_back(it->second);
            std::sort(reached.begin(), reached.end());
            short_row.images.clear();
            for (const std::size_t order : reached) short_row.images.push_back(columns.images[order]);
            row_columns = &short_row;
        }
        stores::add_etsy_listing_from_csv_row(*row_columns, fields, data_row, ids, listings);
    }
    if (listings.empty()) return fail(std::string(NO_LISTINGS));
    return listings;
}

Result<std::string, std::string> etsy_read_csv(const DataFolderLookup& lookup, EventSink& events,
                                               const stores::StoreReadEnv& env, std::string_view csv,
                                               std::string_view files, const std::optional<std::string>& store) {
    std::error_code error;
    if (!fs::is_directory(fs::path(files), error) || error) return fail(std::string("That folder could not be opened."));
    auto csv_listings = VD_TRY(read_etsy_listings_csv(csv));

    std::string currency = "USD";
    for (const auto& listing : csv_listings) {
        if (!listing.currency_code.empty()) {
            currency = listing.currency_code;
            break;
        }
    }
    const stores::EtsyShopNames shop{std::string(LISTINGS_FILE_ORIGIN),
                                     usable_store_name(store).value_or("My Etsy shop")};

    auto app_data = lookup();
    if (!app_data) return fail(no_data_folder_text(app_data.error()));
    drafts::FolderDraft where;
    where.source = "etsy";
    where.origin = std::string(LISTINGS_FILE_ORIGIN);
    const fs::path set_folder = drafts::draft_set_folder(*app_data, where);

    std::vector<stores::EtsyListing> listings;
    listings.reserve(csv_listings.size());
    for (auto& listing : csv_listings) listings.push_back(stores::etsy_listing_from_csv(std::move(listing)));
    csv_listings = {};

    std::vector<PictureItem> items;
    items.reserve(listings.size());
    for (const auto& listing : listings) items.push_back(PictureItem{listing.listing_id, listing.images});
    const auto pictures = download_store_pictures(items, set_folder / "pictures", stores::etsy_picture_url_pattern(),
                                                  "etsy-progress", events, env);

    auto mapped = stores::etsy_listings_to_drafts(fs::path(files), shop, listings, {}, pictures.pictures);
    drafts::FolderDraft fresh = std::move(mapped.draft);
    fresh.origin = std::string(LISTINGS_FILE_ORIGIN);
    auto saved = drafts::load_folder_draft(set_folder);
    const bool had_saved = saved.has_value();
    drafts::FolderDraft kept = drafts::merge_saved_draft(std::move(fresh), std::move(saved));
    // A saved draft whose store name is empty gives way to the shop's name.
    if (had_saved && kept.store_name.empty()) kept.store_name = shop.shop_name;
    VD_TRY(drafts::save_folder_draft(set_folder, kept));

    drafts::ScanResult result = scan_result_from_draft(std::move(kept));
    result.currency = shop_currency(currency);
    result.notes.emplace_back(TITLE_MATCH_NOTE);
    if (pictures.failed > 0) result.notes.push_back(failed_pictures_note(pictures.failed, "Etsy"));
    std::string out;
    VD_TRY(drafts::write_scan_result(out, std::move(result)));
    return out;
}

// ---- Shopify reviews ----

Result<std::string, std::string> write_shopify_reviews_result(const ShopifyReviewsResult& result) {
    std::string out = "{";
    VD_TRY(drafts::write_draft_field(out, result.draft));
    drafts::write_int_field(out, "added", static_cast<std::int64_t>(result.added));
    drafts::write_int_field(out, "unmatched", static_cast<std::int64_t>(result.unmatched));
    util::write_notes_field(out, result.notes);
    out += '}';
    return out;
}

Result<ShopifyReviewsResult, std::string> read_shopify_reviews(const DataFolderLookup& lookup, DraftSaveGate& gate,
                                                               std::uint64_t ticket, drafts::FolderDraft draft,
                                                               std::string_view path) {
    const auto products = stores::ShopifyReviewProducts::from(draft);
    auto text = read_csv_text(path);
    if (!text) {
        const auto& failure = text.error();
        if (!failure.opened) return fail(fmt::format("That reviews file could not be opened ({}).", failure.text));
        return fail(failure.text);
    }
    RecordWalker walker(*text);
    bool empty = false;
    auto header = VD_TRY(read_header(walker, empty));
    auto found = stores::find_shopify_review_columns(header.names);
    if (!found) return fail(std::string(NOT_A_REVIEWS_EXPORT));
    stores::ShopifyReviewColumns columns = *found;
    columns.rating = at(header, columns.rating);
    columns.body = at(header, columns.body);
    for (auto* column : {&columns.product_id, &columns.product_handle, &columns.title, &columns.reviewer,
                         &columns.date, &columns.reply, &columns.reply_date, &columns.status}) {
        place(header, *column);
    }
    const std::size_t width =
        std::max({columns.rating + 1, columns.body + 1,
                  width_of({columns.product_id, columns.product_handle, columns.title, columns.reviewer,
                            columns.date, columns.reply, columns.reply_date, columns.status})});

    ShopifyReviewsResult result;
    std::vector<drafts::ReviewDraft> reviews;
    std::uint64_t no_rating = 0;
    std::uint64_t too_long = 0;
    std::vector<std::string> fields;
    while (true) {
        const auto step = read_row(walker, width, fields);
        if (step == RecordWalker::Step::end) break;
        if (step == RecordWalker::Step::failed) {
            return fail(fmt::format("That reviews file could not be read ({}).", walker.failure()));
        }
        auto review = stores::shopify_review_from_csv_row(columns, products, fields);
        if (review) {
            reviews.push_back(std::move(*review));
            continue;
        }
        switch (review.error()) {
            case stores::ReviewRowSkip::Skipped:
                break;
            case stores::ReviewRowSkip::Unmatched:
                ++result.unmatched;
                break;
            case stores::ReviewRowSkip::NoRating:
                ++no_rating;
                break;
            case stores::ReviewRowSkip::TooLong:
                ++too_long;
                break;
        }
    }
    if (too_long > 0) {
        result.notes.push_back(fmt::format("{} {} longer than Veldramart allows, so {} left out.", too_long,
                                           plural(too_long, "review is", "reviews are"),
                                           plural(too_long, "it is", "they are")));
    }
    if (no_rating > 0) {
        result.notes.push_back(fmt::format("{} {} no star rating or no text, so {} left out.", no_rating,
                                           plural(no_rating, "review has", "reviews have"),
                                           plural(no_rating, "it is", "they are")));
    }
    result.added = reviews.size();
    draft.reviews = std::move(reviews);
    const fs::path set_folder = VD_TRY(app_data_folder(lookup, draft));
    VD_TRY(gate.save(set_folder, ticket, draft));
    result.draft = std::move(draft);
    return result;
}

Result<std::string, std::string> shopify_reviews(const DataFolderLookup& lookup, DraftSaveGate& gate,
                                                 std::uint64_t ticket, drafts::FolderDraft draft,
                                                 std::string_view path) {
    return write_shopify_reviews_result(VD_TRY(read_shopify_reviews(lookup, gate, ticket, std::move(draft), path)));
}

}  // namespace vd::app
