#include "vd-core/drafts/build.hpp"

#include "vd-core/drafts/names.hpp"
#include "vd-core/drafts/pictures.hpp"
#include "vd-core/format/loader.hpp"
#include "vd-core/format/set_files.hpp"
#include "vd-core/format/tables.hpp"
#include "vd-core/util/atomic_file.hpp"
#include "vd-core/util/error_text.hpp"
#include "vd-core/util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <thread>

namespace vd::drafts {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t PREVIEW_PDF_LIMIT = 30ull * 1024 * 1024;
constexpr std::uint64_t PREVIEW_VIDEO_LIMIT = 1024ull * 1024 * 1024;
constexpr std::size_t MAX_PREVIEWS = 5;
constexpr int MAX_PASSES = 8;
constexpr int SMALLEST_SIDE = 200;
constexpr std::array<int, 3> JPEG_QUALITIES = {90, 80, 70};

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::string file_name_text(const fs::path& path) {
    const auto name = last_name(path);
    return name ? util::repair_utf8(*name) : std::string();
}

std::string lower_extension(const fs::path& path) {
    return util::to_lower(split_file_name(file_name_text(path)).extension);
}

// Every ".." becomes ".", left to right, repeated until none is left ("a...b" gives "a.b").
std::string collapse_dots(std::string text) {
    while (text.find("..") != std::string::npos) {
        std::string once;
        once.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            once += text[i];
            if (text[i] == '.' && i + 1 < text.size() && text[i + 1] == '.') ++i;
        }
        text = std::move(once);
    }
    return text;
}

// "{prefix}{rest}", or "{prefix}{n}-{rest}" for the first n from 2 not yet given out.
std::string free_name(const SetBuilder& builder, std::string_view prefix, std::string_view rest) {
    const auto taken = [&](const std::string& name) {
        return builder.links.contains(name) || builder.written.contains(name);
    };
    std::string name = std::string(prefix) + std::string(rest);
    for (std::size_t n = 2; taken(name); ++n) {
        name = std::string(prefix) + std::to_string(n) + "-" + std::string(rest);
    }
    return name;
}

