#include "vd-core/drafts/build.hpp"

#include "tests/support/folder_tree.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/drafts/draft_file.hpp"
#include "vd-core/util/files.hpp"
#include "vd-core/format/import_schema.hpp"
#include "vd-core/format/loader.hpp"
#include "vd-core/format/validate.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vd::drafts {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

const fs::path FIXTURE = fs::path(VD_FIXTURES_DIR) / "drafts/build-basic";

std::string read(const fs::path& path) {
    auto bytes = util::read_whole_file(path);
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes.value_or("");
}

std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(SetNames, SafeFileNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\\b.pdf", "a-b.pdf"},
        {"..hidden..pdf", "hidden.pdf"},
        {"   ", "file"},
        {"...", "file"},
        {"", "file"},
        {"a...b.png", "a.b.png"},
        {"a\tb/c\xC2\x85" "d.pdf", "a-b-c-d.pdf"},
        {" .notes.txt ", "notes.txt"},
        {std::string(246, 'x') + ".PDF", std::string(190, 'x') + ".pdf"},
        {std::string(189, 'y') + "." + std::string(60, 'z') + ".PDF", std::string(189, 'y') + ".pdf"},
        {std::string(201, 'w'), std::string(190, 'w')},
        {std::string(200, 'v'), std::string(200, 'v')},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(safe_file_name(name), safe) << name;
}

TEST(SetNames, PlacedFilesGetFreeNames) {
    SetBuilder builder;
    EXPECT_EQ(place_file(builder, "files", "k", "/a/report.pdf"), "files/k/report.pdf");
    EXPECT_EQ(place_file(builder, "files", "k", "/b/report.pdf"), "files/k/2-report.pdf");
    EXPECT_EQ(place_file(builder, "files", "k", "/c/report.PDF"), "files/k/3-report.pdf");
    EXPECT_EQ(place_file(builder, "files", "j", "/c/report.pdf"), "files/j/report.pdf");
    EXPECT_EQ(place_file(builder, "files", "k", "/"), "files/k/file");
    EXPECT_EQ(builder.links.size(), 5u);
    EXPECT_EQ(builder.links.at("files/k/3-report.pdf"), "/c/report.PDF");

    const std::pair<std::string, std::optional<std::string>> formats[] = {
        {"a.PDF", "pdf"}, {"a.docx", "microsoft_word"}, {"a.ppt", "microsoft_powerpoint"},
        {"a.xlsx", "microsoft_excel"}, {"a.pub", "microsoft_publisher"}, {"a.jpeg", "image"},
        {"a.wav", "audio"}, {"a.mov", "video"}, {"a.epub", "ebook"}, {"a.notebook", "smart_notebook"},
        {"a.flipchart", "activeinspire_flipchart"}, {"a.zip", std::nullopt}, {".pdf", std::nullopt},
        {"pdf", std::nullopt},
    };
    for (const auto& [name, code] : formats) EXPECT_EQ(format_of_file(name), code) << name;
    EXPECT_EQ(display_kind("a.Pptx"), "PPTX");
    EXPECT_EQ(display_kind("a.zip"), "ZIP");
    EXPECT_EQ(display_kind("a.doc"), "other");
    EXPECT_EQ(display_kind("a"), "other");
}

// A seller's folder for the draft of tests/fixtures/drafts/build-basic, and its set folder.
class BuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = m_temp.path() / "shop";
        m_set = m_temp.path() / "app" / "folder-sets" / "shop-1";
        test::make_tree(m_root, {
            {"Fractions/Fractions.pdf", "%PDF-1.4 fractions\n", {}, {}},
            {"Fractions/preview.pdf", "%PDF-1.4 preview\n", {}, {}},
            {"Bundle/bundle.zip", "PK bundle", {}, {}},
            {"Bundle/demo.mp4", "video", {}, {}},
            {"Notes/Guided Notes.DOCX", "docx bytes", {}, {}},
        });
        test::write_noise_picture(m_root / "banner.png", {.width = 120, .height = 40, .seed = 2});
        test::write_noise_picture(m_root / "Fractions/cover.png", {.width = 60, .height = 40, .seed = 3});
        test::write_noise_picture(m_root / "Fractions/p1.png", {.width = 60, .height = 40, .seed = 4});
        test::write_noise_picture(m_root / "Bundle/cover.jpg",
                                  {.width = 2000, .height = 1500, .quality = 100, .seed = 5});
        test::write_noise_picture(m_root / "Bundle/p1.png", {.width = 30, .height = 30, .seed = 6});
        test::write_noise_picture(m_root / "Bundle/p2.png", {.width = 30, .height = 30, .seed = 7});
        test::write_bmp(m_root / "Notes/cover.bmp", 40, 30);
        ASSERT_GT(fs::file_size(m_root / "Bundle/cover.jpg"), PICTURE_BYTE_LIMIT);

        const std::string text = replaced_all(read(FIXTURE / "draft.json"), "{root}", m_root.string());
        auto draft = read_folder_draft(*util::parse_json(text));
        ASSERT_TRUE(draft.has_value()) << draft.error();
        m_draft = std::move(*draft);
    }

    test::TempFolder m_temp;
    fs::path m_root;
    fs::path m_set;
    FolderDraft m_draft;
};

