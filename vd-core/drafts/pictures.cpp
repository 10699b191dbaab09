#include "vd-core/drafts/pictures.hpp"

#include "vd-core/util/error_text.hpp"
#include "vd-core/util/text.hpp"

#include <vips/vips8>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace vd::drafts {

struct Picture::Impl {
    vips::VImage image;
};

struct PictureAccess {
    static Picture wrap(vips::VImage image) {
        return Picture(std::make_unique<Picture::Impl>(Picture::Impl{std::move(image)}));
    }
    static const vips::VImage& image(const Picture& picture) { return picture.m_impl->image; }
};

namespace {

// Warnings the library logs instead of raising an error ("Not a PNG file"), per thread.
thread_local std::string t_warnings;

void keep_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    if (message == nullptr) return;
    if (!t_warnings.empty()) t_warnings += "; ";
    t_warnings += message;
}

void start_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("veldramart-uploader") != 0) return;
        // A replaced file must not read back as the old pixels.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
        // The codecs decode and encode serially; more workers than two only add buffers
        // (a 24-megapixel cover took 30% more memory and more time with one per core).
        vips_concurrency_set(2);
        g_log_set_handler("VIPS",
                          static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                      G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                          keep_warning, nullptr);
    });
}

// The library's message made one line, or the warnings it logged, or a word.
std::string library_message(const char* what) {
    std::string text = util::one_line(what != nullptr ? what : "");
    vips_error_clear();
    if (text.empty()) text = util::one_line(t_warnings);
    if (text.empty()) text = "the picture library gave no reason";
    return text;
}

std::string read_failure(std::string_view reason) {
    return "could not read the picture (" + std::string(reason) + ")";
}

std::uint64_t bytes_per_sample(VipsBandFormat format) {
    const auto size = vips_format_sizeof(format);
    return size > 0 ? static_cast<std::uint64_t>(size) : 8;
}

// The loader an extension names; BMP only after its "BM" signature, since the general loader
// that reads it would take any content.
std::optional<const char*> loader_for(const std::filesystem::path& path, std::string* reason) {
    std::string name = util::repair_utf8(path.filename().native());
    const std::size_t dot = name.rfind('.');
    const std::string ext =
        dot == std::string::npos || dot == 0 ? std::string() : util::to_lower(name.substr(dot + 1));
    if (ext == "png") return "pngload";
    if (ext == "jpg" || ext == "jpeg") return "jpegload";
    if (ext == "webp") return "webpload";
    if (ext == "gif") return "gifload";
    if (ext == "bmp") {
        char head[2] = {};
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        const bool bm = fd >= 0 && ::read(fd, head, 2) == 2 && head[0] == 'B' && head[1] == 'M';
        if (fd >= 0) ::close(fd);
        if (bm) return "magickload";
        *reason = "not a BMP file";
        return std::nullopt;
    }
    *reason = "not a PNG, JPEG, WebP, GIF or BMP file";
    return std::nullopt;
}

// Collects encoded bytes up to a cap; past it the write fails and `over` is set.
struct CappedBytes {
    std::string bytes;
    std::uint64_t cap = 0;
    bool over = false;
};

gint64 write_capped(VipsTargetCustom*, const void* data, gint64 length, gpointer user) {
    auto* out = static_cast<CappedBytes*>(user);
    if (length < 0 || out->bytes.size() + static_cast<std::uint64_t>(length) > out->cap) {
        out->over = true;
        return -1;
    }
    out->bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
    return length;
}

template <typename Save>
Result<std::optional<std::string>, std::string> encode_capped(std::uint64_t cap, Save save) {
    start_library();
    CappedBytes out;
    out.cap = cap;
    // Reserved up front, so growing never holds two copies; untouched pages cost nothing.
    out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(cap, 64ull << 20)));
    VipsTargetCustom* custom = vips_target_custom_new();
    g_signal_connect(custom, "write", G_CALLBACK(write_capped), &out);
    vips::VTarget target(VIPS_TARGET(custom));
    t_warnings.clear();
    try {
        save(target);
    } catch (const vips::VError& error) {
        if (out.over) {
            vips_error_clear();
            return std::optional<std::string>();
        }
        return fail(library_message(error.what()));
    }
    if (out.over) return std::optional<std::string>();
    return std::optional<std::string>(std::move(out.bytes));
}

}  // namespace

