// File: tests/support/pictures.hpp
// Pictures made at test time with the picture library: seeded noise (the same bytes on every
// run), written in a chosen format, depth and orientation; a PNG whose header declares a
// huge picture; a plain BMP; and sparse files of a chosen size. Used by one test at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vd::test {

struct NoiseOptions {
    int width = 64;
    int height = 48;
    int bands = 3;          // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    bool sixteen_bit = false;
    double blur = 0.0;      // a Gaussian blur's sigma: larger gives smaller files
    int quality = 90;       // for JPEG and WebP
    int compression = 6;    // for PNG
    int orientation = 0;    // an EXIF orientation tag for JPEG (0: none)
    std::uint32_t seed = 1;
};

// Writes seeded noise to `path` in the format its extension names (png, jpg, webp, gif, tif).
void write_noise_picture(const std::filesystem::path& path, const NoiseOptions& options = {});

// A flat picture of one grey value (0..65535 for 16 bits, else 0..255), PNG.
void write_flat_png(const std::filesystem::path& path, int width, int height, int bands,
                    bool sixteen_bit, int value);

// A 24-bit uncompressed BMP of one colour.
void write_bmp(const std::filesystem::path& path, int width, int height);

// A PNG of 65 bytes whose header declares 40000 x 40000 RGBA.
void write_header_bomb_png(const std::filesystem::path& path);

// A sparse file of exactly `size` bytes.
void write_sparse_file(const std::filesystem::path& path, std::uint64_t size);

// Width, height and the mean of the first band of a picture file, decoded by the library.
struct PictureFacts {
    int width = 0;
    int height = 0;
    int bands = 0;
    double mean = 0;
};
PictureFacts picture_facts(const std::filesystem::path& path);

}  // namespace vd::test