Result<void, std::string> write_bytes(const fs::path& target, std::string_view bytes) {
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return fail(util::error_to_text(error));
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(util::error_to_text(last_error()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::error_code failed = last_error();
            ::close(fd);
            return fail(util::error_to_text(failed));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail(util::error_to_text(last_error()));
    return {};
}

bool key_fits_a_file_name(std::string_view key) {
    return !key.empty() && key != "." && key != ".." && key.find('/') == std::string_view::npos &&
           key.find('\0') == std::string_view::npos;
}

struct Encoded {
    std::string bytes;
    std::string extension;
};

// Up to eight passes of PNG (with alpha), then JPEG 90, 80, 70, then three quarters smaller.
Result<std::optional<Encoded>, std::string> encode_within(Picture picture, std::uint64_t limit) {
    for (int pass = 0; pass < MAX_PASSES; ++pass) {
        if (picture.has_alpha()) {
            auto png = VD_TRY(picture.encode_png(limit));
            if (png) return std::optional<Encoded>(Encoded{std::move(*png), "png"});
        }
        const Picture rgb = VD_TRY(picture.to_rgb8());
        // The three qualities are encoded at once; the first that fits, in order, wins.
        std::array<Result<std::optional<std::string>, std::string>, JPEG_QUALITIES.size()> jpegs;
        {
            std::vector<std::jthread> others;
            for (std::size_t i = 1; i < JPEG_QUALITIES.size(); ++i) {
                others.emplace_back([&, i] { jpegs[i] = rgb.encode_jpeg(JPEG_QUALITIES[i], limit); });
            }
            jpegs[0] = rgb.encode_jpeg(JPEG_QUALITIES[0], limit);
        }
        for (auto& jpeg : jpegs) {
            auto bytes = VD_TRY(std::move(jpeg));
            if (bytes) return std::optional<Encoded>(Encoded{std::move(*bytes), "jpg"});
        }
        if (picture.width() < SMALLEST_SIDE || picture.height() < SMALLEST_SIDE) break;
        const PictureSize next = shrink_size(picture.width(), picture.height());
        picture = VD_TRY(picture.resize_exact(next.width, next.height));
    }
    return std::optional<Encoded>();
}

bool has_text(const std::optional<std::string>& value) {
    return value && !util::is_blank(*value);
}

std::string paragraph(std::string_view text) { return "<p>" + util::escape_html(text) + "</p>"; }

// ---- the document ----

struct Build {
    const FolderDraft& draft;
    SetBuilder builder;
    std::string store_key;

    fs::path resolved(const std::string& text) const { return resolve_in_root(draft.root, text); }

    Json store_object() {
        std::string name(util::trim(draft.store_name));
        if (name.empty()) name = "My Store";
        std::string key = slugify(name).substr(0, 64);
        while (!key.empty() && key.front() == '-') key.erase(key.begin());
        while (!key.empty() && key.back() == '-') key.pop_back();
        store_key = key.empty() ? std::string("my-store") : key;

        Json store = Json::object();
        store["store_key"] = store_key;
        store["store_name"] = name;
        store["description"] = paragraph(name);
        if (draft.banner) {
            auto placed = place_picture(builder, "store", resolved(*draft.banner), BANNER_BYTE_LIMIT);
            if (placed) {
                store["banner_path"] = *placed;
            } else {
                builder.notes.push_back("Your store banner was left out: " + placed.error() + ".");
            }
        }
        store["default_for_new_resources"] = true;
        return store;
    }

    Result<Json, std::string> resource_object(const ProductDraft& product) {
        const std::string& key = product.source_id;
        const std::string title(util::trim(product.title));
        Json resource = Json::object();
        resource["source_id"] = key;
        Json name_value = Json::object();
        name_value["name"] = "source";
        name_value["value"] = draft.source.empty() ? std::string("folder") : draft.source;
        resource["name_values"] = Json::array({name_value});
        resource["title"] = title;
        resource["description"] =
            util::is_blank(product.description) ? paragraph(title) : product.description;
        resource["price_cents"] = std::max<std::int64_t>(
            product.price_cents.value_or(draft.default_price_cents), 0);
        resource["subject"] = product.subject.empty() ? std::string("Unknown") : product.subject;
        Json grades = Json::array();
        for (const std::string& grade : product.grades) {
            const auto& codes = format::GRADE_CODES;
            if (std::find(codes.begin(), codes.end(), grade) != codes.end()) grades.push_back(grade);
        }
        if (!grades.empty()) resource["grades"] = std::move(grades);
        if (product.resource_type) {
            const auto& types = format::RESOURCE_TYPES;
            if (std::find(types.begin(), types.end(), *product.resource_type) != types.end()) {
                resource["resource_type"] = *product.resource_type;
            }
        }
        resource["store_key"] = store_key;
        resource["draft"] = true;

        if (product.cover) {
            auto placed = place_picture(builder, key, resolved(*product.cover), PICTURE_BYTE_LIMIT);
            if (placed) {
                resource["cover_path"] = *placed;
            } else {
                builder.notes.push_back(product.title + ": the cover picture could not be used (" +
                                        placed.error() + ").");
            }
        }
        Json previews = Json::array();
        std::size_t taken = 0;
        for (const std::string& preview : product.previews) {
            if (product.cover && preview == *product.cover) continue;
            if (taken == MAX_PREVIEWS) break;
            ++taken;
            auto placed = place_picture(builder, key, resolved(preview), PICTURE_BYTE_LIMIT);
            if (placed) {
                previews.push_back(*placed);
            } else {
                builder.notes.push_back(product.title + ": a preview picture was left out (" +
                                        placed.error() + ").");
            }
        }
        if (!previews.empty()) resource["previews"] = std::move(previews);

        if (product.sold_file) {
            const fs::path path = resolved(*product.sold_file);
            resource["file_path"] = place_file(builder, "files", key, path);
            auto digest = format::sha512_of_file(path);
            if (!digest) {
                const auto& error = digest.error();
                return fail("could not read " + util::repair_utf8(path.native()) + " (" +
                            (error.code ? util::error_to_text(error.code) : error.message) + ")");
            }
            resource["file_sha512"] = *digest;
            if (auto format = format_of_file(path)) resource["formats"] = Json::array({*format});
            Json included = Json::object();
            included["file_name"] = std::string(util::char_prefix(file_name_text(path), 256));
            included["file_type"] = display_kind(path);
            resource["included_files"] = Json::array({included});
        }
        if (product.preview_pdf) {
            const fs::path path = resolved(*product.preview_pdf);
            struct stat info {};
            const bool too_big = ::stat(path.c_str(), &info) == 0 &&
                                 static_cast<std::uint64_t>(info.st_size) > PREVIEW_PDF_LIMIT;
            if (lower_extension(path) != "pdf") {
                builder.notes.push_back(product.title +
                                        ": the preview file must be a PDF, so it was left out.");
            } else if (too_big) {
                builder.notes.push_back(product.title +
                                        ": the preview PDF is over 30 MB, so it was left out.");
            } else {
                resource["preview_pdf_path"] = place_file(builder, "files", key, path);
            }
        }
        if (product.preview_video) {
            const fs::path path = resolved(*product.preview_video);
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0 &&
                static_cast<std::uint64_t>(info.st_size) > PREVIEW_VIDEO_LIMIT) {
                builder.notes.push_back(product.title +
                                        ": the preview video is over 1 GB, so it was left out.");
            } else {
                resource["preview_video_path"] = place_file(builder, "files", key, path);
            }
        }
        return resource;
    }
};

Result<void, std::string> tidy(const fs::path& set_folder) {
    for (const char* folder : {"images", "files"}) {
        const fs::path entry = set_folder / folder;
        struct stat info {};
        if (::stat(entry.c_str(), &info) != 0) continue;
        std::error_code error;
        // Removes a link itself, never what it points to.
        fs::remove_all(entry, error);
        if (error) {
            return fail("could not tidy " + util::repair_utf8(entry.native()) + " (" +
                        util::error_to_text(error) + ")");
        }
    }
    for (const std::string_view file : {std::string_view("import.json"), format::LINKS_FILE_NAME}) {
        const fs::path entry = set_folder / file;
        struct stat info {};
        if (::stat(entry.c_str(), &info) != 0) continue;
        std::error_code error;
        fs::remove(entry, error);
        if (error) return fail(util::error_to_text(error));
    }
    return {};
}

}  // namespace

