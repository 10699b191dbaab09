#include "app/store_reads.hpp"

#include "app/service.hpp"
#include "app/store_sign_ins.hpp"
#include "vd-core/drafts/draft_file.hpp"
#include "vd-core/drafts/merge.hpp"
#include "vd-core/stores/etsy.hpp"
#include "vd-core/stores/shopify.hpp"
#include "vd-core/stores/sign_in.hpp"
#include "vd-core/util/text.hpp"

#include <fmt/format.h>

namespace vd::app {

std::optional<std::string> usable_store_name(const std::optional<std::string>& store) {
    if (!store || util::trim(*store).empty()) return std::nullopt;
    return store;
}

std::optional<std::string> shop_currency(const std::optional<std::string>& code) {
    if (!code || code->empty() || *code == "USD") return std::nullopt;
    return code;
}

drafts::ScanResult scan_result_from_draft(drafts::FolderDraft draft) {
    drafts::ScanResult result;
    result.needs = drafts::draft_needs(draft.products);
    result.draft = std::move(draft);
    return result;
}

StorePictures download_store_pictures(std::span<const PictureItem> items, const std::filesystem::path& folder,
                                      const util::Regex& allow, std::string_view event_name, EventSink& events,
                                      const stores::StoreReadEnv& env) {
    std::uint64_t total = 0;
    for (const auto& item : items) total += item.urls.size();
    StorePictures out;
    std::uint64_t done = 0;
    for (const auto& item : items) {
        for (const auto& url : item.urls) {
            auto got = stores::download_picture(url, folder, allow, env);
            if (got) {
                auto it = out.pictures.find(item.id);
                if (it == out.pictures.end()) it = out.pictures.emplace(std::string(item.id), std::vector<std::filesystem::path>{}).first;
                it->second.push_back(std::move(*got));
            } else {
                ++out.failed;
            }
            ++done;
            (void)emit_read_progress(events, event_name, Progress{"pictures", done, total});
        }
    }
    return out;
}

std::string failed_pictures_note(std::uint64_t failed, std::string_view store) {
    return fmt::format("{} {} couldn't be downloaded from {}. Choose another picture where a cover is missing.", failed,
                       failed == 1 ? "picture" : "pictures", store);
}

}  // namespace vd::app

namespace vd::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view FOLDER_NOT_OPENED = "That folder could not be opened.";

bool is_folder(std::string_view files) {
    std::error_code error;
    return fs::is_directory(fs::path(files), error) && !error;
}

// A read, renewed and tried once more when the store refuses the access token. `read` gets
// the token; `renew` gives fresh tokens or the command's error.
template <typename Value, typename Tokens, typename Read, typename Renew>
Result<Value, std::string> read_with_renewal(Tokens& tokens, const Read& read, const Renew& renew,
                                             std::string_view run_out_text) {
    auto first = read(tokens);
    if (first) return std::move(*first);
    if (first.error().kind != stores::StoreReadError::Kind::SignInRejected) return fail(std::move(first.error().text));
    tokens = VD_TRY(renew());
    auto second = read(tokens);
    if (second) return std::move(*second);
    if (second.error().kind == stores::StoreReadError::Kind::SignInRejected) return fail(std::string(run_out_text));
    return fail(std::move(second.error().text));
}

// Steps shared after the store is read: pictures, mapping, merge, save, answer.
template <typename Map>
Result<drafts::ScanResult, std::string> finish_read(const StoreReadContext& context, const fs::path& app_data,
                                                    drafts::FolderDraft where, std::span<const PictureItem> items,
                                                    const util::Regex& allow, std::string_view event_name,
                                                    const std::optional<std::string>& store, const Map& map,
                                                    std::uint64_t& failed) {
    // The pictures live inside the set folder, known before mapping from the same origin.
    const fs::path set_folder = drafts::draft_set_folder(app_data, where);
    auto pictures =
        download_store_pictures(items, set_folder / "pictures", allow, event_name, context.events, context.env);
    failed = pictures.failed;
    drafts::FolderDraft fresh = map(pictures.pictures);
    const fs::path fresh_folder = drafts::draft_set_folder(app_data, fresh);
    auto saved = drafts::load_folder_draft(fresh_folder);
    const bool had_saved = saved.has_value();
    drafts::FolderDraft kept = drafts::merge_saved_draft(std::move(fresh), std::move(saved));
    if (!had_saved) {
        if (auto name = usable_store_name(store)) kept.store_name = std::move(*name);
    }
    VD_TRY(drafts::save_folder_draft(fresh_folder, kept));
    return scan_result_from_draft(std::move(kept));
}

Result<std::string, std::string> written(drafts::ScanResult result) {
    std::string out;
    VD_TRY(drafts::write_scan_result(out, std::move(result)));
    return out;
}

}  // namespace