PictureSize shrink_size(int width, int height) {
    const int target_width = 3 * width / 4;
    const int target_height = 3 * height / 4;
    const double factor = std::min(static_cast<double>(target_width) / width,
                                   static_cast<double>(target_height) / height);
    const auto scaled = [&](int side) {
        return std::max(1, static_cast<int>(std::lround(side * factor)));
    };
    return {scaled(width), scaled(height)};
}

Picture::Picture() : m_impl(std::make_unique<Impl>()) {}
Picture::~Picture() = default;
Picture::Picture(const Picture& other) : m_impl(std::make_unique<Impl>(*other.m_impl)) {}
Picture& Picture::operator=(const Picture& other) {
    if (this != &other) m_impl = std::make_unique<Impl>(*other.m_impl);
    return *this;
}
Picture::Picture(Picture&&) noexcept = default;
Picture& Picture::operator=(Picture&&) noexcept = default;
Picture::Picture(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

int Picture::width() const { return m_impl->image.width(); }
int Picture::height() const { return m_impl->image.height(); }
int Picture::bands() const { return m_impl->image.bands(); }
bool Picture::has_alpha() const { return m_impl->image.has_alpha(); }

Result<Picture, std::string> Picture::to_rgb8() const {
    start_library();
    t_warnings.clear();
    try {
        const vips::VImage& image = m_impl->image;
        if (image.bands() == 3 && image.format() == VIPS_FORMAT_UCHAR &&
            image.interpretation() == VIPS_INTERPRETATION_sRGB) {
            return *this;  // shares the pixels
        }
        // The colour conversion scales 16-bit values; a cast would clamp them.
        vips::VImage rgb = m_impl->image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (rgb.bands() > 3) rgb = rgb.extract_band(0, vips::VImage::option()->set("n", 3));
        if (rgb.format() != VIPS_FORMAT_UCHAR) rgb = rgb.cast(VIPS_FORMAT_UCHAR);
        return PictureAccess::wrap(rgb.copy_memory());
    } catch (const vips::VError& error) {
        return fail(library_message(error.what()));
    }
}

Result<Picture, std::string> Picture::resize_exact(int width, int height) const {
    start_library();
    t_warnings.clear();
    try {
        const vips::VImage& image = m_impl->image;
        // One factor per side: a single factor misses by a pixel for some sizes.
        const double hscale = static_cast<double>(width) / image.width();
        const double vscale = static_cast<double>(height) / image.height();
        vips::VImage resized = image.resize(
            hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
        if (resized.width() != width || resized.height() != height) {
            resized = resized.gravity(VIPS_COMPASS_DIRECTION_NORTH_WEST, width, height,
                                      vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        return PictureAccess::wrap(resized.copy_memory());
    } catch (const vips::VError& error) {
        return fail(library_message(error.what()));
    }
}

Result<std::optional<std::string>, std::string> Picture::encode_png(std::uint64_t cap) const {
    return encode_capped(cap, [&](vips::VTarget& target) {
        m_impl->image.pngsave_target(
            target, vips::VImage::option()->set("compression", 6)->set("strip", true));
    });
}

Result<std::optional<std::string>, std::string> Picture::encode_jpeg(int quality,
                                                                     std::uint64_t cap) const {
    return encode_capped(cap, [&](vips::VTarget& target) {
        m_impl->image.jpegsave_target(
            target, vips::VImage::option()
                        ->set("Q", quality)
                        ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                        ->set("strip", true));
    });
}

namespace {

// The named loader of a regular file, or the reason there is none.
Result<const char*, std::string> checked_loader(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return fail(read_failure(util::error_to_text(std::error_code(errno, std::system_category()))));
    }
    // A FIFO or a device would hang the decoder.
    if (!S_ISREG(info.st_mode)) return fail(read_failure("not a regular file"));
    std::string reason;
    const auto loader = loader_for(path, &reason);
    if (!loader) return fail(read_failure(reason));
    return *loader;
}

// The undecoded picture (header read), refused when its pixels would pass `max_bytes`.
Result<vips::VImage, std::string> load_header(const char* loader, const std::filesystem::path& path,
                                              std::uint64_t max_bytes, int shrink) {
    vips::VImage image;
    auto* options = vips::VImage::option()
                        ->set("filename", path.c_str())
                        ->set("access", VIPS_ACCESS_SEQUENTIAL)
                        ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    if (shrink > 1) options = options->set("shrink", shrink);
    vips::VImage::call(loader, options->set("out", &image));
    // The header says how much memory the pixels need; a tiny file may declare gigabytes.
    const std::uint64_t needed = static_cast<std::uint64_t>(image.width()) *
                                 static_cast<std::uint64_t>(image.height()) *
                                 static_cast<std::uint64_t>(image.bands()) * bytes_per_sample(image.format());
    if (needed > max_bytes) {
        return fail(read_failure("the picture needs more than " + std::to_string(max_bytes / (1024 * 1024)) +
                                 " MiB to open"));
    }
    return image;
}

bool swaps_sides(const vips::VImage& image) {
    const int orientation = vips_image_get_orientation(image.get_image());
    return orientation >= 5 && orientation <= 8;
}

}  // namespace

PictureSize preview_size(int width, int height, int box) {
    const double ratio = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
    const auto side = [&](int length) {
        return std::max(1, static_cast<int>(std::lround(static_cast<double>(length) * ratio)));
    };
    return {side(width), side(height)};
}

Result<std::string, std::string> preview_jpeg(const std::filesystem::path& path, int box, int quality) {
    start_library();
    const char* loader = VD_TRY(checked_loader(path));
    t_warnings.clear();
    try {
        vips::VImage image = VD_TRY(load_header(loader, path, PICTURE_OPEN_LIMIT, 1));
        const bool swapped = swaps_sides(image);
        const int width = swapped ? image.height() : image.width();
        const int height = swapped ? image.width() : image.height();
        const PictureSize size = preview_size(width, height, box);
        if (std::string_view(loader) == "jpegload") {
            // The largest reduced decode whose both sides still cover the preview.
            for (const int shrink : {8, 4, 2}) {
                if (width / shrink >= size.width && height / shrink >= size.height) {
                    image = VD_TRY(load_header(loader, path, PICTURE_OPEN_LIMIT, shrink));
                    break;
                }
            }
        }
        vips::VImage decoded = image.copy_memory();
        if (vips_image_get_orientation(decoded.get_image()) > 1) decoded = decoded.autorot();
        // One factor per side: a single factor misses by a pixel for some sizes.
        const double hscale = static_cast<double>(size.width) / decoded.width();
        const double vscale = static_cast<double>(size.height) / decoded.height();
        vips::VImage small = decoded.resize(hscale, vips::VImage::option()->set("vscale", vscale));
        if (small.width() != size.width || small.height() != size.height) {
            small = small.gravity(VIPS_COMPASS_DIRECTION_NORTH_WEST, size.width, size.height,
                                  vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        vips::VImage rgb = small.colourspace(VIPS_INTERPRETATION_sRGB);
        if (rgb.bands() > 3) rgb = rgb.extract_band(0, vips::VImage::option()->set("n", 3));
        if (rgb.format() != VIPS_FORMAT_UCHAR) rgb = rgb.cast(VIPS_FORMAT_UCHAR);
        auto encoded = encode_capped(PICTURE_OPEN_LIMIT, [&](vips::VTarget& target) {
            rgb.jpegsave_target(target, vips::VImage::option()->set("Q", quality)->set("strip", true));
        });
        if (!encoded) return fail(std::move(encoded).error());
        if (!*encoded) return fail(std::string("the preview is too large"));
        return std::move(**encoded);
    } catch (const vips::VError& error) {
        return fail(read_failure(library_message(error.what())));
    }
}

Result<Picture, std::string> open_picture(const std::filesystem::path& path, std::uint64_t max_bytes) {
    start_library();
    const char* loader = VD_TRY(checked_loader(path));

    t_warnings.clear();
    try {
        vips::VImage image = VD_TRY(load_header(loader, path, max_bytes, 1));
        // Decoding happens here, so a damaged file fails inside this step; then upright.
        vips::VImage decoded = image.copy_memory();
        if (vips_image_get_orientation(decoded.get_image()) > 1) {
            decoded = decoded.autorot().copy_memory();
        }
        return PictureAccess::wrap(std::move(decoded));
    } catch (const vips::VError& error) {
        return fail(read_failure(library_message(error.what())));
    }
}

}  // namespace vd::drafts
