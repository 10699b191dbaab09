// File: util/digest.hpp
// SHA-256 and SHA-512 (OpenSSL EVP) over bytes or streamed input, as lower-case hex, and
// Base64 in the standard and the URL-safe (unpadded) alphabets. A `Sha*` object is used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vd::util {

// Streamed digest. `update` any number of times, then `hex` (or `bytes`) once.
class StreamDigest {
public:
    enum class Kind { sha256, sha512 };
    explicit StreamDigest(Kind kind);
    ~StreamDigest();
    StreamDigest(StreamDigest&&) noexcept;
    StreamDigest& operator=(StreamDigest&&) noexcept;
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;

    // An independent copy of the digest so far (EVP_MD_CTX_copy_ex); not of a finished one.
    [[nodiscard]] StreamDigest clone() const;

    void update(std::span<const std::byte> data);
    void update(std::string_view data);
    // Finishes the digest; the object may not be updated afterwards.
    [[nodiscard]] std::vector<unsigned char> bytes();
    [[nodiscard]] std::string hex();

private:
    struct Impl;
    explicit StreamDigest(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

[[nodiscard]] std::string sha256_hex(std::string_view data);
[[nodiscard]] std::string sha512_hex(std::string_view data);
[[nodiscard]] std::vector<unsigned char> sha256_bytes(std::string_view data);

[[nodiscard]] std::string to_hex(std::span<const unsigned char> data);

[[nodiscard]] std::string base64_encode(std::span<const unsigned char> data);         // padded
[[nodiscard]] std::string base64url_encode(std::span<const unsigned char> data);      // no padding
[[nodiscard]] std::string base64_encode(std::string_view data);
[[nodiscard]] std::string base64url_encode(std::string_view data);

}  // namespace vd::util
