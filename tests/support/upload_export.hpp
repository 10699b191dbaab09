// File: tests/support/upload_export.hpp
// A three-part export for whole-program upload tests, every name carrying a tag so that one
// fake marketplace can take several fresh copies side by side: the store "Shop {tag}" (key
// "shop-{tag}") in every part, the products' source "shop-{tag}", source ids "R1-{tag}" and
// so on, and product files of 1 to 4 MiB of pseudo-random bytes drawn from the seed.
//   shop-part-01.zip: the store, R1 and R2, notice-acceptance.json.
//   shop-part-02.zip: the store, R3, bundle B1 = [R1, R3] (across parts), a review of B1 and
//                     one of R3, a question of R3.
//   shop-part-03/:    the store, R4, bundle B2 = [R2, R4], a review of R4, a question of B2.
// Every product has a cover (images/*.png) and a product file (files/*.pdf). Plain functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vd::test {

struct UploadExport {
    std::string source;      // of every product
    std::string store_name;
    std::vector<std::string> resources;  // source ids
    std::vector<std::string> bundles;
    std::map<std::string, std::size_t> reviews;    // source id -> reviews of it
    std::map<std::string, std::size_t> questions;  // source id -> questions of it
    // Every file an upload sends, per product source id: path -> SHA-512 (hex).
    std::map<std::string, std::map<std::string, std::string>> files;
    std::vector<std::string> part_keys;
};

// Writes the export into `folder` (which must exist); `error` says why not when it fails.
[[nodiscard]] UploadExport write_upload_export(const std::filesystem::path& folder, const std::string& tag,
                                               std::uint64_t seed, std::string& error);

}  // namespace vd::test
