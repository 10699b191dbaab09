#include "vd-core/drafts/scan.hpp"

#include "vd-core/drafts/names.hpp"
#include "vd-core/util/files.hpp"
#include "vd-core/format/loader.hpp"
#include "vd-core/util/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

namespace vd::drafts {

const std::array<std::string_view, 11> SOLD_FILE_EXTENSIONS = {
    "pptx", "ppt", "docx", "doc", "xlsx", "xls", "pub", "key", "pages", "notebook", "flipchart",
};
const std::array<std::string_view, 5> PICTURE_FOLDER_NAMES = {
    "thumbs", "images", "preview", "previews", "thumbnails",
};
const std::array<std::string_view, 5> DESCRIPTION_FILE_NAMES = {
    "description.html", "description.htm", "description.txt", "description.md", "about.txt",
};

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> PICTURE_EXTENSIONS = {"jpg", "jpeg", "png",
                                                                "gif", "bmp",  "webp"};
constexpr std::size_t MAX_PREVIEWS = 5;
constexpr std::uint32_t MAX_SOLD_FILE_DEPTH = 8;

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), text) != set.end();
}

// Full Unicode lower case, with a quick path for ASCII names.
std::string lower_text(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
        return util::ascii_lower(text);
    }
    return util::to_lower(text);
}

// The file name of a path as text, and its lower-cased stem and extension.
struct NameInfo {
    std::string name;
    std::string lower_stem;
    std::string lower_extension;  // empty when there is none
};

NameInfo name_info(std::string_view raw_name) {
    NameInfo info;
    info.name = util::repair_utf8(raw_name);
    FileNameParts parts = split_file_name(info.name);
    info.lower_stem = lower_text(parts.stem);
    info.lower_extension = lower_text(parts.extension);
    return info;
}

struct Entry {
    fs::path path;
    NameInfo name;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
};

struct Listing {
    bool readable = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<Entry> files;
    std::vector<Entry> folders;
};

enum class Junk { listing, sold_search };

bool skipped_name(std::string_view name, Junk rule) {
    if (rule == Junk::listing) return format::is_junk_file_name(name);
    return name.starts_with('.') || name.starts_with("~$") || name == "__MACOSX";
}

std::int64_t seconds_of(const struct stat& info) {
    return info.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(info.st_mtim.tv_sec) : 0;
}

// One read of a folder: kind, size and time of every entry from one stat each (links
// followed), entries in name order, which is path order within one folder.
Listing read_listing(const fs::path& folder, Junk rule) {
    Listing listing;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return listing;
    const int fd = ::dirfd(dir);
    struct stat own {};
    if (::fstat(fd, &own) != 0) {
        ::closedir(dir);
        return listing;
    }
    listing.readable = true;
    listing.device = own.st_dev;
    listing.inode = own.st_ino;
    std::vector<std::pair<std::string, struct stat>> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || skipped_name(name, rule)) continue;
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, 0) != 0) continue;
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
        entries.emplace_back(std::string(name), info);
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [name, info] : entries) {
        Entry entry;
        entry.path = folder / name;
        entry.name = name_info(name);
        entry.size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
        entry.modified = seconds_of(info);
        (S_ISDIR(info.st_mode) ? listing.folders : listing.files).push_back(std::move(entry));
    }
    return listing;
}

// The listings of one scan, each folder read once however often its rules look at it.
class Lister {
public:
    const Listing& list(const fs::path& folder) {
        auto it = m_cache.find(folder.native());
        if (it == m_cache.end()) {
            it = m_cache.emplace(folder.native(), read_listing(folder, Junk::listing)).first;
        }
        return it->second;
    }

private:
    std::unordered_map<std::string, Listing> m_cache;
};

using Visited = std::set<std::pair<dev_t, ino_t>>;

