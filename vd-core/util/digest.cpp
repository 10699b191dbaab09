#include "vd-core/util/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace vd::util {

struct StreamDigest::Impl {
    EVP_MD_CTX* context = nullptr;
    bool finished = false;

    explicit Impl(Kind kind) : context(EVP_MD_CTX_new()) {
        const EVP_MD* md = kind == Kind::sha256 ? EVP_sha256() : EVP_sha512();
        if (context == nullptr || EVP_DigestInit_ex(context, md, nullptr) != 1) {
            // Only an exhausted allocator or a broken libcrypto gets here; a wrong digest
            // must never pass as a right one.
            std::abort();
        }
    }
    Impl() : context(EVP_MD_CTX_new()) {
        if (context == nullptr) std::abort();
    }
    ~Impl() { EVP_MD_CTX_free(context); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

StreamDigest::StreamDigest(Kind kind) : m_impl(std::make_unique<Impl>(kind)) {}
StreamDigest::StreamDigest(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
StreamDigest::~StreamDigest() = default;
StreamDigest::StreamDigest(StreamDigest&&) noexcept = default;
StreamDigest& StreamDigest::operator=(StreamDigest&&) noexcept = default;

StreamDigest StreamDigest::clone() const {
    auto copy = std::make_unique<Impl>();
    if (m_impl->finished || EVP_MD_CTX_copy_ex(copy->context, m_impl->context) != 1) {
        std::abort();  // cloning a finished digest is a programming error
    }
    return StreamDigest(std::move(copy));
}

void StreamDigest::update(std::span<const std::byte> data) {
    if (!data.empty() && !m_impl->finished) {
        EVP_DigestUpdate(m_impl->context, data.data(), data.size());
    }
}

void StreamDigest::update(std::string_view data) {
    update(std::as_bytes(std::span<const char>(data.data(), data.size())));
}

std::vector<unsigned char> StreamDigest::bytes() {
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (m_impl->finished || EVP_DigestFinal_ex(m_impl->context, out.data(), &length) != 1) {
        std::abort();  // finishing twice is a programming error
    }
    m_impl->finished = true;
    out.resize(length);
    return out;
}

std::string StreamDigest::hex() {
    const auto digest = bytes();
    return to_hex(digest);
}

std::string sha256_hex(std::string_view data) {
    StreamDigest digest(StreamDigest::Kind::sha256);
    digest.update(data);
    return digest.hex();
}

std::string sha512_hex(std::string_view data) {
    StreamDigest digest(StreamDigest::Kind::sha512);
    digest.update(data);
    return digest.hex();
}

std::vector<unsigned char> sha256_bytes(std::string_view data) {
    StreamDigest digest(StreamDigest::Kind::sha256);
    digest.update(data);
    return digest.bytes();
}

std::string to_hex(std::span<const unsigned char> data) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (const unsigned char b : data) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0F]);
    }
    return out;
}

namespace {

std::string encode(std::span<const unsigned char> data, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                                data[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out += "=";
    }
    return out;
}

constexpr const char* STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::span<const unsigned char> as_unsigned(std::string_view data) {
    return {reinterpret_cast<const unsigned char*>(data.data()), data.size()};
}

}  // namespace

std::string base64_encode(std::span<const unsigned char> data) {
    return encode(data, STANDARD, true);
}

std::string base64url_encode(std::span<const unsigned char> data) {
    return encode(data, URL_SAFE, false);
}

std::string base64_encode(std::string_view data) {
    return base64_encode(as_unsigned(data));
}

std::string base64url_encode(std::string_view data) {
    return base64url_encode(as_unsigned(data));
}

}  // namespace vd::util
