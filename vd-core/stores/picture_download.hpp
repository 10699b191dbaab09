// File: stores/picture_download.hpp
// Brings one store picture into a local folder that works as a cache keyed by the URL: the
// file is named after the URL's SHA-256, fetched only when no non-empty file of that name is
// there, and written to a "part" file first, so the final name never holds half a picture.
// Only URLs on the caller's allow-list are fetched (and plain-HTTP ones on 127.0.0.1).
//
// Threads: safe from any thread; two downloads of one URL into one folder at once would
// share the part file. The patterns are compiled once on first use and shared.
#pragma once

#include "vd-core/stores/store_http.hpp"
#include "vd-core/util/regex.hpp"
#include "vd-core/util/result.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vd::stores {

// Product or listing id -> local paths of its downloaded pictures, in the order of its
// picture addresses; an id without any downloaded picture has no entry.
using PictureMap = std::map<std::string, std::vector<std::filesystem::path>, std::less<>>;

[[nodiscard]] const util::Regex& shopify_picture_url_pattern();
[[nodiscard]] const util::Regex& etsy_picture_url_pattern();

// "{first 24 hex digits of SHA-256(url)}.{png|jpg|jpeg|gif|webp}", the extension from the
// URL's path ("jpg" for any other).
[[nodiscard]] std::string picture_file_name(std::string_view url);

// The local file's path, or a sentence: "a picture from another website was skipped",
// "could not download a picture (...)", or the system's text for a file error.
[[nodiscard]] Result<std::filesystem::path, std::string> download_picture(std::string_view url,
                                                                          const std::filesystem::path& folder,
                                                                          const util::Regex& allow,
                                                                          const StoreReadEnv& env = release());

}  // namespace vd::stores