void gather_entries(Lister& lister, const fs::path& folder, std::vector<const Entry*>& out,
                    Visited& visited) {
    const Listing& listing = lister.list(folder);
    if (!listing.readable || !visited.insert({listing.device, listing.inode}).second) return;
    for (const Entry& file : listing.files) out.push_back(&file);
    for (const Entry& sub : listing.folders) gather_entries(lister, sub.path, out, visited);
}

bool is_sold_extension(std::string_view lower_extension) {
    return lower_extension == "pdf" || lower_extension == "zip" ||
           is_one_of(lower_extension, SOLD_FILE_EXTENSIONS);
}

bool is_picture(const NameInfo& name) { return is_one_of(name.lower_extension, PICTURE_EXTENSIONS); }

bool is_preview(const NameInfo& name) {
    return name.lower_stem.find("preview") != std::string::npos ||
           name.lower_stem.find("sample") != std::string::npos;
}

const Entry* newest_entry(const std::vector<const Entry*>& entries) {
    const Entry* best = nullptr;
    for (const Entry* entry : entries) {
        if (best == nullptr || entry->modified > best->modified ||
            (entry->modified == best->modified && !path_less(best->path, entry->path))) {
            best = entry;
        }
    }
    return best;
}

template <typename Keep>
std::vector<const Entry*> select(const std::vector<const Entry*>& entries, Keep keep) {
    std::vector<const Entry*> out;
    for (const Entry* entry : entries) {
        if (keep(*entry)) out.push_back(entry);
    }
    return out;
}

std::string folder_name_of(const fs::path& folder) {
    const auto name = last_name(folder);
    return name ? util::repair_utf8(*name) : std::string();
}

std::string description_from_listing(const Listing& listing, std::string_view title) {
    const std::string fallback = "<p>" + util::escape_html(title) + "</p>";
    const Entry* chosen = nullptr;
    for (const std::string_view wanted : DESCRIPTION_FILE_NAMES) {
        for (const Entry& file : listing.files) {
            if (equals_ignore_case(file.name.name, wanted)) {
                chosen = &file;
                break;
            }
        }
        if (chosen != nullptr) break;
    }
    if (chosen == nullptr) return fallback;
    const auto bytes = util::read_whole_file(chosen->path);
    if (!bytes || !util::is_valid_utf8(*bytes)) return fallback;

    std::string description;
    const std::string_view ext = chosen->name.lower_extension;
    if (ext == "htm" || ext == "html") {
        description = std::string(util::trim(*bytes));
    } else {
        const std::string_view text = *bytes;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t cut = text.find("\n\n", start);
            if (cut == std::string_view::npos) cut = text.size();
            const std::string_view piece = util::trim(text.substr(start, cut - start));
            if (!piece.empty()) {
                description += "<p>";
                description += util::replace_char_with_text(util::escape_html(piece), U'\n', "<br>");
                description += "</p>";
            }
            start = cut + 2;
        }
    }
    return description.empty() ? fallback : description;
}

class Scanner {
public:
    explicit Scanner(fs::path root) : m_root(std::move(root)) {}

    bool product_folder(const fs::path& folder) {
        const Listing& listing = m_lister.list(folder);
        return std::any_of(listing.files.begin(), listing.files.end(), [](const Entry& file) {
            return is_sold_extension(file.name.lower_extension);
        });
    }

    bool container_folder(const fs::path& folder) {
        const Listing& listing = m_lister.list(folder);
        for (const Entry& sub : listing.folders) {
            if (is_one_of(lower_text(sub.name.name), PICTURE_FOLDER_NAMES)) continue;
            if (product_folder(sub.path)) return true;
        }
        return false;
    }

