#include "app/picture_commands.hpp"

#include "tests/support/pictures.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/drafts/pictures.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <vips/vips8>

#include <cmath>

namespace vd::app {
namespace {

namespace fs = std::filesystem;

std::string decoded_base64(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    EXPECT_GE(n, 0);
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    out.resize(static_cast<std::size_t>(std::max(n, 0)) - padding);
    return out;
}

class PictureTest : public ::testing::Test {
protected:
    // The facts of the JPEG in a `picture` answer.
    test::PictureFacts preview(std::string_view root, std::string_view path) {
        const auto answer = picture(root, path);
        EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
        if (!answer) return {};
        const std::string prefix = "data:image/jpeg;base64,";
        EXPECT_EQ(answer->rfind(prefix, 0), 0u);
        m_dir.write("out.jpg", decoded_base64(std::string_view(*answer).substr(prefix.size())));
        return test::picture_facts(m_dir.path() / "out.jpg");
    }
    std::string root() const { return m_dir.path().native(); }

    test::TempFolder m_dir{"vd-picture"};
};

TEST_F(PictureTest, FitsTheBox) {
    const struct {
        int width, height, out_width, out_height;
    } cases[] = {{100, 50, 320, 160}, {1000, 600, 320, 192}, {1, 1000, 1, 320}, {320, 320, 320, 320}};
    for (const auto& c : cases) {
        test::NoiseOptions options;
        options.width = c.width;
        options.height = c.height;
        test::write_noise_picture(m_dir.path() / "in.png", options);
        const auto facts = preview(root(), "in.png");
        EXPECT_EQ(facts.width, c.out_width) << c.width << "x" << c.height;
        EXPECT_EQ(facts.height, c.out_height) << c.width << "x" << c.height;
    }
}

TEST_F(PictureTest, ALargeJpegDecodesReducedAndStaysClose) {
    test::NoiseOptions options;
    options.width = 4000;
    options.height = 3000;
    options.blur = 4;
    test::write_noise_picture(m_dir.path() / "big.jpg", options);
    fs::rename(m_dir.path() / "big.jpg", m_dir.path() / "big.JPG");
    const auto facts = preview("/nowhere", (m_dir.path() / "big.JPG").native());
    EXPECT_EQ(facts.width, 320);
    EXPECT_EQ(facts.height, 240);

    auto full = drafts::open_picture(m_dir.path() / "big.JPG");
    ASSERT_TRUE(full.has_value());
    auto small = full->resize_exact(320, 240);
    ASSERT_TRUE(small.has_value());
    auto rgb = small->to_rgb8();
    ASSERT_TRUE(rgb.has_value());
    auto jpeg = rgb->encode_jpeg(80, 1u << 24);
    ASSERT_TRUE(jpeg.has_value() && jpeg->has_value());
    m_dir.write("full.jpg", **jpeg);
    EXPECT_NEAR(facts.mean, test::picture_facts(m_dir.path() / "full.jpg").mean, 2.0);
}

TEST_F(PictureTest, RefusalsNameTheReason) {
    test::write_noise_picture(m_dir.path() / "photo.jpg", {});
    fs::copy_file(m_dir.path() / "photo.jpg", m_dir.path() / "photo.png");
    ASSERT_EQ(::mkfifo((m_dir.path() / "pipe.png").c_str(), 0600), 0);
    test::write_header_bomb_png(m_dir.path() / "bomb.png");
    for (const char* path : {".", "missing.png", "photo.png", "pipe.png", "bomb.png"}) {
        const auto answer = picture(root(), path);
        ASSERT_FALSE(answer.has_value()) << path;
        const auto opened = drafts::open_picture(m_dir.path() / path);
        ASSERT_FALSE(opened.has_value()) << path;
        EXPECT_EQ(answer.error(), opened.error()) << path;
        EXPECT_EQ(answer.error().rfind("could not read the picture (", 0), 0u) << answer.error();
    }
}

TEST_F(PictureTest, TransparentAreasKeepTheirStoredColour) {
    vips::VImage colour = vips::VImage::black(40, 20, vips::VImage::option()->set("bands", 3)) + 200;
    vips::VImage alpha = vips::VImage::black(40, 20);
    colour.bandjoin(alpha).cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).pngsave((m_dir.path() / "clear.png").c_str());
    const auto facts = preview(root(), "clear.png");
    EXPECT_EQ(facts.bands, 3);
    EXPECT_NEAR(facts.mean, 200, 2);
}

TEST(RelativePath, Cases) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/a/shop/Fractions/cover.png", "Fractions/cover.png"},
        {"/home/a/shop/", "."},
        {"/home/a/shopping/x.pdf", "/home/a/shopping/x.pdf"},
        {"/home/a/shop//Fractions/./cover.png", "Fractions/cover.png"},
    };
    for (const auto& [path, answer] : cases) EXPECT_EQ(relative_path("/home/a/shop", path), answer) << path;
}

}  // namespace
}  // namespace vd::app