TEST_F(BuildTest, TheGoldenSetPassesTheChecks) {
    const auto before = test::snapshot_tree(m_root);
    const auto built = build_set_from_draft(m_draft, m_set);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->shrunk_pictures, Texts{"Bundle/cover.jpg"});
    EXPECT_TRUE(built->notes.empty()) << built->notes.front();
    EXPECT_EQ(test::snapshot_tree(m_root), before);

    EXPECT_EQ(read(m_set / "import.json"), read(FIXTURE / "import.json"));
    EXPECT_EQ(read(m_set / format::LINKS_FILE_NAME),
              replaced_all(read(FIXTURE / "links.json"), "{root}", m_root.string()));
    const fs::path converted = m_set / "images/bundle/cover-veldramart.jpg";
    EXPECT_LE(fs::file_size(converted), PICTURE_BYTE_LIMIT);
    EXPECT_TRUE(fs::exists(m_set / "images/notes/cover-veldramart.jpg"));
    EXPECT_FALSE(fs::exists(m_set / "files"));

    const format::LoadedSet loaded = format::load_set_folder(m_set);
    EXPECT_TRUE(loaded.findings.empty()) << test::describe(loaded.findings);
    EXPECT_TRUE(std::holds_alternative<format::Linked>(loaded.set.files));
    const auto findings = format::validate_set(loaded.set, {}, {});
    EXPECT_TRUE(findings.empty()) << test::describe(findings);
    auto schema = format::validate_against_import_schema(*util::parse_json(read(m_set / "import.json")));
    EXPECT_TRUE(schema.empty());
}

TEST_F(BuildTest, TidiesOnlyItsOwnParts) {
    test::make_tree(m_set, {{"images/old/x.jpg", "x", {}, {}}, {"files/old.pdf", "x", {}, {}},
                            {"import.json", "{}", {}, {}}, {std::string(format::LINKS_FILE_NAME), "{}", {}, {}},
                            {".vdbulk-state.json", "state", {}, {}}, {"pictures/kept.png", "p", {}, {}}});
    ASSERT_TRUE(save_folder_draft(m_set, m_draft).has_value());
    const std::string draft_file = read(m_set / DRAFT_FILE_NAME);
    // Nothing to convert: no "images" at all.
    FolderDraft plain = m_draft;
    plain.products.resize(1);
    ASSERT_TRUE(build_set_from_draft(plain, m_set).has_value());
    EXPECT_FALSE(fs::exists(m_set / "images"));
    EXPECT_FALSE(fs::exists(m_set / "files"));
    EXPECT_EQ(read(m_set / ".vdbulk-state.json"), "state");
    EXPECT_TRUE(fs::exists(m_set / "pictures/kept.png"));
    EXPECT_EQ(read(m_set / DRAFT_FILE_NAME), draft_file);
    EXPECT_EQ(read(m_set / "import.json").back(), '\n');
    EXPECT_EQ(read(m_set / format::LINKS_FILE_NAME).back(), '}');

    // A folder that cannot be removed where "import.json" goes ends the build.
    fs::remove(m_set / "import.json");
    test::make_tree(m_set, {{"import.json/inside", "x", {}, {}}});
    const auto blocked = build_set_from_draft(plain, m_set);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), "Directory not empty (os error 39)");

    test::make_tree(m_temp.path(), {{"app/file", "x", {}, {}}});
    EXPECT_EQ(build_set_from_draft(plain, m_temp.path() / "app/file/set").error(),
              "could not make " + (m_temp.path() / "app/file/set").string() +
                  " (Not a directory (os error 20))");
}

