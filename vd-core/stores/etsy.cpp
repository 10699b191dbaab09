/*
 * Reads a shop from Etsy's API and turns its listings and reviews into a folder draft. The first
 * half fetches: one function does a single paced and retried GET, another walks pages of results
 * with it, and the shop reader calls both for the account, the shop, its listings, their files and
 * its reviews. Small readers pick fields out of the JSON and drop items without the parts they
 * need. The second half works on what was read: it matches listings to files under a root folder,
 * fills the products, then keeps or counts the reviews. Reviews refer to products by listing id,
 * so the ids must stay the same text throughout.
 */
#include "vd-core/stores/etsy.hpp"

#include "vd-core/drafts/names.hpp"
#include "vd-core/drafts/scores.hpp"
#include "vd-core/stores/json_values.hpp"
#include "vd-core/stores/matching.hpp"
#include "vd-core/stores/review_texts.hpp"
#include "vd-core/stores/sign_in.hpp"
#include "vd-core/util/text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_set>
#include <set>

namespace vd::stores {

namespace {

// Tries count from 0 and the last one may not repeat, so one GET sends at most seven requests.
constexpr int LAST_TRY = 6;
// Stands in for a missing or unreadable rank, which puts such an item behind those ranked below
// 99.
constexpr std::int64_t NO_RANK = 99;
constexpr std::size_t MOST_IMAGES = 10;
constexpr std::uint64_t LONGEST_WAIT = 60;
constexpr std::string_view PAGE_LIMIT = "100";

// The pointer leads into the given JSON value, so it is valid only while that value lives
// unchanged. Null covers both a missing member and one that is not a string.
const std::string* text_member(const Json& object, const char* key) {
    const Json* value = json_member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> int_member(const Json& object, const char* key) {
    const Json* value = json_member(object, key);
    return value == nullptr ? std::nullopt : json_int64(*value);
}

std::int64_t rank_of(const Json& item) { return int_member(item, "rank").value_or(NO_RANK); }

// Both the key and the token travel as request headers, so a transport error text is passed
// through the redaction once for each before it may be shown.
std::string without_secrets(std::string text, std::string_view key, std::string_view token) {
    return upload::redact_api_key(upload::redact_api_key(text, key), token);
}

// (amount × 100 + divisor ÷ 2) ÷ divisor, none when it does not fit.
std::optional<std::int64_t> price_cents(const Json& price) {
    // Adding half the divisor rounds to the nearest cent. An amount of 12995 with divisor 1000
    // gives 1299500 + 500 = 1300000, and divided by 1000 that is 1300 cents.
    const auto amount = int_member(price, "amount");
    const auto divisor = int_member(price, "divisor");
    // A divisor of zero or below has no meaning as a price scale, and zero would make the division
    // undefined.
    if (!amount || !divisor || *divisor <= 0) {
        return std::nullopt;
    }
    std::int64_t scaled = 0;
    std::int64_t rounded = 0;
    // Signed overflow is undefined behaviour, so both steps are checked and a price too large to
    // scale reads as unknown.
    if (__builtin_mul_overflow(*amount, std::int64_t{100}, &scaled) ||
        __builtin_add_overflow(scaled, *divisor / 2, &rounded)) {
        return std::nullopt;
    }
    return rounded / *divisor;
}

std::chrono::seconds retry_wait(const upload::HttpAnswer& answer, int attempt) {
    // Without a usable header the wait grows by two seconds a try: 2 after the first, 4 after the
    // second, up to 12 after the sixth.
    std::uint64_t seconds = 2 * static_cast<std::uint64_t>(attempt + 1);
    if (const auto header = answer.header("retry-after")) {
        if (const auto asked = retry_after_seconds(*header)) {
            seconds = *asked;
        }
    }
    // The cap also holds for a wait the server asks for, so a header of 3600 still waits 60
    // seconds.
    return std::chrono::seconds(std::min(seconds, LONGEST_WAIT));
}

}  // namespace

// Reads a count of seconds with blanks around it and one optional plus sign, so " +30 " gives 30.
// The date form of this header contains letters and gives none, which leaves the caller with its
// own wait.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
    for (const char c : value) {
        // The whole value is checked before trimming, so a control character or a non-ASCII byte
        // at the edge refuses it instead of being trimmed away.
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) {
            return std::nullopt;
        }
    }
    std::string_view number = util::trim(value);
    if (number.starts_with('+')) {
        number.remove_prefix(1);
    }
    if (number.empty()) {
        return std::nullopt;
    }
    std::uint64_t seconds = 0;
    for (const char c : number) {
        // Checks for overflow at each digit, so a number beyond 64 bits gives none instead of a
        // small wrapped one.
        if (c < '0' || c > '9' || __builtin_mul_overflow(seconds, std::uint64_t{10}, &seconds) ||
            __builtin_add_overflow(seconds, static_cast<std::uint64_t>(c - '0'), &seconds)) {
            return std::nullopt;
        }
    }
    return seconds;
}

