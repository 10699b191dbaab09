#include "vd-core/drafts/pictures.hpp"

#include "tests/support/pictures.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/drafts/build.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace vd::drafts {
namespace {

namespace fs = std::filesystem;

// A builder whose root is "{temp}/shop" and whose set folder is "{temp}/set".
struct Placing {
    test::TempFolder temp;
    SetBuilder builder;

    Placing() {
        builder.root = temp.path() / "shop";
        builder.set_folder = temp.path() / "set";
        fs::create_directories(builder.root);
    }
    fs::path at(const std::string& name) const { return builder.root / name; }
    Result<std::string, std::string> place(const std::string& name, std::uint64_t limit,
                                           std::string_view key = "k") {
        return place_picture(builder, key, at(name), limit);
    }
    fs::path written(const std::string& name) const { return builder.set_folder / name; }
};

std::uint64_t size_of(const fs::path& path) { return fs::file_size(path); }

TEST(Pictures, ShrinkSizes) {
    EXPECT_EQ(shrink_size(1000, 800), (PictureSize{750, 600}));
    EXPECT_EQ(shrink_size(750, 600), (PictureSize{562, 450}));
    EXPECT_EQ(shrink_size(1001, 799), (PictureSize{750, 599}));
    EXPECT_EQ(shrink_size(522, 1305), (PictureSize{391, 978}));
    EXPECT_EQ(shrink_size(1, 1), (PictureSize{1, 1}));

    test::TempFolder temp;
    test::write_noise_picture(temp.path() / "a.png", {.width = 522, .height = 1305});
    auto picture = open_picture(temp.path() / "a.png");
    ASSERT_TRUE(picture.has_value()) << picture.error();
    auto resized = picture->resize_exact(391, 978);
    ASSERT_TRUE(resized.has_value()) << resized.error();
    EXPECT_EQ(resized->width(), 391);
    EXPECT_EQ(resized->height(), 978);
}

TEST(Pictures, OpenRefusesWhatItCannotRead) {
    test::TempFolder temp;
    test::write_noise_picture(temp.path() / "real.jpg", {.width = 300, .height = 200});
    fs::copy_file(temp.path() / "real.jpg", temp.path() / "fake.png");
    std::string jpeg;
    {
        std::ifstream in(temp.path() / "real.jpg", std::ios::binary);
        jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    temp.write("cut.jpg", jpeg.substr(0, jpeg.size() / 2));
    temp.write("junk.webp", "not a picture at all");
    temp.write("not-bm.bmp", "PK\x03\x04 zip bytes");
    test::write_noise_picture(temp.path() / "a.tif", {});
    test::write_header_bomb_png(temp.path() / "bomb.png");

    const std::pair<std::string, std::string> cases[] = {
        {"fake.png", "could not read the picture ("},
        {"cut.jpg", "could not read the picture ("},
        {"junk.webp", "could not read the picture ("},
        {"not-bm.bmp", "could not read the picture (not a BMP file)"},
        {"a.tif", "could not read the picture (not a PNG, JPEG, WebP, GIF or BMP file)"},
        {"bomb.png", "could not read the picture (the picture needs more than 512 MiB to open)"},
        {"missing.png", "could not read the picture (No such file or directory (os error 2))"},
    };
    for (const auto& [name, text] : cases) {
        const auto opened = open_picture(temp.path() / name);
        ASSERT_FALSE(opened.has_value()) << name;
        EXPECT_TRUE(opened.error().starts_with(text)) << name << ": " << opened.error();
        EXPECT_GT(opened.error().size(), std::string("could not read the picture ()").size()) << name;
    }
    EXPECT_TRUE(open_picture(temp.path() / "real.jpg").has_value());
}

TEST(PlacePicture, UsableFilesAreLinkedUnchanged) {
    Placing p;
    test::write_noise_picture(p.at("Cover.PNG"), {.width = 40, .height = 30});
    const std::uint64_t size = size_of(p.at("Cover.PNG"));
    EXPECT_EQ(p.place("Cover.PNG", size), "images/k/Cover.png");
    EXPECT_EQ(p.builder.links.at("images/k/Cover.png"), p.at("Cover.PNG"));
    EXPECT_FALSE(fs::exists(p.builder.set_folder));
    EXPECT_TRUE(p.builder.shrunk_pictures.empty());
}

TEST(PlacePicture, OtherFormatsAreWrittenNotShrunk) {
    Placing p;
    fs::copy_file(fs::path(VD_FIXTURES_DIR) / "pictures/opaque.gif", p.at("tiny.gif"));
    test::write_bmp(p.at("photo.bmp"), 30, 20);
    fs::create_directories(p.at("previews"));
    test::write_bmp(p.at("previews/photo.bmp"), 10, 10);
    EXPECT_EQ(p.place("tiny.gif", 1 << 20), "images/k/tiny-veldramart.jpg");
    EXPECT_EQ(p.place("photo.bmp", 1 << 20), "images/k/photo-veldramart.jpg");
    // The same stem again gets a name of its own.
    EXPECT_EQ(p.place("previews/photo.bmp", 1 << 20), "images/k/2-photo-veldramart.jpg");
    EXPECT_EQ(test::picture_facts(p.written("images/k/photo-veldramart.jpg")).width, 30);
    EXPECT_EQ(test::picture_facts(p.written("images/k/2-photo-veldramart.jpg")).width, 10);
    EXPECT_TRUE(p.builder.shrunk_pictures.empty());
    EXPECT_TRUE(p.builder.links.empty());
    // place_file steps aside from written names too.
    EXPECT_EQ(place_file(p.builder, "images", "k", p.at("x/photo-veldramart.jpg")),
              "images/k/3-photo-veldramart.jpg");
}

TEST(PlacePicture, OverTheLimitIsShrunkOnceAndListed) {
    Placing p;
    test::write_noise_picture(p.at("big.jpg"), {.width = 1000, .height = 800, .blur = 1.5, .quality = 98});
    const std::uint64_t limit = 60'000;
    ASSERT_GT(size_of(p.at("big.jpg")), limit);
    const auto name = p.place("big.jpg", limit);
    ASSERT_TRUE(name.has_value()) << name.error();
    EXPECT_EQ(*name, "images/k/big-veldramart.jpg");
    EXPECT_LE(size_of(p.written(*name)), limit);
    const test::PictureFacts facts = test::picture_facts(p.written(*name));
    // Several passes were needed: a size on the shrinking chain from 1000 x 800.
    std::vector<PictureSize> chain;
    for (PictureSize s{1000, 800}; s.width >= 200; s = shrink_size(s.width, s.height)) chain.push_back(s);
    EXPECT_NE(std::find(chain.begin() + 1, chain.end(), PictureSize{facts.width, facts.height}), chain.end())
        << facts.width << "x" << facts.height;
    EXPECT_EQ(p.builder.shrunk_pictures, std::vector<std::string>{"big.jpg"});
    EXPECT_EQ(std::distance(fs::directory_iterator(p.written("images/k")), fs::directory_iterator()), 1);
}

TEST(PlacePicture, AlphaGreyDepthAndOrientation) {
    Placing p;
    test::write_noise_picture(p.at("alpha.png"), {.width = 300, .height = 200, .bands = 4, .blur = 8, .compression = 0});
    const auto png = p.place("alpha.png", size_of(p.at("alpha.png")) - 1);
    ASSERT_TRUE(png.has_value()) << png.error();
    EXPECT_EQ(*png, "images/k/alpha-veldramart.png");
    EXPECT_LE(size_of(p.written(*png)), size_of(p.at("alpha.png")) - 1);

    test::write_noise_picture(p.at("noisy.png"), {.width = 300, .height = 200, .bands = 4});
    const auto jpg = p.place("noisy.png", 100'000);
    ASSERT_TRUE(jpg.has_value()) << jpg.error();
    EXPECT_EQ(*jpg, "images/k/noisy-veldramart.jpg");
    EXPECT_EQ(test::picture_facts(p.written(*jpg)).bands, 3);

    test::write_flat_png(p.at("deep.png"), 64, 64, 3, true, 32768);
    test::write_flat_png(p.at("grey.png"), 64, 64, 1, false, 100);
    // 16-bit and grey pictures keep their tones once converted (a limit below their size).
    for (const auto& [name, mean] : {std::pair<std::string, double>{"deep.png", 128}, {"grey.png", 100}}) {
        const auto placed = p.place(name, size_of(p.at(name)) - 1, "tone");
        ASSERT_TRUE(placed.has_value()) << name << ": " << placed.error();
        const test::PictureFacts facts = test::picture_facts(p.written(*placed));
        EXPECT_NEAR(facts.mean, mean, 2.0) << name;
        EXPECT_EQ(facts.bands, 3) << name;
    }

    test::write_noise_picture(p.at("turned.jpg"),
                              {.width = 300, .height = 200, .blur = 2, .quality = 95, .orientation = 6});
    const auto upright = p.place("turned.jpg", size_of(p.at("turned.jpg")) - 1);
    ASSERT_TRUE(upright.has_value()) << upright.error();
    const test::PictureFacts facts = test::picture_facts(p.written(*upright));
    EXPECT_LT(facts.width, facts.height);
}

TEST(PlacePicture, Failures) {
    Placing p;
    const std::string rel_note = ": could not read the picture (";
    test::write_noise_picture(p.at("real.jpg"), {.width = 300, .height = 200});
    fs::copy_file(p.at("real.jpg"), p.at("mislabelled.png"));
    test::write_noise_picture(p.at("a.tif"), {});
    test::write_header_bomb_png(p.at("bomb.png"));
    test::write_noise_picture(p.at("narrow.png"), {.width = 150, .height = 600});
    p.temp.write("shop/broken.gif", "GIF89a broken");

    for (const std::string name : {"mislabelled.png", "a.tif", "bomb.png", "broken.gif"}) {
        const auto placed = p.place(name, 10);
        ASSERT_FALSE(placed.has_value()) << name;
        EXPECT_TRUE(placed.error().starts_with(name + rel_note)) << placed.error();
    }
    EXPECT_EQ(p.place("a.tif", 1 << 30).error(),
              "a.tif: could not read the picture (not a PNG, JPEG, WebP, GIF or BMP file)");
    EXPECT_EQ(p.place("narrow.png", 1000).error(),
              "narrow.png: the picture is too large to make small enough");

    EXPECT_EQ(p.place("missing.png", 10).error(),
              "could not open " + p.at("missing.png").string() +
                  " (No such file or directory (os error 2))");
    ASSERT_EQ(::mkfifo(p.at("pipe.png").c_str(), 0600), 0);
    EXPECT_EQ(p.place("pipe.png", 10).error(), "could not open " + p.at("pipe.png").string() +
                                                   " (not a regular file)");
    for (const std::string& key : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
        EXPECT_EQ(p.place("real.jpg", 10, key).error(),
                  "real.jpg: this product's id cannot be used in a picture's file name");
    }
    // Outside the root a message shows the whole path.
    test::write_noise_picture(p.temp.path() / "outside.tif", {});
    EXPECT_EQ(place_picture(p.builder, "k", p.temp.path() / "outside.tif", 10).error(),
              (p.temp.path() / "outside.tif").string() +
                  ": could not read the picture (not a PNG, JPEG, WebP, GIF or BMP file)");
    EXPECT_TRUE(p.builder.links.empty());
    EXPECT_TRUE(p.builder.shrunk_pictures.empty());
}

}  // namespace
}  // namespace vd::drafts
