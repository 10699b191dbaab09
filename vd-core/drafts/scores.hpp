// File: drafts/scores.hpp
// How well one of the seller's files fits one store product: by the title's words in the
// file's name and its folder's name, by the product's slug, and for a listing by the names
// and sizes of its own files. Also the small list steps of the file selection. Pure
// functions (`score_listing_file` reads the file's size); safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vd::drafts {

extern const std::array<std::string_view, 17> NAME_STOP_WORDS;

// One of a listing's own files: its name and size (0: the listing gives no size).
struct ListingFile {
    std::string name;
    std::uint64_t size = 0;
};

// A file worth offering for one product: its index in the file list and its score.
struct Candidate {
    std::size_t file_index = 0;
    double score = 0.0;

    bool operator==(const Candidate&) const = default;
};

// One product's outcome: the file given to it, if any, and its candidates.
struct ProductCandidates {
    std::optional<std::size_t> sold_file;
    std::vector<Candidate> candidates;

    bool operator==(const ProductCandidates&) const = default;
};

// Distinct lower-case runs of letters and digits, stop words left out, in first-seen order.
[[nodiscard]] std::vector<std::string> name_words(std::string_view text);

// From -0.2 to 1.0: 1.0 when the slug is given and equals the stem's slug; otherwise the
// share of title words found in the stem (and the parent folder's name unless that folder
// is `root`), less 0.02 per other word, at most 0.2.
[[nodiscard]] double score_file_name(std::string_view title, std::string_view slug,
                                     const std::filesystem::path& root,
                                     const std::filesystem::path& file);

// What score_file_name reads of a file, worked out once to score it against many titles.
struct FileNameWords {
    std::string stem_slug;
    std::unordered_set<std::string> words;  // of the stem and of the parent folder unless it is the root
};

[[nodiscard]] FileNameWords file_name_words(const std::filesystem::path& root, const std::filesystem::path& file);

// score_file_name from the title's `name_words` and the file's parts.
[[nodiscard]] double score_file_words(std::span<const std::string> title_words, std::string_view slug,
                                      const FileNameWords& file);

// The larger of the best listing-file match (1.2 name and size, or a size of 0; 1.05 name
// only; 0.9 size only) and score_file_name without a slug. Reads the file's size (links
// followed; 0 when unreadable).
[[nodiscard]] double score_listing_file(std::string_view title,
                                        std::span<const ListingFile> listing_files,
                                        const std::filesystem::path& root,
                                        const std::filesystem::path& file);

// Pairs the i-th given file with the i-th candidate list; as long as the shorter list.
[[nodiscard]] std::vector<ProductCandidates> pair_products_with_candidates(
    std::vector<std::optional<std::size_t>> given, std::vector<std::vector<Candidate>> candidates);

void insert_index(std::unordered_set<std::size_t>& taken, std::size_t index);

// At most `take` texts after the first `skip`.
[[nodiscard]] std::vector<std::string> take_window(const std::vector<std::string>& texts,
                                                   std::size_t skip, std::size_t take);

}  // namespace vd::drafts
