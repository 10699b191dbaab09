/*
 * Runs the CSV readers for Etsy listings and Shopify reviews on real files in a temporary folder
 * and checks the parsed values, the exact error texts and the draft saved on disk. Fixture lays
 * out the folders and the data-folder lookup, PictureHost answers the picture downloads, and
 * answer_json turns a command's JSON text into values to compare. The Etsy tests go from parsing
 * alone to the whole command with pictures; the review tests start from a made-up draft and take a
 * new gate ticket for each read.
 */
#include "app/csv_commands.hpp"

#include "tests/support/recording_events.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/tls_peer.hpp"
#include "vd-core/drafts/draft_file.hpp"
#include "vd-core/util/json.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <fstream>

namespace vd::app {
namespace {

namespace fs = std::filesystem;

using Events = test::RecordingEvents;

// Reads bytes without line-end translation. A file that can't be opened gives an empty string, not
// a failure, and the cover check further down relies on that.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Fixture {
    test::TempFolder temp{"vd-csv"};
    fs::path data = temp.path() / "data";
    fs::path files = temp.path() / "files";
    // The lookup captures this and reads data when called, so a copied Fixture would still use the
    // original's folder. temp must stay the first member, because data and files are built from
    // its path.
    DataFolderLookup lookup = [this]() -> Result<fs::path, std::string> { return data; };

    // Creates the files folder alone. The data folder stays absent until a command saves
    // something, which lets FailuresSaveNothing show that no save took place.
    Fixture() { fs::create_directories(files); }

    std::string write(std::string_view name, std::string_view bytes) const {
        temp.write(name, bytes);
        return (temp.path() / name).string();
    }
    fs::path etsy_set() const { return data / "etsy-sets" / "listings-file"; }
};

// All four texts hold the same two listings, so one set of checks serves them. The first adds a
// byte order mark, a header with spaces round it and a quoted price: "1,299.50" loses its comma
// and becomes 129950 cents.
TEST(EtsyListingsFile, ReadsRecordsWhateverTheLineEnds) {
    Fixture f;
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"bom-lf", "\xEF\xBB\xBF Title ,sku,Price\nA,S1,\"1,299.50\"\nB,,12\n"},
        {"cr", "title,SKU,PRICE\rA,S1,1299.50\rB,,12"},
        {"crlf-blank", "TITLE,SKU,PRICE\r\n\r\nA,S1,1299.50\r\n\r\n\r\nB,,12\r\n"},
        {"lfcr", "TITLE,SKU,PRICE\n\rA,S1,1299.50\n\rB,,12\n\r"},
    };
    for (const auto& c : cases) {
        const auto listings = read_etsy_listings_csv(f.write(c.name, c.text));
        ASSERT_TRUE(listings) << c.name << ": " << listings.error();
        ASSERT_EQ(listings->size(), 2u) << c.name;
        EXPECT_EQ((*listings)[0].listing_id, "S1") << c.name;
        EXPECT_EQ((*listings)[0].price_cents, 129950) << c.name;
        // B has no SKU, so its id comes from its place among the data records, counted from 1
        // without the header. Blank lines don't count: B is still row-2 in crlf-blank.
        EXPECT_EQ((*listings)[1].listing_id, "row-2") << c.name;
        EXPECT_EQ((*listings)[1].price_cents, 1200) << c.name;
    }
}

// Error messages count the header as row 1, unlike the row-N listing ids: in row3.csv the bad byte
// is in the third listing, so the text says Row 4. A fault in the header gets no row number, and
// one bad record fails the whole file even when good ones come before it.
TEST(EtsyListingsFile, FailuresTable) {
    Fixture f;
    fs::create_directories(f.temp.path() / "a-folder");
    const std::string no_title =
        "That file has no TITLE column. Download \"Currently for Sale Listings\" from Etsy's Shop Manager "
        "(Settings, then Options, then Download Data).";
    // An empty file counts as lacking TITLE, while blank titles leave the column but no listings.
    // When editing these texts, keep the character after a hex escape from being a hex digit, or
    // the compiler takes it into the escape.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {f.write("row3.csv", "TITLE\nA\nB\nC\xff\nD\n"),
         "Row 4 of that Etsy listings file could not be read (invalid UTF-8 in field 1)."},
        {f.write("field2.csv", "TITLE,SKU\nA,\xc3\n"),
         "Row 2 of that Etsy listings file could not be read (invalid UTF-8 in field 2)."},
        {f.write("open.csv", "TITLE\nA\n\"B\n"),
         "Row 3 of that Etsy listings file could not be read (a quoted field runs to the end of the file)."},
        {f.write("header.csv", "TIT\xffLE\nA\n"),
         "That Etsy listings file could not be read (invalid UTF-8 in field 1)."},
        {f.write("header-open.csv", "\"TITLE\n"),
         "That Etsy listings file could not be read (a quoted field runs to the end of the file)."},
        {f.write("only-header.csv", "TITLE,SKU\r\n"), "That Etsy listings file has no listings in it."},
        {f.write("untitled.csv", "TITLE,SKU\n ,a\n\"\",b\n"), "That Etsy listings file has no listings in it."},
        {f.write("no-title.csv", "NAME,SKU\nA,B\n"), no_title},
        {f.write("empty.csv", ""), no_title},
        {(f.temp.path() / "missing.csv").string(),
         "That Etsy listings file could not be opened (No such file or directory (os error 2))."},
        {(f.temp.path() / "a-folder").string(), "That Etsy listings file could not be read (Is a directory)."},
    };
    for (const auto& c : cases) {
        const auto listings = read_etsy_listings_csv(c.path);
        ASSERT_FALSE(listings) << c.path;
        EXPECT_EQ(listings.error(), c.error) << c.path;
    }
}