Result<std::string, std::string> shopify_read(const StoreReadContext& context, std::string_view files,
                                              const std::optional<std::string>& store) {
    if (!is_folder(files)) return fail(std::string(FOLDER_NOT_OPENED));
    const upload::ApiClient client = VD_TRY(client_from_saved_key(context.passwords));
    stores::ShopifyTokens tokens = VD_TRY(ensure_shopify_tokens(context.passwords, client, false, context.clock));
    EventSink& events = context.events;
    const auto read = [&](const stores::ShopifyTokens& with) {
        return stores::read_shopify_products(
            "https://" + with.shop, with.access_token,
            [&events](std::string_view step, std::uint64_t done) { report_shopify_progress(events, step, done); },
            context.env);
    };
    const auto renew = [&] { return ensure_shopify_tokens(context.passwords, client, true, context.clock); };
    stores::ShopifyCatalog catalog = VD_TRY((read_with_renewal<stores::ShopifyCatalog>(
        tokens, read, renew, stores::shopify_connect_error_text("reconnect_shopify"))));
    if (catalog.products.empty()) return fail(std::string("We didn't find any products in your Shopify store."));
    auto app_data = context.lookup();
    if (!app_data) return fail(no_data_folder_text(app_data.error()));

    std::vector<PictureItem> items;
    items.reserve(catalog.products.size());
    for (const auto& product : catalog.products) items.push_back(PictureItem{product.id, product.images});
    drafts::FolderDraft where;
    where.source = "shopify";
    where.origin = tokens.shop;
    std::uint64_t failed = 0;
    drafts::ScanResult result = VD_TRY(finish_read(
        context, *app_data, std::move(where), items, stores::shopify_picture_url_pattern(), "shopify-progress", store,
        [&](const stores::PictureMap& pictures) {
            return stores::shopify_products_to_drafts(fs::path(files), tokens.shop, catalog.shop_name,
                                                      catalog.products, pictures);
        },
        failed));
    result.currency = shop_currency(catalog.currency_code);
    if (failed > 0) result.notes.push_back(failed_pictures_note(failed, "Shopify"));
    return written(std::move(result));
}

Result<std::string, std::string> etsy_read(const StoreReadContext& context, std::string_view files,
                                           const std::optional<std::string>& store) {
    if (!is_folder(files)) return fail(std::string(FOLDER_NOT_OPENED));
    const upload::ApiClient client = VD_TRY(client_from_saved_key(context.passwords));
    stores::EtsyTokens tokens = VD_TRY(ensure_etsy_tokens(context.passwords, client, false, context.clock));
    EventSink& events = context.events;
    const auto read = [&](const stores::EtsyTokens& with) {
        return stores::read_etsy_shop(
            client, with.access_token,
            [&events](std::string_view step, std::uint64_t done) { report_etsy_progress(events, step, done); },
            context.env);
    };
    const auto renew = [&] { return ensure_etsy_tokens(context.passwords, client, true, context.clock); };
    stores::EtsyShop shop = VD_TRY((read_with_renewal<stores::EtsyShop>(
        tokens, read, renew, stores::etsy_connect_error_text("reconnect_etsy"))));
    // The tokens in hand are the renewed ones after a refusal, so saving them never brings
    // back a refused token.
    tokens.shop = shop.shop_name.empty() ? std::nullopt : std::optional<std::string>(shop.shop_name);
    (void)save_etsy_tokens(context.passwords, tokens);
    if (shop.listings.empty()) return fail(std::string("We didn't find any listings in your Etsy shop."));
    auto app_data = context.lookup();
    if (!app_data) return fail(no_data_folder_text(app_data.error()));

    std::vector<PictureItem> items;
    items.reserve(shop.listings.size());
    for (const auto& listing : shop.listings) items.push_back(PictureItem{listing.listing_id, listing.images});
    const stores::EtsyShopNames names{shop.shop_id, shop.shop_name};
    drafts::FolderDraft where;
    where.source = "etsy";
    // The origin the mapping gives the draft.
    where.origin = shop.shop_name.empty() ? shop.shop_id : shop.shop_name;
    stores::SkippedReviewCounts skipped;
    std::uint64_t failed = 0;
    drafts::ScanResult result = VD_TRY(finish_read(
        context, *app_data, std::move(where), items, stores::etsy_picture_url_pattern(), "etsy-progress", store,
        [&](const stores::PictureMap& pictures) {
            auto mapped = stores::etsy_listings_to_drafts(fs::path(files), names, shop.listings, shop.reviews, pictures);
            skipped = mapped.skipped_reviews;
            return std::move(mapped.draft);
        },
        failed));
    result.currency = shop_currency(shop.currency_code);
    if (const auto reviews = result.draft.reviews.size(); reviews > 0) {
        result.notes.push_back(fmt::format("We found {} {} from your Etsy shop. They come with your products.", reviews,
                                           reviews == 1 ? "review" : "reviews"));
    }
    for (auto& note : stores::summarize_skipped_etsy_reviews(skipped)) result.notes.push_back(std::move(note));
    if (failed > 0) result.notes.push_back(failed_pictures_note(failed, "Etsy"));
    return written(std::move(result));
}

}  // namespace vd::app
