#include "vd-core/drafts/merge.hpp"

#include "vd-core/drafts/draft_file.hpp"
#include "vd-core/drafts/names.hpp"
#include "vd-core/drafts/scan.hpp"
#include "vd-core/util/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

namespace vd::drafts {

namespace {

constexpr std::string_view NO_PRODUCTS_TEXT =
    "We didn't find any products in this folder. Each product needs its own folder with the "
    "file you sell (a PDF or zip) and a cover picture.";

bool still_a_file(const std::filesystem::path& root, const std::string& text) {
    struct stat info {};
    return ::stat(resolve_in_root(root, text).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The saved choice while it names a file still there (also the choice of nothing);
// otherwise the fresh one.
void merge_path(const std::filesystem::path& root, std::optional<std::string>& fresh,
                std::optional<std::string>& saved) {
    if (!saved) {
        fresh.reset();
    } else if (still_a_file(root, *saved)) {
        fresh = std::move(saved);
    }
}

void merge_product(const std::filesystem::path& root, ProductDraft& fresh, ProductDraft& saved) {
    fresh.include = saved.include;
    fresh.title = std::move(saved.title);
    fresh.description = std::move(saved.description);
    fresh.price_cents = saved.price_cents;
    fresh.subject = std::move(saved.subject);
    fresh.grades = std::move(saved.grades);
    fresh.resource_type = std::move(saved.resource_type);
    fresh.source_id = std::move(saved.source_id);
    merge_path(root, fresh.cover, saved.cover);
    if (std::all_of(saved.previews.begin(), saved.previews.end(),
                    [&](const std::string& p) { return still_a_file(root, p); })) {
        fresh.previews = std::move(saved.previews);
    }
    merge_path(root, fresh.sold_file, saved.sold_file);
    merge_path(root, fresh.preview_pdf, saved.preview_pdf);
    merge_path(root, fresh.preview_video, saved.preview_video);
}

// New products step aside from ids that twins already hold.
void separate_new_ids(std::vector<ProductDraft>& products, const std::vector<bool>& has_twin) {
    std::unordered_map<std::string, std::size_t> held;
    for (const ProductDraft& product : products) ++held[product.source_id];
    for (std::size_t i = 0; i < products.size(); ++i) {
        if (has_twin[i] || held[products[i].source_id] < 2) continue;
        const std::string key = products[i].source_id;
        std::string id;
        for (std::size_t n = 2;; ++n) {
            id = key + "-" + std::to_string(n);
            const auto it = held.find(id);
            if (it == held.end() || it->second == 0) break;
        }
        --held[key];
        ++held[id];
        products[i].source_id = std::move(id);
    }
}

}  // namespace

void sort_pairs_by_text(std::vector<std::pair<std::string, std::size_t>>& pairs) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

FolderDraft merge_saved_draft(FolderDraft fresh, std::optional<FolderDraft> saved) {
    if (!saved) return fresh;

    std::vector<std::pair<std::string, std::size_t>> pairs;
    pairs.reserve(saved->products.size());
    for (std::size_t i = 0; i < saved->products.size(); ++i) {
        pairs.emplace_back(saved->products[i].folder, i);
    }
    sort_pairs_by_text(pairs);
    std::vector<bool> has_twin(fresh.products.size(), false);
    for (std::size_t i = 0; i < fresh.products.size(); ++i) {
        ProductDraft& product = fresh.products[i];
        // The last of a run of equal texts: the later saved product wins.
        auto it = std::upper_bound(pairs.begin(), pairs.end(), product.folder,
                                   [](const std::string& text, const auto& pair) {
                                       return text < pair.first;
                                   });
        if (it == pairs.begin() || std::prev(it)->first != product.folder) continue;
        merge_product(fresh.root, product, saved->products[std::prev(it)->second]);
        has_twin[i] = true;
    }
    separate_new_ids(fresh.products, has_twin);

    fresh.store_name = std::move(saved->store_name);
    if (saved->banner && still_a_file(fresh.root, *saved->banner)) {
        fresh.banner = std::move(saved->banner);
    }
    fresh.default_price_cents = saved->default_price_cents;
    if (fresh.reviews.empty()) fresh.reviews = std::move(saved->reviews);
    return fresh;
}

Result<ScanResult, std::string> scan_products_folder(std::string_view path,
                                                     const std::optional<std::string>& store,
                                                     const AppDataLookup& app_data,
                                                     const DraftSaveStep& save) {
    struct stat info {};
    if (::stat(std::string(path).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return fail(std::string("That folder could not be opened."));
    }
    auto app_folder = app_data();
    if (!app_folder) return fail("This computer has no folder for app data: " + app_folder.error());
    const std::filesystem::path set_folder = folder_set_name(*app_folder, std::filesystem::path(path));

    FolderDraft merged = merge_saved_draft(interpret_folder(path), load_folder_draft(set_folder));
    if (util::trim(merged.store_name).empty()) merged.store_name = store.value_or("");
    if (merged.products.empty()) return fail(std::string(NO_PRODUCTS_TEXT));
    auto saved = save ? save(set_folder, merged) : save_folder_draft(set_folder, merged);
    if (!saved) return fail(std::move(saved).error());

    ScanResult result;
    result.needs = draft_needs(merged.products);
    result.draft = std::move(merged);
    return result;
}

}  // namespace vd::drafts