// The byte order mark has to go before quotes are read, or the first header would not open as a
// quoted field. The tags text splits at its commas into five pieces, and dropping the blank ones
// leaves math and fractions.
TEST(EtsyListingsFile, AQuotedTitleAfterAByteOrderMarkAndAHugeRowAreRead) {
    Fixture f;
    std::string text = "\xEF\xBB\xBF\"TITLE\",\"TAGS\"\n\"Fraction, \"\"Cards\"\"\",\",math, ,fractions,\"\n";
    text += "Wide," + std::string(3'000'000, ',') + "\n";
    const auto listings = read_etsy_listings_csv(f.write("quoted.csv", text));
    ASSERT_TRUE(listings) << listings.error();
    ASSERT_EQ(listings->size(), 2u);
    EXPECT_EQ((*listings)[0].title, "Fraction, \"Cards\"");
    EXPECT_EQ((*listings)[0].tags, (std::vector<std::string>{"math", "fractions"}));
    EXPECT_EQ((*listings)[1].title, "Wide");
    EXPECT_TRUE((*listings)[1].tags.empty());
}

TEST(EtsyListingsFile, AColumnFarRightOfManyEmptyHeadersIsFound) {
    Fixture f;
    // The 200,000 commas put TITLE in field 200,001 of the header and Far in the same field of the
    // record, so the empty headers between still have to be counted.
    const std::string gap(200'000, ',');
    const auto listings = read_etsy_listings_csv(f.write("far.csv", "a" + gap + "TITLE\n1" + gap + "Far\n"));
    ASSERT_TRUE(listings) << listings.error();
    ASSERT_EQ(listings->size(), 1u);
    EXPECT_EQ((*listings)[0].title, "Far");
}

// Row A ends after IMAGE3 and row B after IMAGE1, and the columns they don't reach are left out.
// Pictures follow the number in the header, not the column order, so B's 3, 1 comes out as 1, 3.
TEST(EtsyListingsFile, AShortRowKeepsThePicturesItReachesInPictureOrder) {
    Fixture f;
    const auto listings = read_etsy_listings_csv(
        f.write("short.csv", "TITLE,IMAGE3,IMAGE1,IMAGE2\nA,https://x/3\nB,https://x/3,https://x/1\n"
                             "C,https://x/3,https://x/1,https://x/2\n"));
    ASSERT_TRUE(listings) << listings.error();
    ASSERT_EQ(listings->size(), 3u);
    EXPECT_EQ((*listings)[0].images, (std::vector<std::string>{"https://x/3"}));
    EXPECT_EQ((*listings)[1].images, (std::vector<std::string>{"https://x/1", "https://x/3"}));
    EXPECT_EQ((*listings)[2].images, (std::vector<std::string>{"https://x/1", "https://x/2", "https://x/3"}));
}

// Etsy's picture host on a local TLS peer: paths starting "/bad" answer 404.
struct PictureHost {
    test::TlsPeer peer{{"i.etsystatic.com"}, [](const httplib::Request& req, httplib::Response& res) {
                           if (req.path.starts_with("/bad")) {
                               res.status = 404;
                               return;
                           }
                           res.set_content("JPEG" + req.path, "image/jpeg");
                       }};
    stores::StoreReadEnv env() const {
        stores::StoreReadEnv env;
        env.ca_file = peer.ca_file();
        env.connect_to = peer.connect_to();
        return env;
    }
};

// Uses EXPECT because ASSERT works only in functions that return void. A failed answer, or text
// that is not JSON, gives a null value.
Json answer_json(const Result<std::string, std::string>& answer) {
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    if (!answer) return Json();
    return util::parse_json(*answer).value_or(Json());
}

TEST(EtsyReadCsv, PicturesEventsNotesAndTheSavedDraft) {
    Fixture f;
    PictureHost host;
    // The third record has no title and is skipped with its picture, and the plain http picture of
    // Maps is not fetched. That leaves seven downloads: a1, a2, b1, bad1, bad2, c1 and c2.
    const std::string csv = f.write(
        "listings.csv",
        "TITLE,SKU,IMAGE2,IMAGE1,CURRENCY_CODE\r\n"
        "Fraction Cards,ABC,https://i.etsystatic.com/a2.jpg,https://i.etsystatic.com/a1.jpg,\r\n"
        "Word Wall,ABC,https://i.etsystatic.com/bad1.jpg,https://i.etsystatic.com/b1.jpg,EUR\r\n"
        ",,https://i.etsystatic.com/never.jpg,,\r\n"
        "Maps,,http://i.etsystatic.com/plain.jpg,https://i.etsystatic.com/bad2.jpg,CAD\r\n"
        "Clocks,,https://i.etsystatic.com/c2.jpg,https://i.etsystatic.com/c1.jpg,\r\n");
    Events events;
    const Json result = answer_json(etsy_read_csv(f.lookup, events, host.env(), csv, f.files.string(), "  "));

    std::vector<std::string> payloads;
    for (const auto& [name, payload] : events.seen()) {
        EXPECT_EQ(name, "etsy-progress");
        payloads.push_back(payload);
    }
    ASSERT_EQ(payloads.size(), 7u);
    // A failed download advances the count too, so done runs from 1 to 7 although bad1 and bad2
    // answer 404.
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(payloads[i], fmt::format(R"({{"step":"pictures","done":{},"total":7}})", i + 1));
    }
    EXPECT_EQ(result["currency"], "EUR");
    EXPECT_EQ(result["notes"],
              Json::array({"Etsy's listings file doesn't include reviews or your file names, so we matched each "
                           "listing by its title. Check each file below.",
                           "2 pictures couldn't be downloaded from Etsy. Choose another picture where a cover is "
                           "missing."}));
    const Json& draft = result["draft"];
    EXPECT_EQ(draft["store_name"], "My Etsy shop");
    EXPECT_EQ(draft["source"], "etsy");
    EXPECT_EQ(draft["origin"], "listings-file");
    ASSERT_EQ(draft["products"].size(), 4u);
    // The SKU ABC occurs twice: the first listing keeps it and the second falls back to its row
    // number. Clocks is the fifth record, so it is row-5 even though the untitled record was
    // dropped and it is only the fourth product.
    EXPECT_EQ(draft["products"][0]["source_id"], "ABC");
    EXPECT_EQ(draft["products"][1]["source_id"], "row-2");
    EXPECT_EQ(draft["products"][3]["source_id"], "row-5");
    // IMAGE1 before IMAGE2.
    const std::string cover = draft["products"][0]["cover"].get<std::string>();
    // Tries the cover as relative to the files folder, then as a path of its own when that read
    // comes back empty.
    EXPECT_EQ(file_text(f.files / cover).empty() ? file_text(cover) : file_text(f.files / cover), "JPEG/a1.jpg");
    EXPECT_TRUE(fs::exists(f.etsy_set() / "pictures"));

    const auto saved = drafts::load_folder_draft(f.etsy_set());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->products.size(), 4u);
}

