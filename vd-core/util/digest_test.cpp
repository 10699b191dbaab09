#include "vd-core/util/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vd::util {
namespace {

TEST(Digest, KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha512_hex("abc"),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    const auto bytes = sha256_bytes("abc");
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(to_hex(bytes), sha256_hex("abc"));
}

TEST(Digest, StreamedEqualsOneShot) {
    std::string data;
    for (int i = 0; i < 10'000; ++i) data += static_cast<char>(i * 7);
    for (const auto kind : {StreamDigest::Kind::sha256, StreamDigest::Kind::sha512}) {
        StreamDigest streamed(kind);
        for (std::size_t at = 0; at < data.size(); at += 333) {
            streamed.update(std::string_view(data).substr(at, 333));
        }
        streamed.update(std::span<const std::byte>());
        StreamDigest moved = std::move(streamed);
        EXPECT_EQ(moved.hex(), kind == StreamDigest::Kind::sha256 ? sha256_hex(data)
                                                                  : sha512_hex(data));
    }
}

TEST(Digest, CloneGoesOnAlone) {
    StreamDigest digest(StreamDigest::Kind::sha256);
    digest.update("ab");
    StreamDigest copy = digest.clone();
    copy.update("c");
    digest.update("x");
    EXPECT_EQ(copy.hex(), sha256_hex("abc"));
    StreamDigest late = digest.clone();
    EXPECT_EQ(digest.hex(), sha256_hex("abx"));
    EXPECT_EQ(late.hex(), sha256_hex("abx"));
}

TEST(Base64, StandardAndUrlSafe) {
    struct Case {
        std::string data;
        std::string standard;
        std::string url;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/", "-_-_"},
        {"\xFF\xFE", "//4=", "__4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(base64_encode(c.data), c.standard);
        EXPECT_EQ(base64url_encode(c.data), c.url);
        const std::span<const unsigned char> bytes(
            reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size());
        EXPECT_EQ(base64_encode(bytes), c.standard);
        EXPECT_EQ(base64url_encode(bytes), c.url);
    }
}

}  // namespace
}  // namespace vd::util
