/*
 * Checks how CSV headers become column indexes and how single rows become Etsy listings or Shopify
 * review drafts. The tests first turn a header row into a column set, then feed that set with
 * hand-written rows to the row functions, so field order in a row follows the header used in the
 * same test. The Etsy tests also carry one id set from row to row, which makes the order of calls
 * part of the expected result. The Shopify tests share a small draft of two products, against
 * which rows are matched before their rating and texts count.
 */
#include "vd-core/stores/csv_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd::stores {
namespace {

using Row = std::vector<std::string>;

// Runs a single row with a fresh listing vector, so the tests can look at one optional instead of
// a growing list. The id set still comes from the caller and keeps what earlier calls gave out.
std::optional<EtsyCsvListing> etsy_listing_from_csv_row(const EtsyCsvColumns& columns, const Row& row,
                                                        std::uint64_t data_row, EtsyListingIds& ids) {
    std::vector<EtsyCsvListing> listings;
    if (!add_etsy_listing_from_csv_row(columns, row, data_row, ids, listings)) return std::nullopt;
    // Ties the return value to the vector: a true result has to mean that exactly one listing was
    // appended.
    EXPECT_EQ(listings.size(), 1u);
    return listings.front();
}

TEST(EtsyCsvRows, FindsColumns) {
    // Positions count from 0. Both " title " at 1 and "TITLE" at 2 qualify, and the leftmost is
    // expected. The image names mix valid numbers with near misses such as a missing number, a
    // minus sign, an inner space and a value one past the 32-bit range.
    const auto columns = find_etsy_csv_columns(Row{"sku", " title ", "TITLE", "IMAGE10", "Image2", "IMAGE1", "IMAGE",
                                                   "IMAGES", "IMAGE-1", "IMAGE 1", "IMAGE4294967296", "image01",
                                                   "IMAGE+3", "IMAGE4294967295", "IMAGE+", "Tags", "price"});
    ASSERT_TRUE(columns);
    EXPECT_EQ(columns->title, 1u);
    EXPECT_EQ(columns->sku, 0u);
    EXPECT_EQ(columns->tags, 15u);
    EXPECT_EQ(columns->price, 16u);
    EXPECT_FALSE(columns->description || columns->currency_code);
    // Sorted by number, the columns are 1 (at 5), 1 written as 01 (at 11), 2 (at 4), 3 written as
    // +3 (at 12), 10 (at 3) and 4294967295 (at 13). The two columns numbered 1 stay in
    // left-to-right order.
    EXPECT_EQ(columns->images, (std::vector<std::size_t>{5, 11, 4, 12, 3, 13}));

    EXPECT_EQ(find_etsy_csv_columns(Row{"\xEF\xBB\xBFTitle"})->title, 0u);
    // Spaces around the name and more than one leading byte order mark are both removed.
    EXPECT_EQ(find_etsy_csv_columns(Row{"x", " \xEF\xBB\xBF\xEF\xBB\xBFtitle\t"})->title, 1u);
    // A space behind the byte order mark remains, since trimming comes before the mark is removed,
    // so this header does not equal "TITLE".
    EXPECT_FALSE(find_etsy_csv_columns(Row{"NAME", "\xEF\xBB\xBF TITLE", "TITLES"}));
    EXPECT_FALSE(find_etsy_csv_columns(Row{}));
}

TEST(EtsyCsvRows, ListingFromRow) {
    const EtsyCsvColumns columns =
        *find_etsy_csv_columns(Row{"TITLE", "DESCRIPTION", "PRICE", "CURRENCY_CODE", "TAGS", "SKU", "IMAGE2", "IMAGE1",
                                   "IMAGE3"});
    EtsyListingIds ids;
    // The fields carry outer spaces, a thousands comma in the price and blank entries between the
    // tags. IMAGE1 sorts ahead of IMAGE2 but holds a plain http address, and the result is
    // expected to keep just the https one.
    const auto listing = etsy_listing_from_csv_row(
        columns,
        Row{" Fractions ", " About it \n", " 1,299.50 ", " EUR ", ",math, ,fractions,", " ABC ",
            " https://i.etsystatic.com/2.jpg ", "http://i.etsystatic.com/1.jpg", ""},
        1, ids);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->listing_id, "ABC");
    EXPECT_EQ(listing->title, "Fractions");
    EXPECT_EQ(listing->description, "About it");
    EXPECT_EQ(listing->price_cents, 129950);
    EXPECT_EQ(listing->currency_code, "EUR");
    EXPECT_EQ(listing->tags, (std::vector<std::string>{"math", "fractions"}));
    EXPECT_EQ(listing->images, (std::vector<std::string>{"https://i.etsystatic.com/2.jpg"}));
    // The mapper input is taken by rvalue, so a copy is handed over and the original stays usable
    // for the comparisons below.
    const EtsyListing shop_listing = etsy_listing_from_csv(EtsyCsvListing(*listing));
    EXPECT_EQ(shop_listing.listing_id, "ABC");
    EXPECT_EQ(shop_listing.images, listing->images);
    EXPECT_EQ(shop_listing.state, "active");
    EXPECT_EQ(shop_listing.listing_type, "download");
    EXPECT_FALSE(shop_listing.url);
    EXPECT_TRUE(shop_listing.files.empty());