TEST_F(BuildTest, SoldFilesThatCannotBeRead) {
    fs::remove(m_root / "Bundle/bundle.zip");
    EXPECT_EQ(build_set_from_draft(m_draft, m_set).error(),
              "could not read " + (m_root / "Bundle/bundle.zip").string() +
                  " (No such file or directory (os error 2))");
    EXPECT_FALSE(fs::exists(m_set / "import.json"));
    ASSERT_EQ(::mkfifo((m_root / "Bundle/bundle.zip").c_str(), 0600), 0);
    EXPECT_EQ(build_set_from_draft(m_draft, m_set).error(),
              "could not read " + (m_root / "Bundle/bundle.zip").string() + " (Not a regular file)");
}

// One change to the first product (or the draft) and what the document then holds.
TEST_F(BuildTest, DocumentRules) {
    FolderDraft base = m_draft;
    base.products.resize(1);
    base.banner.reset();
    base.reviews.clear();
    const auto resource_after = [&](const std::function<void(FolderDraft&)>& change) {
        FolderDraft draft = base;
        change(draft);
        const auto built = build_set_from_draft(draft, m_set);
        EXPECT_TRUE(built.has_value()) << built.error();
        Json document = *util::parse_json(read(m_set / "import.json"));
        document["notes"] = built ? Json(built->notes) : Json::array();
        return document;
    };
    const auto first = [](const Json& document) { return document["resources"][0]; };

    Json doc = resource_after([](FolderDraft& d) { d.store_name = " "; });
    EXPECT_EQ(doc["stores"][0]["store_name"], "My Store");
    EXPECT_EQ(doc["stores"][0]["store_key"], "my-store");
    EXPECT_EQ(doc["stores"][0]["description"], "<p>My Store</p>");
    doc = resource_after([](FolderDraft& d) { d.store_name = std::string(63, 'a') + " " + std::string(16, 'b'); });
    EXPECT_EQ(doc["stores"][0]["store_key"], std::string(63, 'a'));
    doc = resource_after([](FolderDraft& d) { d.products[0].price_cents.reset(); d.default_price_cents = 0; });
    EXPECT_EQ(first(doc)["price_cents"], 0);
    doc = resource_after([](FolderDraft& d) { d.products[0].subject = ""; d.products[0].grades = {"K", "k", "3", "13", "3"}; });
    EXPECT_EQ(first(doc)["subject"], "Unknown");
    EXPECT_EQ(first(doc)["grades"], Json::array({"K", "3", "3"}));
    doc = resource_after([](FolderDraft& d) { d.products[0].subject = "  "; d.products[0].grades = {"x"}; });
    EXPECT_EQ(first(doc)["subject"], "  ");
    EXPECT_FALSE(first(doc).contains("grades"));
    doc = resource_after([](FolderDraft& d) { d.products[0].resource_type = "TASK CARDS"; });
    EXPECT_FALSE(first(doc).contains("resource_type"));
    doc = resource_after([](FolderDraft& d) { d.products[0].description = " \n\t"; d.products[0].title = " A & <B> "; });
    EXPECT_EQ(first(doc)["description"], "<p>A &amp; &lt;B&gt;</p>");
    EXPECT_EQ(first(doc)["title"], "A & <B>");

    // Seven previews, the cover's text second: five placed, the seventh ignored.
    doc = resource_after([&](FolderDraft& d) {
        ProductDraft& p = d.products[0];
        p.previews = {"Fractions/p1.png", *p.cover, "Fractions/p1.png", "missing-1.png",
                      "Fractions/p1.png", "missing-2.png", "missing-3.png"};
    });
    EXPECT_EQ(first(doc)["previews"].size(), 3u);
    ASSERT_EQ(doc["notes"].size(), 2u);
    EXPECT_TRUE(doc["notes"][0].get<std::string>().starts_with(
        " Fractions Task Cards : a preview picture was left out (could not open "));
    EXPECT_EQ(first(doc)["previews"][1], "images/fractions/2-p1.png");

    // The same file as sold file and preview PDF gets two names.
    doc = resource_after([](FolderDraft& d) { d.products[0].preview_pdf = d.products[0].sold_file; });
    EXPECT_EQ(first(doc)["file_path"], "files/fractions/Fractions.pdf");
    EXPECT_EQ(first(doc)["preview_pdf_path"], "files/fractions/2-Fractions.pdf");
    EXPECT_EQ(first(doc)["formats"], Json::array({"pdf"}));
    EXPECT_EQ(first(doc)["included_files"][0]["file_type"], "PDF");

    // The preview PDF's size boundary and kind.
    test::write_sparse_file(m_root / "Fractions/notes.PDF", 31'457'280);
    test::write_sparse_file(m_root / "Fractions/over.pdf", 31'457'281);
    test::write_sparse_file(m_root / "Fractions/notes.docx", 10);
    doc = resource_after([](FolderDraft& d) { d.products[0].preview_pdf = "Fractions/notes.PDF"; });
    EXPECT_EQ(first(doc)["preview_pdf_path"], "files/fractions/notes.pdf");
    doc = resource_after([](FolderDraft& d) { d.products[0].preview_pdf = "Fractions/over.pdf"; });
    EXPECT_FALSE(first(doc).contains("preview_pdf_path"));
    EXPECT_EQ(doc["notes"], Json::array({" Fractions Task Cards : the preview PDF is over 30 MB, so it was left out."}));
    doc = resource_after([](FolderDraft& d) { d.products[0].preview_pdf = "Fractions/notes.docx"; });
    EXPECT_EQ(doc["notes"], Json::array({" Fractions Task Cards : the preview file must be a PDF, so it was left out."}));
    doc = resource_after([](FolderDraft& d) { d.products[0].preview_pdf = "Fractions/gone.pdf"; });
    EXPECT_EQ(first(doc)["preview_pdf_path"], "files/fractions/gone.pdf");
    test::write_sparse_file(m_root / "Fractions/long.mp4", 1'073'741'825);
    doc = resource_after([](FolderDraft& d) { d.products[0].preview_video = "Fractions/long.mp4"; });
    EXPECT_EQ(doc["notes"], Json::array({" Fractions Task Cards : the preview video is over 1 GB, so it was left out."}));

    // Covers and banners that cannot be used become notes.
    doc = resource_after([](FolderDraft& d) { d.products[0].cover = "missing.png"; d.banner = "Fractions/Fractions.pdf"; });
    EXPECT_FALSE(first(doc).contains("cover_path"));
    EXPECT_FALSE(doc["stores"][0].contains("banner_path"));
    ASSERT_EQ(doc["notes"].size(), 2u);
    EXPECT_EQ(doc["notes"][0], "Your store banner was left out: Fractions/Fractions.pdf: could not read the "
                               "picture (not a PNG, JPEG, WebP, GIF or BMP file).");
    EXPECT_TRUE(doc["notes"][1].get<std::string>().starts_with(
        " Fractions Task Cards : the cover picture could not be used (could not open "));

    // Reviews: a blank reply is dropped; a blank date leaves the reply's body alone.
    doc = resource_after([&](FolderDraft& d) {
        d.reviews = {ReviewDraft{"fractions", 4, "Body", " ", {}, {}, {}, "Thanks", "\t", {}},
                     ReviewDraft{"nobody", 5, "x", {}, {}, {}, {}, {}, {}, {}}};
    });
    ASSERT_EQ(doc["reviews"].size(), 1u);
    EXPECT_EQ(doc["reviews"][0].dump(), R"({"source_id":"fractions","rating":4,"body":"Body","reply":{"body":"Thanks"}})");

    // Nothing included: an empty list; the links file holds the banner alone.
    doc = resource_after([&](FolderDraft& d) { d.products[0].include = false; d.banner = "banner.png"; });
    EXPECT_EQ(doc["resources"], Json::array());
    EXPECT_FALSE(doc.contains("reviews"));
    EXPECT_EQ(read(m_set / format::LINKS_FILE_NAME),
              "{\n  \"images/store/banner.png\": \"" + (m_root / "banner.png").string() + "\"\n}");
    doc = resource_after([&](FolderDraft& d) { d.products[0].include = false; });
    EXPECT_EQ(read(m_set / format::LINKS_FILE_NAME), "{}");
}

}  // namespace
}  // namespace vd::drafts
