// File: app/store_reads.hpp
// What the store read commands and the Etsy listings file command share: the store name the
// seller typed when it is usable, the currency worth showing, the answer made of a saved
// draft, and the picture step that fetches every item's pictures into one folder with a
// progress event after each address.
//
// Thread rules: called on pool threads; the picture step sends its events from the caller's
// thread, one picture at a time.
#pragma once

#include "app/app_data.hpp"
#include "app/events.hpp"
#include "app/password_store.hpp"
#include "vd-core/util/clock.hpp"
#include "vd-core/drafts/records.hpp"
#include "vd-core/stores/picture_download.hpp"
#include "vd-core/stores/store_http.hpp"
#include "vd-core/util/regex.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vd::app {

// ---- shared with the listings file command

// The text as given when it has a character other than white space, else none.
[[nodiscard]] std::optional<std::string> usable_store_name(const std::optional<std::string>& store);

// The code unless it is absent, empty or exactly "USD".
[[nodiscard]] std::optional<std::string> shop_currency(const std::optional<std::string>& code);

// The draft with its needs, no currency and no notes.
[[nodiscard]] drafts::ScanResult scan_result_from_draft(drafts::FolderDraft draft);

struct PictureItem {
    std::string_view id;
    std::span<const std::string> urls;
};

struct StorePictures {
    stores::PictureMap pictures;
    std::uint64_t failed = 0;
};

// What a store read is given besides its arguments.
struct StoreReadContext {
    PasswordStore& passwords;
    const util::Clock& clock;
    EventSink& events;
    const DataFolderLookup& lookup;
    const stores::StoreReadEnv& env;
};

// The `ScanResult` JSON of the store's draft, read with the saved sign-in (renewed once when
// the store refuses it), saved below the data folder.
[[nodiscard]] Result<std::string, std::string> shopify_read(const StoreReadContext& context, std::string_view files,
                                                            const std::optional<std::string>& store);
[[nodiscard]] Result<std::string, std::string> etsy_read(const StoreReadContext& context, std::string_view files,
                                                         const std::optional<std::string>& store);

// Every address of every item in order, each followed by a "pictures" progress event.
[[nodiscard]] StorePictures download_store_pictures(std::span<const PictureItem> items,
                                                    const std::filesystem::path& folder, const util::Regex& allow,
                                                    std::string_view event_name, EventSink& events,
                                                    const stores::StoreReadEnv& env);

// "{n} picture(s) couldn't be downloaded from {store}. Choose another picture where a cover is missing."
[[nodiscard]] std::string failed_pictures_note(std::uint64_t failed, std::string_view store);

}  // namespace vd::app