std::string safe_file_name(std::string_view name) {
    std::string text;
    text.reserve(name.size());
    std::size_t pos = 0;
    while (pos < name.size()) {
        const std::size_t start = pos;
        const char32_t cp = util::decode_utf8(name, pos);
        const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
        if (cp == U'/' || cp == U'\\' || control) {
            text += '-';
        } else {
            text.append(name.substr(start, pos - start));
        }
    }
    text = collapse_dots(std::move(text));
    text = std::string(util::trim(text));
    text.erase(0, std::min(text.find_first_not_of('.'), text.size()));
    if (text.empty()) return "file";
    if (util::char_length(text) > 200) {
        const std::string extension = split_file_name(text).extension;
        std::string cut(util::char_prefix(text, 190));
        if (!extension.empty()) cut += "." + util::to_lower(extension);
        text = collapse_dots(std::move(cut));
    }
    return text;
}

std::string place_file(SetBuilder& builder, std::string_view kind, std::string_view key,
                       const fs::path& path) {
    const std::string safe = safe_file_name(file_name_text(path));
    const FileNameParts parts = split_file_name(safe);
    // The format's file patterns count letter case, so the extension is written in lower case.
    const std::string name =
        parts.extension.empty() ? safe : parts.stem + "." + util::to_lower(parts.extension);
    const std::string chosen =
        free_name(builder, std::string(kind) + "/" + std::string(key) + "/", name);
    builder.links.emplace(chosen, path);
    return chosen;
}

Result<std::string, std::string> place_picture(SetBuilder& builder, std::string_view key,
                                               const fs::path& path, std::uint64_t limit) {
    struct stat info {};
    const std::string shown = util::repair_utf8(path.native());
    if (::stat(path.c_str(), &info) != 0) {
        return fail("could not open " + shown + " (" + util::error_to_text(last_error()) + ")");
    }
    if (!S_ISREG(info.st_mode)) return fail("could not open " + shown + " (not a regular file)");
    const std::string extension = lower_extension(path);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const bool usable = extension == "png" || extension == "jpg" || extension == "jpeg" ||
                        extension == "webp";
    if (size <= limit && usable) return place_file(builder, "images", key, path);

    const bool over = size > limit;
    const std::string relative = make_relative_path(builder.root, path);
    // The key becomes part of a path that is written.
    if (!key_fits_a_file_name(key)) {
        return fail(relative + ": this product's id cannot be used in a picture's file name");
    }
    auto picture = open_picture(path);
    if (!picture) return fail(relative + ": " + picture.error());
    auto encoded = encode_within(std::move(*picture), limit);
    if (!encoded) return fail(relative + ": " + encoded.error());
    if (!*encoded) return fail(relative + ": the picture is too large to make small enough");

    const std::string name_text = file_name_text(path);
    const std::string stem = safe_file_name(name_text.empty() ? "file" : split_file_name(name_text).stem);
    const std::string name = free_name(builder, "images/" + std::string(key) + "/",
                                       stem + "-veldramart." + (*encoded)->extension);
    if (auto stored = write_bytes(resolve_in_root(builder.set_folder, name), (*encoded)->bytes);
        !stored) {
        return fail(std::move(stored).error());
    }
    if (over) builder.shrunk_pictures.push_back(relative);
    builder.written.insert(name);
    return name;
}