// The reads build on one another: each saves the draft whose store name the next one finds, so
// their order can't be changed.
TEST(EtsyReadCsv, StoreNamesAndCurrencyAcrossTwoFiles) {
    Fixture f;
    PictureHost host;
    Events events;
    const std::string first = f.write("one.csv", "TITLE,SKU\nA,S1\n");
    const std::string second = f.write("two.csv", "title,sku,currency_code\nB,S2,usd\n");

    Json result = answer_json(etsy_read_csv(f.lookup, events, host.env(), first, f.files.string(), std::nullopt));
    EXPECT_TRUE(result["currency"].is_null());
    EXPECT_EQ(result["draft"]["store_name"], "My Etsy shop");
    EXPECT_TRUE(events.seen().empty());

    // The saved name holds, also for another file: both share one draft file.
    auto saved = *drafts::load_folder_draft(f.etsy_set());
    saved.store_name = "Ms K";
    ASSERT_TRUE(drafts::save_folder_draft(f.etsy_set(), saved));
    result = answer_json(etsy_read_csv(f.lookup, events, host.env(), second, f.files.string(), " Shop "));
    EXPECT_EQ(result["draft"]["store_name"], "Ms K");
    EXPECT_EQ(result["currency"], "usd");

    // A saved empty name gives way to the shop's name.
    saved.store_name = "";
    ASSERT_TRUE(drafts::save_folder_draft(f.etsy_set(), saved));
    result = answer_json(etsy_read_csv(f.lookup, events, host.env(), second, f.files.string(), " Shop "));
    EXPECT_EQ(result["draft"]["store_name"], " Shop ");
}

