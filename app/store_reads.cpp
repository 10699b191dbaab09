#include "app/store_reads.hpp"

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