// Accepts an id as a number or as a string of digits and returns it as text. The digits-only rule
// matters because shop and listing ids are put into request paths as they are. A string keeps its
// leading zeros, so "007" stays different from the number 7.
std::optional<std::string> json_id_text(const Json& value) {
    if (const auto number = json_uint64(value)) {
        return std::to_string(*number);
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
            return text;
        }
    }
    return std::nullopt;
}

// The sort is stable, so images of equal rank, including those without one, stay in the order Etsy
// sent them.
void sort_listing_images(std::vector<std::pair<std::int64_t, std::string>>& images) {
    std::stable_sort(images.begin(), images.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

void sort_listing_files(std::vector<std::pair<std::int64_t, EtsyFile>>& files) {
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::optional<std::pair<std::int64_t, std::string>> read_listing_image(const Json& item) {
    const std::string* url = text_member(item, "url_fullxfull");
    if (url == nullptr) {
        return std::nullopt;
    }
    return std::make_pair(rank_of(item), *url);
}

std::optional<std::pair<std::int64_t, EtsyFile>> read_listing_file(const Json& item) {
    const std::string* name = text_member(item, "filename");
    if (name == nullptr) {
        return std::nullopt;
    }
    const Json* size = json_member(item, "size_bytes");
    // The name is required but the size is not: a missing or unreadable size becomes 0 and the
    // file is kept.
    EtsyFile file{*name, size == nullptr ? 0 : json_uint64(*size).value_or(0)};
    return std::make_pair(rank_of(item), std::move(file));
}

// An answer without a "results" array gives an empty list and no error, just like a listing that
// has no files.
std::vector<EtsyFile> read_listing_files(const Json& answer) {
    std::vector<std::pair<std::int64_t, EtsyFile>> ranked;
    if (const Json* results = json_member(answer, "results"); results != nullptr && results->is_array()) {
        for (const Json& item : *results) {
            if (auto file = read_listing_file(item)) {
                ranked.push_back(std::move(*file));
            }
        }
    }
    sort_listing_files(ranked);
    std::vector<EtsyFile> files;
    files.reserve(ranked.size());
    for (auto& [rank, file] : ranked) {
        files.push_back(std::move(file));
    }
    return files;
}

// Appends one listing, or nothing when the item has no usable id, since files, reviews and
// products are all tied to it. Other fields may be missing and then stay empty or unset.
void read_etsy_listing(const Json& item, std::vector<EtsyListing>& listings) {
    std::vector<std::pair<std::int64_t, std::string>> images;
    if (const Json* list = json_member(item, "images"); list != nullptr && list->is_array()) {
        for (const Json& image : *list) {
            if (auto entry = read_listing_image(image)) {
                images.push_back(std::move(*entry));
            }
        }
    }
    sort_listing_images(images);
    const Json* id_value = json_member(item, "listing_id");
    auto id = id_value == nullptr ? std::nullopt : json_id_text(*id_value);
    if (!id) {
        return;
    }
    EtsyListing listing;
    const std::string* type = text_member(item, "listing_type");
    // An empty "listing_type" counts as missing, and the older-style member "type" is read in its
    // place.
    listing.listing_type = type != nullptr && !type->empty() ? *type : json_text_or_empty(item, "type");
    listing.listing_id = std::move(*id);
    // The title is reduced to plain text here, while the description stays as received;
    // etsy_description_html escapes it later.
    listing.title = html_to_text(json_text_or_empty(item, "title"));
    listing.description = json_text_or_empty(item, "description");
    listing.state = json_text_or_empty(item, "state");
    if (const std::string* url = text_member(item, "url")) {
        listing.url = *url;
    }
    if (const Json* tags = json_member(item, "tags"); tags != nullptr && tags->is_array()) {
        for (const Json& tag : *tags) {
            if (tag.is_string()) {
                listing.tags.push_back(tag.get<std::string>());
            }
        }
    }
    if (const Json* price = json_member(item, "price")) {
        listing.price_cents = price_cents(*price);
        listing.currency_code = json_text_or_empty(*price, "currency_code");
    }
    // The images are already sorted, so the cut at ten drops the ones ranked last.
    for (std::size_t i = 0; i < images.size() && i < MOST_IMAGES; ++i) {
        listing.images.push_back(std::move(images[i].second));
    }
    listings.push_back(std::move(listing));
}

// Needs an id and a whole-number rating and skips the item otherwise. The range 1 to 5 is not
// checked here but in etsy_listings_to_drafts, which counts what it leaves out.
void read_etsy_review(const Json& item, std::vector<EtsyReview>& reviews) {
    const Json* id_value = json_member(item, "listing_id");
    auto id = id_value == nullptr ? std::nullopt : json_id_text(*id_value);
    const auto rating = int_member(item, "rating");
    if (!id || !rating) {
        return;
    }
    EtsyReview review;
    review.listing_id = std::move(*id);
    review.rating = *rating;
    if (const Json* transaction = json_member(item, "transaction_id")) {
        review.transaction_id = json_id_text(*transaction);
    }
    review.review = json_text_or_empty(item, "review");
    review.created = int_member(item, "create_timestamp");
    // The creation time may come under either of two names; the second is tried when the first
    // gives no number.
    if (!review.created) {
        review.created = int_member(item, "created_timestamp");
    }
    reviews.push_back(std::move(review));
}

// Sends one GET and returns the parsed JSON, or an error fit to show. Only 429 and 503 are tried
// again; a transport failure and the other statuses end the call at once.
Result<Json, StoreReadError> etsy_api_get(const upload::ApiClient& client, std::string_view token,
                                          std::string_view path, const StoreReadEnv& env) {
    const std::string url = client.base_url + "/etsy/api" + std::string(path);
    const upload::HttpHeaders headers = {{std::string(upload::API_KEY_HEADER), client.api_key},
                                         {"Accept", "application/json"},
                                         {std::string(ETSY_TOKEN_HEADER), std::string(token)}};
    for (int attempt = 0;; ++attempt) {
        // The pause comes before each request, the first included, which spaces out the many calls
        // of a shop read. On a retry it adds to the wait already slept.
        env.sleeper->sleep_for(std::chrono::milliseconds(250));
        auto answer = client.json_agent.get(url, headers, env.etsy_body_limit);
        if (!answer) {
            const std::string description = without_secrets(answer.error().message, client.api_key, token);
            return fail(StoreReadError::failed(etsy_service_error_text(upload::ApiError::network(description))));
        }
        // A body that failed to arrive whole or is not valid UTF-8 is treated as empty, so the
        // steps below handle proper text only. The status still counts, so a 429 with a broken
        // body is retried as usual.
        const std::string body =
            answer->body_failed || !util::is_valid_utf8(answer->body) ? std::string() : std::move(answer->body);
        const std::uint16_t status = answer->status;
        if (status == 401) {
            // A 401 has two causes that need different answers from the user: a refused API key,
            // named in the body, or a sign-in that no longer holds.
            if (body.find("invalid_api_key") != std::string::npos) {
                return fail(StoreReadError::failed(etsy_service_error_text(upload::ApiError::key_refused(401))));
            }
            return fail(StoreReadError::sign_in_rejected());
        }
        if (status == 403) {
            return fail(StoreReadError::failed(etsy_service_error_text(upload::ApiError::key_refused(403))));
        }
        if (status == 200) {
            auto parsed = util::parse_json(body);
            if (!parsed) {
                return fail(StoreReadError::failed("Etsy sent an answer this app cannot read."));
            }
            return std::move(*parsed);
        }
        // On the last try the condition fails. A 503 then ends in the message just below, a 429 in
        // the general one with its status code.
        if ((status == 429 || status == 503) && attempt < LAST_TRY) {
            const auto wait = retry_wait(*answer, attempt);
            if (wait.count() > 0) {
                env.sleeper->sleep_for(wait);
            }
            continue;
        }
        if (status == 503) {
            return fail(StoreReadError::failed(etsy_connect_error_text("etsy_connect_not_configured")));
        }
        // The token is removed before the message is taken out of the body and again afterwards,
        // so that a form of it that appears only in the extracted text is covered as well.
        const std::string message = upload::redact_api_key(
            upload::error_text_from_body(upload::redact_api_key(body, token), client.api_key), token);
        const std::string code = std::to_string(status);
        return fail(StoreReadError::failed(message.empty() ? "Etsy answered HTTP " + code + "."
                                                           : "Etsy answered HTTP " + code + ": " + message));
    }
}

// Calls take_item for each result, page after page. The item belongs to the page's answer, which
// is gone after the page, so the callback must copy what it keeps. If a later page fails, items of
// earlier pages have already been handed over.
Result<void, StoreReadError> etsy_api_get_pages(const upload::ApiClient& client, std::string_view token,
                                                std::string_view path, std::string_view query,
                                                const std::function<void(const Json&)>& take_item,
                                                const StoreReadEnv& env) {
    std::uint64_t offset = 0;
    while (true) {
        const std::string target = std::string(path) + "?" + std::string(query) + (query.empty() ? "" : "&") +
                                   "limit=" + std::string(PAGE_LIMIT) + "&offset=" + std::to_string(offset);
        const Json answer = VD_TRY(etsy_api_get(client, token, target, env));
        const Json* results = json_member(answer, "results");
        // No array or an empty one ends the walk as a success. This also stops the loop when the
        // stated count is higher than what the pages deliver.
        if (results == nullptr || !results->is_array() || results->empty()) {
            return {};
        }
        for (const Json& item : *results) {
            take_item(item);
        }
        // Moves on by the items received, not by the limit asked for, so short pages leave no
        // gaps. With a count of 250 and pages of 100, 100 and 50, the offset reaches 250 and the
        // loop ends after three requests.
        offset += results->size();
        const Json* count_value = json_member(answer, "count");
        const auto count = count_value == nullptr ? std::nullopt : json_uint64(*count_value);
        if (!count || offset >= *count) {
            return {};
        }
    }
}

// Reads everything in sequence, each step using ids from the one before. The first failing request
// ends the whole read with its error, so a caller never gets a partly filled shop.
Result<EtsyShop, StoreReadError> read_etsy_shop(const upload::ApiClient& client, std::string_view token,
                                                const ReadProgress& progress, const StoreReadEnv& env) {
    const std::string base = "/v3/application/";
    const Json me = VD_TRY(etsy_api_get(client, token, base + "users/me", env));
    const Json* shop_value = json_member(me, "shop_id");
    const auto shop_id = shop_value == nullptr ? std::nullopt : json_id_text(*shop_value);
    if (!shop_id) {
        return fail(StoreReadError::failed("This Etsy account has no shop. Sign in with the account that owns your shop."));
    }
    EtsyShop shop;
    shop.shop_id = *shop_id;
    const std::string shop_path = base + "shops/" + shop.shop_id;
    const Json details = VD_TRY(etsy_api_get(client, token, shop_path, env));
    shop.shop_name = json_text_or_empty(details, "shop_name");
    shop.currency_code = json_text_or_empty(details, "currency_code");

    std::vector<EtsyListing> gathered;
    // The state is part of the query, so each one needs its own walk. Their order also decides
    // which copy of a repeated listing is kept below.
    for (const char* state : {"active", "draft", "inactive", "expired"}) {
        auto paged = etsy_api_get_pages(client, token, shop_path + "/listings",
                                        std::string("state=") + state + "&includes=Images",
                                        [&gathered](const Json& item) { read_etsy_listing(item, gathered); }, env);
        if (!paged) {
            return fail(std::move(paged).error());
        }
        // The count runs on across the states and still includes repeats, so it may end above the
        // number of listings kept.
        report_progress(progress, "listings", gathered.size());
    }
    std::set<std::string> seen;
    for (EtsyListing& listing : gathered) {
        // An id met again, on another page or under another state, is dropped and the first copy
        // stays; active thus wins over draft. The set holds its own copy of the id, so moving the
        // listing out afterwards does not disturb it.
        if (seen.insert(listing.listing_id).second) {
            shop.listings.push_back(std::move(listing));
        }
    }

    // Everything not marked physical counts as digital, including a listing whose type is empty.
    const auto is_digital = [](const EtsyListing& listing) { return listing.listing_type != "physical"; };
    // At least 1, which keeps the divisor of the progress figure from being zero.
    const std::uint64_t digital = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::count_if(shop.listings.begin(), shop.listings.end(), is_digital)));
    std::uint64_t handled = 0;
    for (EtsyListing& listing : shop.listings) {
        if (!is_digital(listing)) {
            continue;
        }
        const Json files = VD_TRY(etsy_api_get(client, token, shop_path + "/listings/" + listing.listing_id + "/files", env));
        listing.files = read_listing_files(files);
        ++handled;
        // Progress is in thousandths of the digital listings: with three of them it reports 333,
        // 666 and 1000.
        report_progress(progress, "files", handled * 1000 / digital);
    }

    auto reviews = etsy_api_get_pages(client, token, shop_path + "/reviews", "",
                                      [&shop](const Json& item) { read_etsy_review(item, shop.reviews); }, env);
    if (!reviews) {
        return fail(std::move(reviews).error());
    }
    report_progress(progress, "reviews", shop.reviews.size());
    return shop;
}

// ---- listings to drafts ----

namespace {

constexpr std::size_t MOST_REVIEW_CHARS = 5000;
constexpr std::int64_t SECONDS_A_DAY = 86'400;
// The two bounds keep the year within 0000 to 9999, so the text has its fixed width of four year
// digits.
constexpr std::int64_t EARLIEST_WRITTEN = -62'167'219'200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t LATEST_WRITTEN = 253'402'300'799;    // 9999-12-31T23:59:59Z

// Gives the first reason that applies, so a physical item that has also expired is explained as
// physical. The order agrees with the include rule in etsy_listings_to_drafts: a listing left out
// by its type or state is told so before its files are mentioned.
std::optional<std::string> etsy_left_out_note(const EtsyListing& listing, bool has_file) {
    if (listing.listing_type == "physical") {
        return "Etsy ships this as a physical item, so it starts left out. Veldramart sells downloads only.";
    }
    if (listing.state == "expired" || listing.state == "inactive") {
        return fmt::format("This listing is {} on Etsy, so it starts left out.", listing.state);
    }
    if (has_file) {
        // A file was found. One listed file, or none, needs no remark; with more the seller has to
        // know that only one is used.
        if (listing.files.size() < 2) return std::nullopt;
        return fmt::format(
            "This listing has {} files on Etsy. Veldramart sells one file per product, so zip them together or choose one.",
            listing.files.size());
    }
    if (listing.files.empty()) return "We couldn't find the file for this listing. Choose the file you sell.";
    std::string names;
    for (const EtsyFile& file : listing.files) {
        if (!names.empty()) names += ", ";
        names += file.filename;
    }
    return "We couldn't find " + names + " in your folder. Choose the file you sell.";
}

// Tags are tried in their order and the first that yields a subject wins; without one the subject
// is empty.
std::string etsy_subject(const std::vector<std::string>& tags) {
    for (const std::string& tag : tags) {
        if (auto subject = drafts::subject_from_name(tag)) return *subject;
    }
    return {};
}

// Fills "{count} {subject} ... {verb} ..." from the singular or plural forms.
std::string skipped_sentence(std::uint64_t count, std::string_view one, std::string_view many,
                             std::string_view middle, std::string_view end) {
    // For a count of 1 the result reads "1 review has stars but no words, so it stays behind.";
    // for 3 it reads "3 reviews have stars but no words, so they stay behind."
    const bool single = count == 1;
    return fmt::format("{} {}{}{}{}", count, single ? one : many, middle, single ? "it stays" : "they stay", end);
}

}  // namespace

std::string etsy_description_html(std::string_view description, std::string_view title) {
    // Must come first: a blank line written with carriage returns holds no two newlines side by
    // side, so the search below would miss it.
    const std::string text = replace_every(description, "\r\n", "\n");
    std::string html;
    std::size_t start = 0;
    // Cuts the text at blank lines into paragraphs. Trimming each piece takes care of longer gaps:
    // with three newlines the third begins the next piece and is trimmed off. Start may equal the
    // size after a closing gap; that last piece is empty and adds nothing.
    while (start <= text.size()) {
        const std::size_t gap = text.find("\n\n", start);
        const std::size_t end = gap == std::string::npos ? text.size() : gap;
        const std::string_view piece = util::trim(std::string_view(text).substr(start, end - start));
        // Escaping comes before the line breaks are put in; the other way round the break markup
        // would itself be escaped and show as text.
        if (!piece.empty()) html += "<p>" + util::replace_char_with_text(util::escape_html(piece), U'\n', "<br>") + "</p>";
        if (gap == std::string::npos) break;
        start = gap + 2;
    }
    return html.empty() ? title_paragraph(title) : html;
}

std::optional<std::string> utc_timestamp_text(std::int64_t seconds) {
    if (seconds < EARLIEST_WRITTEN || seconds > LATEST_WRITTEN) return std::nullopt;
    // Rounds down for times before 1970 as well, where plain division would round towards zero.
    // For -1 this gives day -1 and second 86399 of that day, which is 1969-12-31T23:59:59Z.
    const std::int64_t days = seconds >= 0 ? seconds / SECONDS_A_DAY : -((-seconds + SECONDS_A_DAY - 1) / SECONDS_A_DAY);
    const std::int64_t in_day = seconds - days * SECONDS_A_DAY;
    // Days since 1970-01-01 to a proleptic Gregorian date, counted in 400-year eras from 0000-03-01.
    const std::int64_t z = days + 719'468;
    // Also rounds down, which the first two months of year 0 need: 0000-01-01 has z = -60 and
    // belongs to era -1.
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t day_of_era = z - era * 146'097;
    // Takes the leap days out before dividing by 365. For 2000-02-29, z is 730484, the era 4 and
    // the day of the era 146096; (146096 - 100 + 4 - 1) / 365 gives year 399 of the era.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Years start in March here, so the leap day falls at the end and month lengths follow one
    // formula. Day 365 of the year gives month 11 from March, then day 365 - 337 + 1 = 29.
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    const std::int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    // January and February belong to the March-based year before, hence the added 1: 399 + 1600 +
    // 1 = 2000.
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, in_day / 3600, in_day / 60 % 60,
                       in_day % 60);
}