TEST(EtsyReadCsv, FailuresSaveNothing) {
    Fixture f;
    PictureHost host;
    Events events;
    const std::string good = f.write("good.csv", "TITLE\nA\n");
    const std::string bad = f.write("bad.csv", "TITLE\nA\nB\nC\xff\n");
    const std::string a_file = f.write("plain.txt", "x");
    DataFolderLookup none = []() -> Result<fs::path, std::string> { return fail(std::string("no home folder")); };

    const struct {
        std::string csv;
        std::string files;
        const DataFolderLookup* lookup;
        std::string error;
    } cases[] = {
        {good, a_file, &f.lookup, "That folder could not be opened."},
        {good, (f.temp.path() / "nope").string(), &f.lookup, "That folder could not be opened."},
        {bad, f.files.string(), &f.lookup,
         "Row 4 of that Etsy listings file could not be read (invalid UTF-8 in field 1)."},
        {good, f.files.string(), &none, "This computer has no folder for app data: no home folder"},
    };
    for (const auto& c : cases) {
        const auto answer = etsy_read_csv(*c.lookup, events, host.env(), c.csv, c.files, std::nullopt);
        ASSERT_FALSE(answer) << c.error;
        EXPECT_EQ(answer.error(), c.error);
    }
    // Checked once after all the cases, since a save in any of them would have created the folder.
    EXPECT_FALSE(fs::exists(f.data));
}

// ---- reviews ----

drafts::FolderDraft shop_draft(const fs::path& root, std::size_t held_reviews) {
    // Each product's folder name is also its title and, behind gid-, its source id. One is in
    // mixed case, so a lowercase handle matches only if case is ignored. The held reviews all
    // belong to word-wall.
    drafts::FolderDraft draft;
    draft.root = root;
    draft.source = "shopify";
    draft.origin = "ms-k.myshopify.com";
    for (const char* folder : {"Fraction-Cards", "word-wall"}) {
        drafts::ProductDraft product;
        product.folder = folder;
        product.source_id = std::string("gid-") + folder;
        product.title = folder;
        draft.products.push_back(product);
    }
    for (std::size_t i = 0; i < held_reviews; ++i) {
        drafts::ReviewDraft review;
        review.source_id = "gid-word-wall";
        review.rating = 4;
        review.body = "old " + std::to_string(i);
        draft.reviews.push_back(review);
    }
    return draft;
}

// Of the eleven records, five are added, one names an unknown product, one is too long, three lack
// a usable rating or text, and the Spam one is left out with no count or note. The twelve held
// reviews are replaced, not added to.
TEST(ShopifyReviews, ReplacesTheHeldReviewsAndSaves) {
    Fixture f;
    DraftSaveGate gate;
    const std::string csv = f.write("reviews.csv",
                                    " Rating ,Body,Product Handle,Status\n"
                                    "5,Great,fraction-cards,\n"
                                    "4.5,Good,word-wall,published\n"
                                    "4,Fine,WORD-WALL,\n"
                                    "3,Ok,fraction-cards,\n"
                                    "1,Meh,word-wall,\n"
                                    "5,Spam,word-wall,Spam\n"
                                    "5,Lost,missing,\n"
                                    "0,,word-wall,\n"
                                    "five,x,word-wall,\n"
                                    "5,,fraction-cards,\n"
                                    "5," + std::string(5001, 'x') + ",word-wall,\n");
    const auto result = read_shopify_reviews(f.lookup, gate, gate.next_ticket(), shop_draft(f.files, 12), csv);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->added, 5u);
    EXPECT_EQ(result->unmatched, 1u);
    EXPECT_EQ(result->notes, (std::vector<std::string>{
                                 "1 review is longer than Veldramart allows, so it is left out.",
                                 "3 reviews have no star rating or no text, so they are left out."}));
    ASSERT_EQ(result->draft.reviews.size(), 5u);
    // A review carries the product's source id, not the handle from the file. The 4.5 in the
    // second record becomes a whole 5.
    EXPECT_EQ(result->draft.reviews[0].source_id, "gid-Fraction-Cards");
    EXPECT_EQ(result->draft.reviews[1].rating, 5);

    const fs::path set_folder = *app_data_folder(f.lookup, result->draft);
    const auto saved = drafts::load_folder_draft(set_folder);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->reviews, result->draft.reviews);

    const Json written = util::parse_json(*write_shopify_reviews_result(*result)).value_or(Json());
    EXPECT_EQ(written["added"], 5);
    EXPECT_EQ(written["unmatched"], 1);
    EXPECT_EQ(written["draft"]["reviews"].size(), 5u);
    EXPECT_EQ(written["notes"].size(), 2u);
}