    std::optional<ProductDraft> product(const fs::path& folder,
                                        const std::optional<std::string>& subject_folder) {
        const Listing& listing = m_lister.list(folder);
        std::vector<const Entry*> top_pictures, pdf_zip, office, top_pdfs, videos;
        for (const Entry& file : listing.files) {
            const std::string& ext = file.name.lower_extension;
            if (is_picture(file.name)) top_pictures.push_back(&file);
            if (ext == "pdf" || ext == "zip") pdf_zip.push_back(&file);
            if (is_one_of(ext, SOLD_FILE_EXTENSIONS)) office.push_back(&file);
            if (ext == "pdf") top_pdfs.push_back(&file);
            if (ext == "mp4" || ext == "webm") videos.push_back(&file);
        }
        const bool office_kind = pdf_zip.empty() && !office.empty();
        const std::vector<const Entry*>& candidates = office_kind ? office : pdf_zip;
        if (candidates.empty() && top_pictures.empty()) return std::nullopt;

        const std::string lower_name = lower_text(folder_name_of(folder));
        ProductDraft product;
        product.folder = make_relative_path(m_root, folder);

        const Entry* cover = newest_entry(select(top_pictures, [&](const Entry& e) {
            return e.name.lower_stem == lower_name;
        }));
        if (cover == nullptr) {
            cover = newest_entry(select(top_pictures, [](const Entry& e) {
                return e.name.lower_stem.find("cover") != std::string::npos;
            }));
        }
        if (cover == nullptr && !top_pictures.empty()) cover = top_pictures.front();
        if (cover != nullptr) product.cover = make_relative_path(m_root, cover->path);

        std::vector<const Entry*> pictures = top_pictures;
        std::vector<const Entry*> below;
        for (const Entry& sub : listing.folders) {
            const bool picture_folder = is_one_of(lower_text(sub.name.name), PICTURE_FOLDER_NAMES);
            below.clear();
            // The product folder counts as visited, so a link back up ends the walk there.
            Visited visited{{listing.device, listing.inode}};
            gather_entries(m_lister, sub.path, below, visited);
            for (const Entry* file : below) {
                if (picture_folder) {
                    if (is_picture(file->name)) pictures.push_back(file);
                } else if (office_kind ? is_one_of(file->name.lower_extension, SOLD_FILE_EXTENSIONS)
                                       : file->name.lower_extension == "pdf" ||
                                             file->name.lower_extension == "zip") {
                    product.sold_choices.push_back(choice_of(*file));
                }
            }
        }
        for (const Entry* picture : pictures) {
            std::string text = make_relative_path(m_root, picture->path);
            if (product.previews.size() < MAX_PREVIEWS &&
                (cover == nullptr || !paths_equal(picture->path, cover->path))) {
                product.previews.push_back(text);
            }
            product.pictures.push_back(std::move(text));
        }

        const Entry* sold = nullptr;
        if (!candidates.empty()) {
            sold = newest_entry(select(candidates, [&](const Entry& e) {
                return e.name.lower_stem == lower_name;
            }));
            if (sold == nullptr) {
                sold = newest_entry(select(candidates, [](const Entry& e) {
                    return !is_preview(e.name);
                }));
            }
            if (sold == nullptr) sold = newest_entry(candidates);
            product.sold_file = make_relative_path(m_root, sold->path);
        }
        product.include = sold != nullptr;
        // Top candidates first, then the deeper files, before the newest-first order.
        std::vector<FileChoice> choices;
        for (const Entry* candidate : candidates) choices.push_back(choice_of(*candidate));
        choices.insert(choices.end(), std::make_move_iterator(product.sold_choices.begin()),
                       std::make_move_iterator(product.sold_choices.end()));
        sort_choices_newest_first(choices);
        product.sold_choices = std::move(choices);

        const auto not_sold = select(top_pdfs, [&](const Entry& e) {
            return sold == nullptr || !paths_equal(e.path, sold->path);
        });
        const auto preview_named = select(not_sold, [](const Entry& e) { return is_preview(e.name); });
        if (const Entry* pdf = newest_entry(preview_named.empty() ? not_sold : preview_named)) {
            product.preview_pdf = make_relative_path(m_root, pdf->path);
        }
        if (const Entry* video = newest_entry(videos)) {
            product.preview_video = make_relative_path(m_root, video->path);
        }

        product.title = title_from_folder_name(folder_name_of(folder));
        product.description = description_from_listing(listing, product.title);
        if (subject_folder) {
            product.subject = subject_from_name(*subject_folder).value_or("");
            product.subject_folder = *subject_folder;
        }
        product.grades = parse_grades(subject_folder.value_or("") + " " + product.folder);
        return product;
    }

