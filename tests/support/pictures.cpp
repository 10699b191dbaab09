#include "tests/support/pictures.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <fstream>
#include <mutex>
#include <vector>

namespace vd::test {

namespace {

void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("vd-tests") != 0) ADD_FAILURE() << "cannot start the picture library";
        vips_cache_set_max(0);
    });
}

void save(const vips::VImage& image, const std::filesystem::path& path, const NoiseOptions& options) {
    const std::string ext = path.extension().string();
    if (ext == ".jpg" || ext == ".jpeg") {
        image.jpegsave(path.c_str(), vips::VImage::option()->set("Q", options.quality));
    } else if (ext == ".webp") {
        image.webpsave(path.c_str(), vips::VImage::option()->set("Q", options.quality));
    } else if (ext == ".gif") {
        image.gifsave(path.c_str());
    } else if (ext == ".tif") {
        image.tiffsave(path.c_str());
    } else {
        image.pngsave(path.c_str(), vips::VImage::option()->set("compression", options.compression));
    }
}

std::uint32_t crc32_of(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void append_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void append_chunk(std::string& out, const char* type, const std::string& data) {
    append_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    append_u32(out, crc32_of(body));
}

void write_all(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace

void write_noise_picture(const std::filesystem::path& path, const NoiseOptions& options) {
    start();
    try {
        std::vector<vips::VImage> planes;
        for (int b = 0; b < options.bands; ++b) {
            planes.push_back(vips::VImage::gaussnoise(
                options.width, options.height,
                vips::VImage::option()->set("sigma", 60.0)->set("mean", 128.0)->set(
                    "seed", static_cast<int>(options.seed * 31 + static_cast<std::uint32_t>(b)))));
        }
        vips::VImage image = planes.size() == 1 ? planes[0] : vips::VImage::bandjoin(planes);
        if (options.blur > 0) image = image.gaussblur(options.blur);
        image = image.cast(VIPS_FORMAT_UCHAR);
        if (options.sixteen_bit) image = (image * 256).cast(VIPS_FORMAT_USHORT);
        const bool grey = options.bands <= 2;
        image = image.copy(vips::VImage::option()->set(
            "interpretation", grey ? (options.sixteen_bit ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                                   : (options.sixteen_bit ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)));
        if (options.orientation > 0) {
            image = image.copy();
            image.set(VIPS_META_ORIENTATION, options.orientation);
        }
        save(image, path, options);
    } catch (const vips::VError& error) {
        ADD_FAILURE() << "cannot make " << path << ": " << error.what();
    }
}

void write_flat_png(const std::filesystem::path& path, int width, int height, int bands,
                    bool sixteen_bit, int value) {
    start();
    try {
        vips::VImage image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", bands)) + value;
        image = image.cast(sixteen_bit ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
        const bool grey = bands <= 2;
        image = image.copy(vips::VImage::option()->set(
            "interpretation", grey ? (sixteen_bit ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                                   : (sixteen_bit ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)));
        image.pngsave(path.c_str(), vips::VImage::option()->set("compression", 0));
    } catch (const vips::VError& error) {
        ADD_FAILURE() << "cannot make " << path << ": " << error.what();
    }
}

void write_bmp(const std::filesystem::path& path, int width, int height) {
    const int row = (width * 3 + 3) / 4 * 4;
    const std::uint32_t pixels = static_cast<std::uint32_t>(row * height);
    std::string bytes = "BM";
    const auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const auto le16 = [&](std::uint16_t v) {
        bytes += static_cast<char>(v & 0xFF);
        bytes += static_cast<char>(v >> 8);
    };
    le32(54 + pixels);
    le32(0);
    le32(54);
    le32(40);
    le32(static_cast<std::uint32_t>(width));
    le32(static_cast<std::uint32_t>(height));
    le16(1);
    le16(24);
    le32(0);
    le32(pixels);
    le32(2835);
    le32(2835);
    le32(0);
    le32(0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < row; ++x) bytes += static_cast<char>(x < width * 3 ? (x * 7 + y * 3) & 0xFF : 0);
    }
    write_all(path, bytes);
}

void write_header_bomb_png(const std::filesystem::path& path) {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    std::string header;
    append_u32(header, 40000);
    append_u32(header, 40000);
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA
    append_chunk(bytes, "IHDR", header);
    append_chunk(bytes, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    append_chunk(bytes, "IEND", "");
    write_all(path, bytes);
}

void write_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
    write_all(path, "");
    std::filesystem::resize_file(path, size);
}

PictureFacts picture_facts(const std::filesystem::path& path) {
    start();
    PictureFacts facts;
    try {
        vips::VImage image = vips::VImage::new_from_file(path.c_str());
        facts.width = image.width();
        facts.height = image.height();
        facts.bands = image.bands();
        facts.mean = image.extract_band(0).avg();
    } catch (const vips::VError& error) {
        ADD_FAILURE() << "cannot read " << path << ": " << error.what();
    }
    return facts;
}

}  // namespace vd::test