// Builds one product per listing, in the same order, then sorts the reviews into kept and skipped.
// Listings left out by default are still added, with a note, so that the user can see them and
// choose.
EtsyDrafts etsy_listings_to_drafts(const std::filesystem::path& root, const EtsyShopNames& shop,
                                   const std::vector<EtsyListing>& listings, const std::vector<EtsyReview>& reviews,
                                   const PictureMap& pictures) {
    // Shares its index with the listings, as does the match result, so the lists must not be
    // reordered in between.
    std::vector<std::vector<drafts::ListingFile>> listing_files(listings.size());
    for (std::size_t l = 0; l < listings.size(); ++l) {
        for (const EtsyFile& file : listings[l].files) listing_files[l].push_back({file.filename, file.size_bytes});
    }
    const SoldFileMatch match =
        match_sold_files(root, listings.size(), [&](std::size_t l, const std::filesystem::path& file) {
            return drafts::score_listing_file(listings[l].title, listing_files[l], root, file);
        });

    EtsyDrafts result;
    drafts::FolderDraft& draft = result.draft;
    draft.root = root;
    draft.store_name = shop.shop_name;
    draft.source = "etsy";
    draft.origin = shop.shop_name.empty() ? shop.shop_id : shop.shop_name;
    draft.products.reserve(listings.size());
    FileChoices choices(root, match);
    // Holds views into the ids of the caller's listings, which stay unchanged during this call; a
    // view of a product's id would be lost when that product is moved.
    std::unordered_set<std::string_view> listing_ids;
    for (std::size_t l = 0; l < listings.size(); ++l) {
        const EtsyListing& listing = listings[l];
        listing_ids.insert(listing.listing_id);
        drafts::ProductDraft out;
        out.folder = listing.listing_id;
        out.source_id = listing.listing_id;
        out.title = std::string(util::trim(listing.title));
        out.description = etsy_description_html(listing.description, listing.title);
        out.price_cents = listing.price_cents;
        out.subject = etsy_subject(listing.tags);
        out.grades = drafts::parse_grades(listing.title + " " + join_with_spaces(listing.tags));
        out.resource_type = store_resource_type("", listing.tags);
        set_store_pictures(out, root, pictures, listing.listing_id);
        // Fills in the sold file, which the note and the include flag below both read, so it has
        // to run before them.
        fill_sold_fields(out, root, match, l, choices);
        out.note = etsy_left_out_note(listing, out.sold_file.has_value());
        // A draft listing on Etsy may be included; only physical, expired and inactive ones, and
        // those without a matched file, start left out.
        out.include = out.sold_file.has_value() && listing.listing_type != "physical" && listing.state != "expired" &&
                      listing.state != "inactive";
        draft.products.push_back(std::move(out));
    }

    SkippedReviewCounts& counts = result.skipped_reviews;
    for (const EtsyReview& review : reviews) {
        // The checks run in a fixed order and each skipped review is counted once, under the first
        // that applies. One for a listing that is gone is counted there even if it has no words
        // either.
        if (!listing_ids.contains(review.listing_id)) {
            ++counts.listing_gone;
            continue;
        }
        // Length and emptiness are judged on the plain text, so markup neither fills an empty
        // review nor makes one too long.
        std::string body = html_to_text(review.review);
        if (body.empty() || review.rating < 1 || review.rating > 5) {
            ++counts.no_words;
            continue;
        }
        if (util::char_length(body) > MOST_REVIEW_CHARS) {
            ++counts.too_long;
            continue;
        }
        drafts::ReviewDraft out;
        out.source_id = review.listing_id;
        out.rating = review.rating;
        out.body = std::move(body);
        out.reviewer = "Teacher";
        // A time outside the years 0000 to 9999 leaves the date unset, but the review is kept.
        if (review.created) out.reviewed_on = utc_timestamp_text(*review.created);
        if (review.transaction_id) out.review_source_id = "etsy-" + *review.transaction_id;
        draft.reviews.push_back(std::move(out));
    }
    return result;
}

// Gives one sentence for each reason with a count above zero, in this fixed order, so the list is
// empty when nothing was skipped.
std::vector<std::string> summarize_skipped_etsy_reviews(const SkippedReviewCounts& counts) {
    std::vector<std::string> sentences;
    if (counts.no_words > 0) {
        sentences.push_back(skipped_sentence(counts.no_words, "review has", "reviews have", " stars but no words, so ",
                                             " behind. Veldramart reviews need words."));
    }
    if (counts.listing_gone > 0) {
        sentences.push_back(skipped_sentence(counts.listing_gone, "review is", "reviews are",
                                             " for listings that are gone from your shop, so ", " behind."));
    }
    if (counts.too_long > 0) {
        sentences.push_back(skipped_sentence(counts.too_long, "review is", "reviews are",
                                             " longer than Veldramart allows, so ", " behind."));
    }
    return sentences;
}

}  // namespace vd::stores