    FolderDraft interpret(std::string_view root_text) {
        FolderDraft draft;
        draft.root = fs::path(root_text);
        if (product_folder(m_root) && !container_folder(m_root)) {
            if (auto one = product(m_root, std::nullopt)) draft.products.push_back(std::move(*one));
        } else {
            const Listing& top = m_lister.list(m_root);
            for (const Entry& sub : top.folders) {
                if (product_folder(sub.path) || !container_folder(sub.path)) {
                    add(draft, sub.path, std::nullopt);
                    continue;
                }
                const std::optional<std::string> subject = sub.name.name;
                for (const Entry& inner : m_lister.list(sub.path).folders) {
                    add(draft, inner.path, subject);
                }
            }
        }
        assign_unique_keys(draft.products);
        draft.banner = banner();
        return draft;
    }

    std::optional<std::string> banner() {
        for (const Entry& file : m_lister.list(m_root).files) {
            if (is_picture(file.name) && (file.name.lower_stem.find("banner") != std::string::npos ||
                                          file.name.lower_stem.find("header") != std::string::npos)) {
                return make_relative_path(m_root, file.path);
            }
        }
        return std::nullopt;
    }

    std::string description(const fs::path& folder, std::string_view title) {
        return description_from_listing(m_lister.list(folder), title);
    }

private:
    FileChoice choice_of(const Entry& file) const {
        return FileChoice{make_relative_path(m_root, file.path), file.size, file.modified};
    }

    void add(FolderDraft& draft, const fs::path& folder,
             const std::optional<std::string>& subject_folder) {
        if (auto one = product(folder, subject_folder)) {
            draft.products.push_back(std::move(*one));
        } else {
            draft.skipped.push_back(make_relative_path(m_root, folder));
        }
    }

    fs::path m_root;
    Lister m_lister;
};

void find_sold_files_in(const fs::path& folder, std::vector<fs::path>& files, std::uint32_t depth,
                        Visited& visited) {
    if (depth > MAX_SOLD_FILE_DEPTH) return;
    const Listing listing = read_listing(folder, Junk::sold_search);
    if (!listing.readable || !visited.insert({listing.device, listing.inode}).second) return;
    // Files and folders together, in name order.
    std::size_t f = 0;
    std::size_t d = 0;
    while (f < listing.files.size() || d < listing.folders.size()) {
        const bool take_file =
            d >= listing.folders.size() ||
            (f < listing.files.size() &&
             listing.files[f].path.filename().native() < listing.folders[d].path.filename().native());
        if (take_file) {
            const Entry& file = listing.files[f++];
            if (is_sold_extension(file.name.lower_extension)) files.push_back(file.path);
        } else {
            find_sold_files_in(listing.folders[d++].path, files, depth + 1, visited);
        }
    }
}

}  // namespace

FolderDraft interpret_folder(std::string_view root) {
    Scanner scanner{fs::path(root)};
    return scanner.interpret(root);
}

std::optional<ProductDraft> interpret_product_folder(const fs::path& root, const fs::path& folder,
                                                     const std::optional<std::string>& subject_folder) {
    Scanner scanner{root};
    return scanner.product(folder, subject_folder);
}

FolderListing list_folder(const fs::path& folder) {
    const Listing listing = read_listing(folder, Junk::listing);
    FolderListing out;
    for (const Entry& file : listing.files) out.files.push_back(file.path);
    for (const Entry& sub : listing.folders) out.folders.push_back(sub.path);
    return out;
}

bool is_product_folder(const fs::path& folder) {
    Scanner scanner{folder};
    return scanner.product_folder(folder);
}

bool is_container_folder(const fs::path& folder) {
    Scanner scanner{folder};
    return scanner.container_folder(folder);
}