    // One or no decimal digit is filled up to cents, so "12.5" is 1250. A currency sign, a minus
    // sign or an empty cell leaves the price unset, while the listing itself is still added.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> prices = {
        {"12", 1200}, {"12.5", 1250}, {"$12", std::nullopt}, {"-5", std::nullopt}, {"", std::nullopt}};
    for (const auto& [price, cents] : prices) {
        EXPECT_EQ(etsy_listing_from_csv_row(columns, Row{"T", "", price}, 2, ids)->price_cents, cents) << price;
    }

    // A short row reads empty fields; an empty title gives no listing.
    const auto short_row = etsy_listing_from_csv_row(columns, Row{"Only a title"}, 3, ids);
    ASSERT_TRUE(short_row);
    EXPECT_EQ(short_row->description, "");
    EXPECT_TRUE(short_row->tags.empty() && short_row->images.empty());
    EXPECT_FALSE(short_row->price_cents);
    // A title of blanks counts as empty. The SKU of such a row must not be marked as given, or a
    // later row with that SKU would lose it.
    EXPECT_FALSE(etsy_listing_from_csv_row(columns, Row{"  ", "", "", "", "", "NEVER"}, 4, ids));
    EXPECT_FALSE(ids.contains("NEVER"));
}

TEST(EtsyCsvRows, ListingIdsStayUnique) {
    const EtsyCsvColumns columns = *find_etsy_csv_columns(Row{"TITLE", "SKU"});
    EtsyListingIds ids;
    // Each entry is a row and the id expected for it; its place in the list, counted from 1, is
    // its data row number. Order matters, because an id depends on those given before it. Row 9,
    // for example, repeats the SKU "row-5" and so falls back to "row-9".
    const std::vector<std::pair<Row, std::string>> rows = {
        {{"A", "ABC"}, "ABC"},      // 1
        {{"", "X"}, ""},            // 2: no listing, still counted
        {{"B", "row-3"}, "row-3"},  // 3: its own SKU
        {{"C", " ABC"}, "row-4"},   // 4: SKU given before
        {{"D", "row-5"}, "row-5"},  // 5
        {{"E", "row-6"}, "row-6"},  // 6
        {{"F", ""}, "row-7"},       // 7
        {{"G", "row-6-2"}, "row-6-2"},
        {{"H", "row-5"}, "row-9"},
        {{"K", "row-99999999999999"}, "row-99999999999999"},  // 10: far beyond the rows
        {{"L", "row-99999999999999"}, "row-11"},
        {{"M", "row-012"}, "row-012"},  // 12: not a row id as written
        {{"N", "row-012"}, "row-13"},
    };
    // Raised for the row without a listing too, so row 3 keeps number 3 although row 2 gave
    // nothing.
    std::uint64_t n = 0;
    for (const auto& [row, id] : rows) {
        const auto listing = etsy_listing_from_csv_row(columns, row, ++n, ids);
        EXPECT_EQ(listing ? listing->listing_id : "", id) << n;
    }
    // Row 3 and 6 again, without SKU: their row ids are taken by SKUs.
    EXPECT_EQ(etsy_listing_from_csv_row(columns, Row{"I"}, 3, ids)->listing_id, "row-3-2");
    // Both "row-6" and "row-6-2" were given out as SKUs above, so the suffix has to move on to 3.
    EXPECT_EQ(etsy_listing_from_csv_row(columns, Row{"J"}, 6, ids)->listing_id, "row-6-3");
}

