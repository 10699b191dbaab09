// File: stores/matching.hpp
// Offers the seller's local files to store products: every file that can be sold (below the
// root folder) is scored against every product; each product keeps at most 6 candidates,
// best first, and the best-scoring pairs of at least 0.5 are served first, so a file goes to
// one product at most and a product holds one file at most. Only the score differs between
// the Shopify and Etsy mappings.
//
// Threads: runs on the caller's thread, reads the file system only, shares nothing.
#pragma once

#include "vd-core/drafts/records.hpp"
#include "vd-core/drafts/scores.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace vd::stores {

inline constexpr double CANDIDATE_THRESHOLD = 0.25;
inline constexpr std::size_t CANDIDATES_KEPT = 6;
inline constexpr double CHOICE_THRESHOLD = 0.5;

// (product index, file path) -> score; a score that is not a number never counts.
using FileScore = std::function<double(std::size_t, const std::filesystem::path&)>;

struct SoldFileMatch {
    std::vector<std::filesystem::path> files;           // as `find_sold_files` lists them
    std::vector<drafts::ProductCandidates> products;    // one per product, in product order
};

[[nodiscard]] SoldFileMatch match_sold_files(const std::filesystem::path& root, std::size_t product_count,
                                             const FileScore& score);

// The file's draft path with its size and modification time from `stat` (links followed);
// each 0 when unreadable, the time also 0 before 1970.
[[nodiscard]] drafts::FileChoice file_choice(const std::filesystem::path& root, const std::filesystem::path& file);

// The `file_choice` of each of the match's files, read when first asked for: products that
// share a few candidates read each file once.
class FileChoices {
public:
    FileChoices(const std::filesystem::path& root, const SoldFileMatch& match);
    [[nodiscard]] const drafts::FileChoice& at(std::size_t file_index);

private:
    const std::filesystem::path& m_root;
    const SoldFileMatch& m_match;
    std::vector<std::optional<drafts::FileChoice>> m_read;
};

// Fills `sold_file` and `sold_choices` of one product from its result.
void fill_sold_fields(drafts::ProductDraft& product, const std::filesystem::path& root, const SoldFileMatch& match,
                      std::size_t product_index, FileChoices& choices);

}  // namespace vd::stores