std::optional<std::string> format_of_file(const fs::path& path) {
    static const std::map<std::string, std::string, std::less<>> codes = {
        {"pdf", "pdf"},
        {"doc", "microsoft_word"},           {"docx", "microsoft_word"},
        {"ppt", "microsoft_powerpoint"},     {"pptx", "microsoft_powerpoint"},
        {"xls", "microsoft_excel"},          {"xlsx", "microsoft_excel"},
        {"pub", "microsoft_publisher"},
        {"png", "image"},                    {"jpg", "image"},          {"jpeg", "image"},
        {"mp3", "audio"},                    {"wav", "audio"},
        {"mp4", "video"},                    {"mov", "video"},          {"webm", "video"},
        {"epub", "ebook"},
        {"notebook", "smart_notebook"},
        {"flipchart", "activeinspire_flipchart"},
    };
    const auto it = codes.find(lower_extension(path));
    if (it == codes.end()) return std::nullopt;
    return it->second;
}

std::string display_kind(const fs::path& path) {
    const std::string extension = lower_extension(path);
    for (const char* known : {"pptx", "docx", "xlsx", "pdf", "zip", "png", "mp3", "mp4"}) {
        if (extension == known) return util::to_upper(extension);
    }
    return "other";
}

Json draft_reviews(const std::vector<ReviewDraft>& reviews, const std::set<std::string>& included_ids) {
    Json list = Json::array();
    for (const ReviewDraft& review : reviews) {
        if (!included_ids.contains(review.source_id)) continue;
        Json object = Json::object();
        object["source_id"] = review.source_id;
        object["rating"] = review.rating;
        object["body"] = review.body;
        const std::pair<const char*, const std::optional<std::string>*> optional_texts[] = {
            {"title", &review.title},
            {"reviewer", &review.reviewer},
            {"listing_url", &review.listing_url},
            {"reviewed_on", &review.reviewed_on},
            {"review_source_id", &review.review_source_id},
        };
        for (const auto& [key, value] : optional_texts) {
            if (has_text(*value)) object[key] = **value;
        }
        if (has_text(review.reply)) {
            Json reply = Json::object();
            reply["body"] = *review.reply;
            if (has_text(review.replied_on)) reply["replied_on"] = *review.replied_on;
            object["reply"] = std::move(reply);
        }
        list.push_back(std::move(object));
    }
    return list;
}

std::mutex& set_folder_lock(const fs::path& set_folder) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    const std::lock_guard<std::mutex> held(guard);
    auto& lock = locks[set_folder.native()];
    if (!lock) lock = std::make_unique<std::mutex>();
    return *lock;
}

Result<BuiltSet, std::string> build_set_from_draft(const FolderDraft& draft, const fs::path& set_folder) {
    const std::lock_guard<std::mutex> held(set_folder_lock(set_folder));
    return build_set_in_held_folder(draft, set_folder);
}

Result<BuiltSet, std::string> build_set_in_held_folder(const FolderDraft& draft, const fs::path& set_folder) {
    std::error_code error;
    fs::create_directories(set_folder, error);
    if (error) {
        return fail("could not make " + util::repair_utf8(set_folder.native()) + " (" +
                    util::error_to_text(error) + ")");
    }
    if (auto tidied = tidy(set_folder); !tidied) return fail(std::move(tidied).error());

    Build build{draft, SetBuilder{}, {}};
    build.builder.root = draft.root;
    build.builder.set_folder = set_folder;
    Json document = Json::object();
    document["format_version"] = 1;
    document["stores"] = Json::array({build.store_object()});
    Json resources = Json::array();
    std::set<std::string> included;
    for (const ProductDraft& product : draft.products) {
        if (!product.include) continue;
        resources.push_back(VD_TRY(build.resource_object(product)));
        included.insert(product.source_id);
    }
    document["resources"] = std::move(resources);
    Json reviews = draft_reviews(draft.reviews, included);
    if (!reviews.empty()) document["reviews"] = std::move(reviews);

    auto written = util::write_file_atomically(set_folder / "import.json",
                                               util::dump_pretty(document) + "\n");
    if (!written) {
        return fail("could not write the product list (" + util::error_to_text(written.error().code) +
                    ")");
    }
    Json links = Json::object();
    for (const auto& [name, path] : build.builder.links) links[name] = util::repair_utf8(path.native());
    written = util::write_file_atomically(set_folder / format::LINKS_FILE_NAME, util::dump_pretty(links));
    if (!written) return fail(util::error_to_text(written.error().code));

    return BuiltSet{std::move(build.builder.shrunk_pictures), std::move(build.builder.notes)};
}

}  // namespace vd::drafts