TEST(ShopifyReviewRows, FindsColumns) {
    const auto a = find_shopify_review_columns(Row{" Rating ", "BODY", "\xEF\xBB\xBFProduct Handle"});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rating, 0u);
    EXPECT_EQ(a->body, 1u);
    EXPECT_EQ(a->product_handle, 2u);
    EXPECT_FALSE(a->product_id || a->title || a->status);

    // The header holds two candidates for some roles. "rating" at 3 must win over "Stars" at 0
    // although it stands further right, and the reviewer is taken from "author" at 5, not from
    // "name" at 4.
    const auto b = find_shopify_review_columns(Row{"Stars", "Review", "Product_ID", "rating", "name", "author"});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->rating, 3u);  // "rating" anywhere beats "stars"
    EXPECT_EQ(b->body, 1u);
    EXPECT_EQ(b->product_id, 2u);
    EXPECT_EQ(b->reviewer, 5u);

    // Each of these lacks one required role: the product, then the body, then the rating.
    EXPECT_FALSE(find_shopify_review_columns(Row{"rating", "body"}));
    EXPECT_FALSE(find_shopify_review_columns(Row{"rating", "handle"}));
    EXPECT_FALSE(find_shopify_review_columns(Row{"body", "product_id"}));
    EXPECT_FALSE(find_shopify_review_columns(Row{}));
}

// The first folder has capitals, so that matching by handle shows that case is ignored, while the
// source ids stay exact.
drafts::FolderDraft review_draft() {
    drafts::FolderDraft draft;
    drafts::ProductDraft first;
    first.folder = "Fraction-Cards";
    first.source_id = "gid-1";
    drafts::ProductDraft second;
    second.folder = "Other";
    second.source_id = "gid-2";
    draft.products = {first, second};
    return draft;
}

TEST(ShopifyReviewRows, MatchesProducts) {
    const ShopifyReviewProducts products = ShopifyReviewProducts::from(review_draft());
    const ShopifyReviewColumns columns =
        *find_shopify_review_columns(Row{"product_id", "handle", "rating", "body"});
    // In the first row id and handle point to different products, and the id decides. In the
    // second, "GID-1" differs in case from the stored id and finds nothing, so the handle is tried
    // next.
    const std::vector<std::pair<Row, std::string>> found = {
        {{"gid-2", "fraction-cards", "5", "x"}, "gid-2"},
        {{"GID-1", "FRACTION-CARDS", "5", "x"}, "gid-1"},
        {{"", " fraction-cards ", "5", "x"}, "gid-1"},
    };
    for (const auto& [row, id] : found) {
        const auto review = shopify_review_from_csv_row(columns, products, row);
        ASSERT_TRUE(review) << row[0];
        EXPECT_EQ(review->source_id, id);
    }
    EXPECT_EQ(shopify_review_from_csv_row(columns, products, Row{"GID-1", "nope", "5", "x"}).error(),
              ReviewRowSkip::Unmatched);
    // Rating and body are empty as well, yet the reason is Unmatched, which fixes that the product
    // is looked up before the rating is judged.
    EXPECT_EQ(shopify_review_from_csv_row(columns, products, Row{"gone", "", "", ""}).error(), ReviewRowSkip::Unmatched);
    EXPECT_EQ(shopify_review_from_csv_row(columns, ShopifyReviewProducts::from({}), Row{"", "", "5", "x"}).error(),
              ReviewRowSkip::Unmatched);
}

