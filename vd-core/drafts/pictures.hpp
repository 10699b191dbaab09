// File: drafts/pictures.hpp
// The one wrapper of the picture library (libvips): opening a picture with the loader its
// extension names, within a memory bound checked from the header before decoding; converting
// to 8-bit RGB; resizing to an exact size with Lanczos 3; encoding PNG and JPEG to memory,
// stopping as soon as the bytes pass a cap. The library is started once per process with its
// operation cache off. A Picture holds decoded pixels in memory; different Pictures may be
// used from different threads at once, one Picture from one thread at a time.
#pragma once

#include "vd-core/util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vd::drafts {

inline constexpr std::uint64_t PICTURE_OPEN_LIMIT = 512ull * 1024 * 1024;

struct PictureSize {
    int width = 0;
    int height = 0;

    bool operator==(const PictureSize&) const = default;
};

// One shrinking step: three quarters of each side, the smaller factor for both, rounded.
[[nodiscard]] PictureSize shrink_size(int width, int height);

class Picture {
public:
    Picture();
    ~Picture();
    Picture(const Picture&);
    Picture& operator=(const Picture&);
    Picture(Picture&&) noexcept;
    Picture& operator=(Picture&&) noexcept;

    [[nodiscard]] int width() const;
    [[nodiscard]] int height() const;
    [[nodiscard]] int bands() const;
    [[nodiscard]] bool has_alpha() const;

    // sRGB, 8 bits per channel, alpha dropped (not blended); grey and 16-bit keep their tones.
    [[nodiscard]] Result<Picture, std::string> to_rgb8() const;
    [[nodiscard]] Result<Picture, std::string> resize_exact(int width, int height) const;

    // The encoded bytes; nullopt when they would pass `cap` bytes; the encoder's message on
    // failure. JPEG is always 4:2:0, PNG compression 6; metadata is not kept.
    [[nodiscard]] Result<std::optional<std::string>, std::string> encode_png(std::uint64_t cap) const;
    [[nodiscard]] Result<std::optional<std::string>, std::string> encode_jpeg(int quality,
                                                                            std::uint64_t cap) const;

    struct Impl;

private:
    explicit Picture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;

    friend struct PictureAccess;
};

// Opens and decodes a PNG, JPEG, WebP, GIF (first frame) or BMP picture by its extension,
// upright by its orientation tag. Errors read "could not read the picture ({reason})".
[[nodiscard]] Result<Picture, std::string> open_picture(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes = PICTURE_OPEN_LIMIT);

// A JPEG of the picture scaled to fit a `box` by `box` square (proportions kept, each side
// rounded and at least 1; smaller pictures are enlarged), sRGB, alpha dropped, made in memory.
// Opens the file as open_picture does (a JPEG decodes at a reduced scale where that still
// covers the preview). Errors: open_picture's texts, or the encoder's message alone.
[[nodiscard]] Result<std::string, std::string> preview_jpeg(const std::filesystem::path& path, int box,
                                                            int quality);

// The size of a picture of width x height scaled to fit the box.
[[nodiscard]] PictureSize preview_size(int width, int height, int box);

}  // namespace vd::drafts