// Without products, neither the filled id nor the empty one can match, so both records are
// unmatched. The import still succeeds and saves, so the two held reviews are gone afterwards.
TEST(ShopifyReviews, ADraftWithoutProductsMatchesNothing) {
    Fixture f;
    DraftSaveGate gate;
    auto draft = shop_draft(f.files, 2);
    draft.products.clear();
    const std::string csv = f.write("r.csv", "product_id,rating,body\ngid-word-wall,5,Great\n,4,Good\n");
    const auto result = read_shopify_reviews(f.lookup, gate, gate.next_ticket(), draft, csv);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->added, 0u);
    EXPECT_EQ(result->unmatched, 2u);
    EXPECT_TRUE(drafts::load_folder_draft(*app_data_folder(f.lookup, draft))->reviews.empty());
}

// A draft is saved first so that a failed read has something it could damage. bad-row.csv has a
// good review before the broken one, and that must not be saved either.
TEST(ShopifyReviews, FailuresLeaveTheDraftFileAlone) {
    Fixture f;
    DraftSaveGate gate;
    const auto draft = shop_draft(f.files, 3);
    const fs::path set_folder = *app_data_folder(f.lookup, draft);
    ASSERT_TRUE(drafts::save_folder_draft(set_folder, draft));
    const std::string before = file_text(set_folder / drafts::DRAFT_FILE_NAME);
    fs::create_directories(f.temp.path() / "a-folder");
    const std::string not_export =
        "That file doesn't look like a reviews export. It needs rating, body, and product_id or product_handle "
        "columns.";
    // A header fault or a folder path gives the bare reason, while a fault in a later record or a
    // missing file comes in a full sentence.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {f.write("bad-header.csv", "rating,bo\xffy,handle\n"), "invalid UTF-8 in field 2"},
        {f.write("no-product.csv", "rating,body\n5,x\n"), not_export},
        {f.write("empty.csv", ""), not_export},
        {f.write("bad-row.csv", "rating,body,handle\n5,ok,word-wall\n5,b\xc3,word-wall\n"),
         "That reviews file could not be read (invalid UTF-8 in field 2)."},
        {f.write("open.csv", "rating,body,handle\n5,\"ok,word-wall\n"),
         "That reviews file could not be read (a quoted field runs to the end of the file)."},
        {(f.temp.path() / "missing.csv").string(),
         "That reviews file could not be opened (No such file or directory (os error 2))."},
        {(f.temp.path() / "a-folder").string(), "Is a directory"},
    };
    for (const auto& c : cases) {
        const auto result = read_shopify_reviews(f.lookup, gate, gate.next_ticket(), draft, c.path);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error(), c.error) << c.path;
    }
    EXPECT_EQ(file_text(set_folder / drafts::DRAFT_FILE_NAME), before);
}

// The header has 20,003 fields and 40,000 records have just one. Filling each up to the header's
// width would mean about 800 million fields, so a record's cost has to follow its own length.
TEST(ShopifyReviews, AWideHeaderWithManyShortRowsIsRead) {
    Fixture f;
    DraftSaveGate gate;
    std::string text;
    for (int i = 0; i < 20'000; ++i) text += fmt::format("name{},", i);
    text += "rating,body,handle\n";
    for (int i = 0; i < 40'000; ++i) text += "x\n";
    text += std::string(20'000, ',') + "5,Wide row,word-wall\n";
    const auto result = read_shopify_reviews(f.lookup, gate, gate.next_ticket(), shop_draft(f.files, 0),
                                             f.write("wide.csv", text));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->added, 1u);
    // The short rows lack rating, text and handle alike, yet count as unmatched: the product match
    // is decided before the rating and text are judged.
    EXPECT_EQ(result->unmatched, 40'000u);
}

}  // namespace
}  // namespace vd::app