TEST(ShopifyReviewRows, RatingsTextsAndLimits) {
    const ShopifyReviewProducts products = ShopifyReviewProducts::from(review_draft());
    const ShopifyReviewColumns columns = *find_shopify_review_columns(
        Row{"product_id", "rating", "body", "title", "reviewer_name", "date", "reply", "reply_date", "status"});
    // Builds a full row of nine fields in the order of the header above. The product id is fixed
    // to one in the draft, so a failing row fails for its rating, text, length or status.
    const auto row = [](std::string rating, std::string body = "Good", std::string title = "",
                        std::string status = "") {
        return Row{"gid-1", std::move(rating), std::move(body), std::move(title), "", "", "", "", std::move(status)};
    };
    // Halves round up, so 4.5 gives 5 and 0.5 gives 1. The range is still respected: 5.5 and 0
    // give none. A plus sign and an exponent are read, but hexadecimal, a double sign, "nan" and
    // "inf" are not.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> ratings = {
        {"4.5", 5}, {"0.5", 1}, {"+3", 3}, {"2e0", 2}, {" 1 ", 1}, {"5.5", std::nullopt}, {"0", std::nullopt},
        {"five", std::nullopt}, {"", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
        {"0x3", std::nullopt}, {"++3", std::nullopt}, {"-1", std::nullopt},
    };
    for (const auto& [text, stars] : ratings) {
        const auto review = shopify_review_from_csv_row(columns, products, row(text));
        if (stars) {
            ASSERT_TRUE(review) << text;
            EXPECT_EQ(review->rating, *stars) << text;
        } else {
            EXPECT_EQ(review.error(), ReviewRowSkip::NoRating) << text;
        }
    }
    const std::string body_5000(5000, 'b');
    // The second row has neither rating nor text, yet is expected as Skipped: the status is
    // checked first, whatever its case or outer spaces. The third has markup but no words, which
    // counts as having no text.
    const std::vector<std::pair<Row, ReviewRowSkip>> skipped = {
        {row("5", "Good", "", "Spam"), ReviewRowSkip::Skipped},
        {row("", "", "", "REJECTED "), ReviewRowSkip::Skipped},
        {row("5", "<br><p></p>"), ReviewRowSkip::NoRating},
        {row("5", body_5000 + "b"), ReviewRowSkip::TooLong},
        {row("5", "Good", std::string(121, 't')), ReviewRowSkip::TooLong},
    };
    for (const auto& [r, why] : skipped) EXPECT_EQ(shopify_review_from_csv_row(columns, products, r).error(), why);
    // Both limits are inclusive: 5000 characters of body and 120 of title still pass, one more of
    // either does not.
    EXPECT_TRUE(shopify_review_from_csv_row(columns, products, row("5", body_5000, std::string(120, 't'))));
    EXPECT_TRUE(shopify_review_from_csv_row(columns, products, row("5", "Good", "", "published")));
}

TEST(ShopifyReviewRows, ReviewFields) {
    const ShopifyReviewProducts products = ShopifyReviewProducts::from(review_draft());
    const ShopifyReviewColumns columns = *find_shopify_review_columns(
        Row{"handle", "rating", "body", "title", "author", "created_at", "reply", "replied_at"});
    const auto full = shopify_review_from_csv_row(
        columns, products,
        Row{"other", "4", "<p>Loved it</p><p>Really &amp; truly</p>", "<b>Great</b>", "  Jane   Doe ",
            "2024-03-07 10:15 UTC", "<p>Thanks &lt;3</p>", "3/8/2024"});
    ASSERT_TRUE(full);
    // Paragraphs become lines, entities are decoded and the surname shrinks to an initial. In the
    // reply the decoded angle bracket is gone from the expected text. The reply date reads month
    // first, so 3/8 is 8 March.
    EXPECT_EQ(*full, (drafts::ReviewDraft{"gid-2", 4, "Loved it\nReally & truly", "Great", "Jane D.",
                                          "2024-03-07T10:15:00Z", std::nullopt, "Thanks 3", "2024-03-08",
                                          std::nullopt}));

    const auto plain = shopify_review_from_csv_row(
        columns, products, Row{"other", "4", "Fine", "", "jane@example.com", "someday", "<br>", "3/8/2024"});
    ASSERT_TRUE(plain);
    // A reviewer that looks like a mail address is replaced by "Teacher", and an unreadable date
    // is left unset. The reply has no words, so its date is dropped with it although it could be
    // read.
    EXPECT_EQ(*plain, (drafts::ReviewDraft{"gid-2", 4, "Fine", std::nullopt, "Teacher", std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt}));

    // A reply of 2001 characters costs the review just its reply and reply date, not its place in
    // the draft.
    const auto long_reply = shopify_review_from_csv_row(
        columns, products, Row{"other", "4", "Fine", "", "", "", std::string(2001, 'r'), "3/8/2024"});
    ASSERT_TRUE(long_reply);
    EXPECT_FALSE(long_reply->reply || long_reply->replied_on);
    EXPECT_EQ(long_reply->reviewer, "Teacher");
    const auto short_row = shopify_review_from_csv_row(columns, products, Row{"other", "4", "Fine"});
    ASSERT_TRUE(short_row);
    EXPECT_FALSE(short_row->title || short_row->reply || short_row->reviewed_on);
}

}  // namespace
}  // namespace vd::stores
