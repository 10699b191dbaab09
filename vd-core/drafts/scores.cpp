#include "vd-core/drafts/scores.hpp"

#include "vd-core/drafts/names.hpp"
#include "vd-core/util/text.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace vd::drafts {

const std::array<std::string_view, 17> NAME_STOP_WORDS = {
    "a",  "v",   "an",  "of",  "to",  "in",   "on",   "by",      "or",
    "and", "the", "for", "pdf", "with", "copy", "final", "version",
};

namespace {

constexpr double SLUG_SCORE = 1.0;
constexpr double EXTRA_WORD_PENALTY = 0.02;
constexpr double PENALTY_CAP = 0.2;
constexpr double LISTING_NAME_AND_SIZE = 1.2;
constexpr double LISTING_NAME_ONLY = 1.05;
constexpr double LISTING_SIZE_ONLY = 0.9;

// The path without its last component (nullopt when there is nothing left above it).
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
    std::string_view text = path.native();
    while (true) {
        while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
        if (text.empty() || text == "/") return std::nullopt;
        const std::size_t slash = text.rfind('/');
        if (slash == std::string_view::npos) return std::filesystem::path();
        const std::string_view last = text.substr(slash + 1);
        std::string_view rest = text.substr(0, slash == 0 ? 1 : slash);
        if (last == ".") {
            text = rest;
            continue;
        }
        return std::filesystem::path(rest);
    }
}

}  // namespace

std::vector<std::string> name_words(std::string_view text) {
    std::vector<std::string> words;
    std::unordered_set<std::string> seen;  // a long text must not make this quadratic
    std::string run;
    const auto finish = [&] {
        if (run.empty()) return;
        std::string word = util::to_lower(run);
        run.clear();
        if (std::find(NAME_STOP_WORDS.begin(), NAME_STOP_WORDS.end(), word) !=
            NAME_STOP_WORDS.end()) {
            return;
        }
        if (seen.insert(word).second) words.push_back(std::move(word));
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = util::decode_utf8(text, pos);
        if (util::is_alphabetic(cp) || util::is_numeric(cp)) {
            run.append(text.substr(start, pos - start));
        } else {
            finish();
        }
    }
    finish();
    return words;
}

FileNameWords file_name_words(const std::filesystem::path& root, const std::filesystem::path& file) {
    FileNameWords parts;
    const auto name = last_name(file);
    const std::string stem = name ? util::repair_utf8(split_file_name(*name).stem) : std::string();
    parts.stem_slug = slugify(stem);
    for (std::string& word : name_words(stem)) parts.words.insert(std::move(word));
    if (const auto parent = parent_folder(file); parent && !paths_equal(*parent, root)) {
        if (const auto folder_name = last_name(*parent)) {
            for (std::string& word : name_words(util::repair_utf8(*folder_name))) {
                parts.words.insert(std::move(word));
            }
        }
    }
    return parts;
}

double score_file_words(std::span<const std::string> title_words, std::string_view slug,
                        const FileNameWords& file) {
    if (!slug.empty() && file.stem_slug == slug) return SLUG_SCORE;
    if (title_words.empty()) return 0.0;
    std::size_t hits = 0;
    for (const std::string& word : title_words) {
        if (file.words.contains(word)) ++hits;
    }
    std::size_t extra = 0;
    for (const std::string& word : file.words) {
        if (std::find(title_words.begin(), title_words.end(), word) == title_words.end()) ++extra;
    }
    return static_cast<double>(hits) / static_cast<double>(title_words.size()) -
           std::min(EXTRA_WORD_PENALTY * static_cast<double>(extra), PENALTY_CAP);
}

double score_file_name(std::string_view title, std::string_view slug,
                       const std::filesystem::path& root, const std::filesystem::path& file) {
    return score_file_words(name_words(title), slug, file_name_words(root, file));
}

double score_listing_file(std::string_view title, std::span<const ListingFile> listing_files,
                          const std::filesystem::path& root, const std::filesystem::path& file) {
    const auto final = last_name(file);
    const std::string name = final ? util::to_lower(*final) : std::string();
    std::uint64_t size = 0;
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && info.st_size > 0) {
        size = static_cast<std::uint64_t>(info.st_size);
    }
    double best = 0.0;
    for (const ListingFile& listing : listing_files) {
        double score = 0.0;
        if (util::to_lower(listing.name) == name) {
            score = listing.size == 0 || listing.size == size ? LISTING_NAME_AND_SIZE
                                                              : LISTING_NAME_ONLY;
        } else if (listing.size != 0 && listing.size == size) {
            score = LISTING_SIZE_ONLY;
        }
        best = std::max(best, score);
    }
    return std::max(best, score_file_name(title, "", root, file));
}

std::vector<ProductCandidates> pair_products_with_candidates(
    std::vector<std::optional<std::size_t>> given, std::vector<std::vector<Candidate>> candidates) {
    const std::size_t n = std::min(given.size(), candidates.size());
    std::vector<ProductCandidates> pairs;
    pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        pairs.push_back(ProductCandidates{given[i], std::move(candidates[i])});
    }
    return pairs;
}

void insert_index(std::unordered_set<std::size_t>& taken, std::size_t index) {
    taken.insert(index);
}

std::vector<std::string> take_window(const std::vector<std::string>& texts, std::size_t skip,
                                     std::size_t take) {
    if (texts.size() <= skip) return {};
    const std::size_t count = std::min(take, texts.size() - skip);
    return std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(skip),
                                    texts.begin() + static_cast<std::ptrdiff_t>(skip + count));
}

}  // namespace vd::drafts