bool is_picture_file(const fs::path& path) {
    const auto name = last_name(path);
    return name && is_picture(name_info(*name));
}

bool is_preview_name(const fs::path& path) {
    const auto name = last_name(path);
    return name && is_preview(name_info(*name));
}

std::string product_key(const ProductDraft& product) {
    const std::size_t slash = product.folder.rfind('/');
    std::string_view part = product.folder;
    if (slash != std::string::npos) part = part.substr(slash + 1);
    std::string slug = slugify(part == "." ? std::string_view(product.title) : part);
    return slug.empty() ? std::string("product") : slug;
}

void assign_unique_keys(std::vector<ProductDraft>& products) {
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::size_t> counts;
    for (const ProductDraft& product : products) {
        keys.push_back(product_key(product));
        ++counts[keys.back()];
    }
    std::unordered_map<std::string, bool> held;
    // Per key, the number to try next: the ones below it are held already (held only grows),
    // so many products with one key stay linear.
    std::unordered_map<std::string, std::size_t> next_number;
    for (std::size_t i = 0; i < products.size(); ++i) {
        std::string key = keys[i];
        if (counts[key] > 1) {
            std::string whole = products[i].folder;
            std::replace(whole.begin(), whole.end(), '/', '-');
            key = slugify(whole);
            // The format refuses an empty id, and the seller cannot edit it.
            if (key.empty()) key = "product";
        }
        std::string unique = key;
        if (held.contains(unique)) {
            std::size_t& n = next_number.try_emplace(key, 2).first->second;
            do {
                unique = key + "-" + std::to_string(n++);
            } while (held.contains(unique));
        }
        held[unique] = true;
        products[i].source_id = std::move(unique);
    }
}

std::optional<fs::path> newest_file(const std::vector<fs::path>& files) {
    std::optional<fs::path> best;
    std::int64_t best_time = 0;
    for (const fs::path& file : files) {
        const std::int64_t time = modified_seconds(file);
        if (!best || time > best_time || (time == best_time && !path_less(*best, file))) {
            best = file;
            best_time = time;
        }
    }
    return best;
}

std::int64_t modified_seconds(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return seconds_of(info);
}

void gather_files_below(const fs::path& folder, std::vector<fs::path>& files) {
    Lister lister;
    Visited visited;
    std::vector<const Entry*> entries;
    gather_entries(lister, folder, entries, visited);
    for (const Entry* entry : entries) files.push_back(entry->path);
}

void find_sold_files(const fs::path& folder, std::vector<fs::path>& files, std::uint32_t depth) {
    Visited visited;
    find_sold_files_in(folder, files, depth, visited);
}

std::string title_from_folder_name(std::string_view name) {
    std::string text = replace_separators(name, U'_', U'_', " ");
    if (text.find(' ') == std::string::npos) text = replace_separators(text, U'-', U'-', " ");

    std::vector<std::string> words;
    std::string word;
    bool has_upper = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = util::decode_utf8(text, pos);
        if (util::is_white_space(cp)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            continue;
        }
        if (util::is_uppercase(cp)) has_upper = true;
        word.append(text, start, pos - start);
    }
    if (!word.empty()) words.push_back(std::move(word));

    std::string title;
    for (std::string& w : words) {
        if (!title.empty()) title += ' ';
        if (!has_upper) {
            std::size_t end = 0;
            const char32_t first = util::decode_utf8(w, end);
            if (util::is_alphabetic(first)) {
                title += util::to_upper(std::string_view(w).substr(0, end));
                title.append(w, end, std::string::npos);
                continue;
            }
        }
        title += w;
    }
    return title;
}

std::string description_from_folder(const fs::path& folder, std::string_view title) {
    Scanner scanner{folder};
    return scanner.description(folder, title);
}

std::optional<std::string> find_store_banner(const fs::path& root) {
    Scanner scanner{root};
    return scanner.banner();
}

}  // namespace vd::drafts
