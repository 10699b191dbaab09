#include "vd-core/stores/matching.hpp"

#include "vd-core/drafts/names.hpp"
#include "vd-core/drafts/scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace vd::stores {

namespace {

struct Match {
    double score = 0.0;
    std::size_t product = 0;
    std::size_t file = 0;
};

bool better_candidate(const drafts::Candidate& a, const drafts::Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.file_index < b.file_index;
}

bool better_match(const Match& a, const Match& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.product != b.product) return a.product < b.product;
    return a.file < b.file;
}

// Keeps the best candidates in order while they are found, so memory stays at 7 a product
// however many files score.
void keep_candidate(std::vector<drafts::Candidate>& kept, drafts::Candidate candidate) {
    kept.insert(std::upper_bound(kept.begin(), kept.end(), candidate, better_candidate), candidate);
    if (kept.size() > CANDIDATES_KEPT) kept.pop_back();
}

}  // namespace

SoldFileMatch match_sold_files(const std::filesystem::path& root, std::size_t product_count,
                               const FileScore& score) {
    SoldFileMatch result;
    drafts::find_sold_files(root, result.files);

    std::vector<std::vector<drafts::Candidate>> candidates(product_count);
    std::vector<Match> matches;
    for (std::size_t p = 0; p < product_count; ++p) {
        for (std::size_t f = 0; f < result.files.size(); ++f) {
            const double s = score(p, result.files[f]);
            if (s >= CANDIDATE_THRESHOLD) keep_candidate(candidates[p], {f, s});
        }
        for (const drafts::Candidate& c : candidates[p]) {
            if (c.score >= CHOICE_THRESHOLD) matches.push_back({c.score, p, c.file_index});
        }
    }
    std::sort(matches.begin(), matches.end(), better_match);

    std::vector<std::optional<std::size_t>> held(product_count);
    std::unordered_set<std::size_t> taken;
    for (const Match& m : matches) {
        if (held[m.product] || taken.contains(m.file)) continue;
        held[m.product] = m.file;
        drafts::insert_index(taken, m.file);
    }
    result.products = drafts::pair_products_with_candidates(std::move(held), std::move(candidates));
    return result;
}

drafts::FileChoice file_choice(const std::filesystem::path& root, const std::filesystem::path& file) {
    drafts::FileChoice choice{drafts::make_relative_path(root, file), 0, 0};
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) choice.size = static_cast<std::uint64_t>(info.st_size);
    choice.modified = drafts::modified_seconds(file);
    return choice;
}

FileChoices::FileChoices(const std::filesystem::path& root, const SoldFileMatch& match)
    : m_root(root), m_match(match), m_read(match.files.size()) {}

const drafts::FileChoice& FileChoices::at(std::size_t file_index) {
    std::optional<drafts::FileChoice>& read = m_read.at(file_index);
    if (!read) read = file_choice(m_root, m_match.files.at(file_index));
    return *read;
}

void fill_sold_fields(drafts::ProductDraft& product, const std::filesystem::path& root, const SoldFileMatch& match,
                      std::size_t product_index, FileChoices& choices) {
    const drafts::ProductCandidates& outcome = match.products.at(product_index);
    product.sold_file.reset();
    if (outcome.sold_file) product.sold_file = drafts::make_relative_path(root, match.files.at(*outcome.sold_file));
    product.sold_choices.clear();
    for (const drafts::Candidate& c : outcome.candidates) {
        product.sold_choices.push_back(choices.at(c.file_index));
    }
}

}  // namespace vd::stores
