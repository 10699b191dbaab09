#include "vd-core/drafts/scan.hpp"

#include "tests/support/folder_tree.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vd::drafts {
namespace {

namespace fs = std::filesystem;
using test::TreeEntry;
using Texts = std::vector<std::string>;

constexpr std::int64_t T = 1'700'000'000;

TreeEntry file(std::string path, std::int64_t mtime = T, std::string bytes = "x") {
    return TreeEntry{std::move(path), std::move(bytes), std::nullopt, mtime};
}

TreeEntry folder(std::string path) { return TreeEntry{std::move(path), "", std::nullopt, std::nullopt}; }

TreeEntry link(std::string path, std::string target) {
    return TreeEntry{std::move(path), "", std::move(target), std::nullopt};
}

// A tree below "{temp}/shop", scanned with that root text.
struct Scanned {
    test::TempFolder temp;
    fs::path root;
    FolderDraft draft;

    explicit Scanned(const std::vector<TreeEntry>& entries, std::string name = "shop") {
        root = temp.path() / name;
        fs::create_directories(root);
        test::make_tree(root, entries);
        draft = interpret_folder(root.string());
    }

    const ProductDraft& product(std::string_view folder_text) const {
        for (const ProductDraft& p : draft.products) {
            if (p.folder == folder_text) return p;
        }
        ADD_FAILURE() << "no product " << folder_text;
        static const ProductDraft none;
        return none;
    }

    Texts folders() const {
        Texts out;
        for (const ProductDraft& p : draft.products) out.push_back(p.folder);
        return out;
    }
};

Texts choice_paths(const ProductDraft& product) {
    Texts out;
    for (const FileChoice& c : product.sold_choices) out.push_back(c.path);
    return out;
}

TEST(FolderScan, TheChosenFolderAsTheOneProduct) {
    Scanned s({file("Lesson.pdf"), file("cover.png"), file("notes.txt")}, "My Lessons");
    ASSERT_EQ(s.folders(), Texts{"."});
    const ProductDraft& p = s.draft.products[0];
    EXPECT_EQ(p.title, "My Lessons");
    EXPECT_EQ(p.source_id, "my-lessons");
    EXPECT_EQ(p.sold_file, std::optional<std::string>("Lesson.pdf"));
    EXPECT_EQ(p.cover, std::optional<std::string>("cover.png"));
    EXPECT_TRUE(p.include);
    EXPECT_TRUE(s.draft.skipped.empty());
    EXPECT_EQ(s.draft.root, s.root);
    EXPECT_EQ(p.description, "<p>My Lessons</p>");
    ASSERT_EQ(p.sold_choices.size(), 1u);
    EXPECT_EQ(p.sold_choices[0], (FileChoice{"Lesson.pdf", 1, T}));
}

TEST(FolderScan, StructureOfAFolderOfProducts) {
    Scanned s({
        file("Own.pdf"),
        file("Extra/a.pdf"),
        file("Pictures only/one.jpg"),
        folder("Empty/"),
        file("Notes/notes.txt"),
        file("images/a.png"),
        file("Math/ignored.png"),
        folder("Math/empty/"),
        file("Math/Grade 3 Fractions/f.pdf"),
        file("Math/Grade 3 Fractions/cover.png"),
        file("Office/b.pptx"),
        file("Office/a.txt"),
        file("Office/deeper/c.pdf"),
        file("Office/deeper/d.docx"),
        file("Mixed/a.pdf"),
        file("Mixed/b.pptx"),
    });
    EXPECT_EQ(s.folders(), (Texts{"Extra", "Math/Grade 3 Fractions", "Mixed", "Office",
                                  "Pictures only", "images"}));
    EXPECT_EQ(s.draft.skipped, (Texts{"Empty", "Math/empty", "Notes"}));

    EXPECT_EQ(s.product("Extra").sold_file, std::optional<std::string>("Extra/a.pdf"));
    const ProductDraft& pictures = s.product("Pictures only");
    EXPECT_FALSE(pictures.include);
    EXPECT_FALSE(pictures.sold_file.has_value());
    EXPECT_EQ(pictures.cover, std::optional<std::string>("Pictures only/one.jpg"));
    EXPECT_EQ(s.product("images").pictures, Texts{"images/a.png"});

    const ProductDraft& fractions = s.product("Math/Grade 3 Fractions");
    EXPECT_EQ(fractions.subject, "Math");
    EXPECT_EQ(fractions.subject_folder, std::optional<std::string>("Math"));
    EXPECT_EQ(fractions.grades, Texts{"3"});
    EXPECT_EQ(fractions.title, "Grade 3 Fractions");
    EXPECT_FALSE(s.product("Extra").subject_folder.has_value());
    EXPECT_EQ(s.product("Extra").subject, "");

    const ProductDraft& office = s.product("Office");
    EXPECT_EQ(office.sold_file, std::optional<std::string>("Office/b.pptx"));
    EXPECT_EQ(choice_paths(office), (Texts{"Office/b.pptx", "Office/deeper/d.docx"}));
    EXPECT_EQ(choice_paths(s.product("Mixed")), Texts{"Mixed/a.pdf"});
}

TEST(FolderScan, SoldFilePreviewAndChoices) {
    Scanned s({
        file("Fractions/answer key.pdf", T + 30),
        file("Fractions/Fractions.pdf", T + 10),
        file("Fractions/fractions-preview.pdf", T + 20),
        file("Fractions/Keys/old/key.pdf", T + 40, "1234"),
        file("Fractions/Keys/old/key.docx", T + 50),
        file("Fractions/demo.mp4", T),
        file("Fractions/demo.WEBM", T + 1),
        file("Same/b.pdf", T),
        file("Same/a.pdf", T),
        file("Same/sample.pdf", T + 5),
        file("Zip/bundle.zip", T),
        file("Zip/look.pdf", T),
        file("Previews/x-preview.pdf", T),
        file("Previews/y-sample.pdf", T + 1),
    });
    const ProductDraft& f = s.product("Fractions");
    EXPECT_EQ(f.sold_file, std::optional<std::string>("Fractions/Fractions.pdf"));
    EXPECT_EQ(f.preview_pdf, std::optional<std::string>("Fractions/fractions-preview.pdf"));
    EXPECT_EQ(f.preview_video, std::optional<std::string>("Fractions/demo.WEBM"));
    EXPECT_EQ(choice_paths(f), (Texts{"Fractions/Keys/old/key.pdf", "Fractions/answer key.pdf",
                                      "Fractions/fractions-preview.pdf", "Fractions/Fractions.pdf"}));
    EXPECT_EQ(f.sold_choices[0].size, 4u);

    // Equal times: the name sorting first; a preview name only when nothing else is left.
    const ProductDraft& same = s.product("Same");
    EXPECT_EQ(same.sold_file, std::optional<std::string>("Same/a.pdf"));
    EXPECT_EQ(same.preview_pdf, std::optional<std::string>("Same/sample.pdf"));
    EXPECT_EQ(choice_paths(same), (Texts{"Same/sample.pdf", "Same/a.pdf", "Same/b.pdf"}));
    EXPECT_EQ(s.product("Zip").sold_file, std::optional<std::string>("Zip/bundle.zip"));
    EXPECT_EQ(s.product("Zip").preview_pdf, std::optional<std::string>("Zip/look.pdf"));
    EXPECT_EQ(s.product("Previews").sold_file, std::optional<std::string>("Previews/y-sample.pdf"));
    EXPECT_EQ(s.product("Previews").preview_pdf, std::optional<std::string>("Previews/x-preview.pdf"));
}

TEST(FolderScan, CoverPreviewsAndPictures) {
    Scanned s({
        file("Named/a.pdf"), file("Named/cover.png", T + 9), file("Named/NAMED.jpg", T),
        file("Covers/a.pdf"), file("Covers/old cover.png", T), file("Covers/Cover-new.png", T + 1),
        file("Covers/z.png", T + 5),
        file("Seven/s.pdf"), file("Seven/1.png"), file("Seven/2.png"), file("Seven/3.png"),
        file("Seven/4.png"), file("Seven/5.png"), file("Seven/6.png"), file("Seven/7.png"),
        file("Deep/d.pdf"), file("Deep/Images/b.png"), file("Deep/Images/a.jpg"),
        file("Deep/Images/sub/c.gif"), file("Deep/Images/notes.txt"), file("Deep/other/x.png"),
    });
    EXPECT_EQ(s.product("Named").cover, std::optional<std::string>("Named/NAMED.jpg"));
    EXPECT_EQ(s.product("Covers").cover, std::optional<std::string>("Covers/Cover-new.png"));
    const ProductDraft& seven = s.product("Seven");
    EXPECT_EQ(seven.cover, std::optional<std::string>("Seven/1.png"));
    EXPECT_EQ(seven.previews,
              (Texts{"Seven/2.png", "Seven/3.png", "Seven/4.png", "Seven/5.png", "Seven/6.png"}));
    EXPECT_EQ(seven.pictures.size(), 7u);
    const ProductDraft& deep = s.product("Deep");
    EXPECT_FALSE(deep.cover.has_value());
    EXPECT_EQ(deep.pictures, (Texts{"Deep/Images/a.jpg", "Deep/Images/b.png", "Deep/Images/sub/c.gif"}));
    EXPECT_EQ(deep.previews, deep.pictures);
}

TEST(FolderScan, TitlesDescriptionsAndKeys) {
    const std::pair<std::string, std::string> titles[] = {
        {"fractions-grade-3", "Fractions Grade 3"},
        {"fractions_grade-3", "Fractions Grade-3"},
        {"Fractions_for  KIDS", "Fractions for KIDS"},
        {"\xC3\xA9" "clair", "\xC3\x89" "clair"},
        {"stra\xC3\x9F" "e 2nd", "Stra\xC3\x9F" "e 2nd"},
        {"\xC3\x9F" "x", "SSx"},
        {"  a\xC2\xA0\xC2\xA0" "b ", "A B"},
        {"", ""},
    };
    for (const auto& [name, title] : titles) EXPECT_EQ(title_from_folder_name(name), title) << name;

    Scanned s({
        file("Txt/a.pdf"),
        file("Txt/description.txt", T, "Line one\nline two\n\n\nSecond <b>part</b>\r\n\r\nsame\n"),
        file("Html/a.pdf"), file("Html/description.html", T, "  <p>As & is</p>\n"),
        file("Upper/a.pdf"), file("Upper/DESCRIPTION.TXT", T, "up"),
        file("Order/a.pdf"), file("Order/about.txt", T, "about"), file("Order/description.md", T, "md"),
        file("Blank/a.pdf"), file("Blank/description.txt", T, " \n\n "),
        file("Bad/a.pdf"), file("Bad/description.txt", T, "\xFF"),
    });
    EXPECT_EQ(s.product("Txt").description,
              "<p>Line one<br>line two</p><p>Second &lt;b&gt;part&lt;/b&gt;\r<br>\r<br>same</p>");
    EXPECT_EQ(s.product("Html").description, "<p>As & is</p>");
    EXPECT_EQ(s.product("Upper").description, "<p>up</p>");
    EXPECT_EQ(s.product("Order").description, "<p>md</p>");
    EXPECT_EQ(s.product("Blank").description, "<p>Blank</p>");
    EXPECT_EQ(s.product("Bad").description, "<p>Bad</p>");
    EXPECT_EQ(description_from_folder(s.root / "Txt", "x"), s.product("Txt").description);
}

TEST(FolderScan, UniqueKeys) {
    const auto keys = [](const std::vector<std::pair<std::string, std::string>>& products) {
        std::vector<ProductDraft> list;
        for (const auto& [folder_text, title] : products) {
            ProductDraft p;
            p.folder = folder_text;
            p.title = title;
            list.push_back(p);
        }
        assign_unique_keys(list);
        Texts out;
        for (const ProductDraft& p : list) out.push_back(p.source_id);
        return out;
    };
    EXPECT_EQ(keys({{".", "My Lessons"}}), Texts{"my-lessons"});
    EXPECT_EQ(keys({{"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", ""}}), Texts{"product"});
    EXPECT_EQ(keys({{"Math/Fractions", ""}, {"Science/Fractions", ""}}),
              (Texts{"math-fractions", "science-fractions"}));
    EXPECT_EQ(keys({{"Math/B c", ""}, {"Math/B-c", ""}}), (Texts{"math-b-c", "math-b-c-2"}));
    // An empty whole-folder slug falls back to "product" too.
    EXPECT_EQ(keys({{"\xD0\x94\xD1\x80\xD0\xBE\xD0\xB1\xD0\xB8", ""},
                    {"\xD0\x93\xD0\xB5\xD0\xBE", ""}}),
              (Texts{"product", "product-2"}));
    EXPECT_EQ(keys({{"a", ""}, {"x/a-2", ""}, {"y/a", ""}}), (Texts{"a", "a-2", "y-a"}));
}

TEST(FolderScan, StoreBanner) {
    Scanned s({file("P/a.pdf"), file("zz-banner.png"), file("Header.JPG"), file("banner.txt")});
    EXPECT_EQ(s.draft.banner, std::optional<std::string>("Header.JPG"));
    Scanned none({file("P/a.pdf"), file("logo.png")});
    EXPECT_FALSE(none.draft.banner.has_value());
    Scanned one({file("a.pdf"), file("shop banner.webp")});
    EXPECT_EQ(one.draft.banner, std::optional<std::string>("shop banner.webp"));
    EXPECT_EQ(one.draft.products.at(0).pictures, Texts{"shop banner.webp"});
}

TEST(FolderScan, FindSoldFilesAndWalksEndOnLinks) {
    test::TempFolder temp;
    std::string deep8 = "d1/d2/d3/d4/d5/d6/d7/d8/";
    test::make_tree(temp.path(), {
        file(deep8 + "eight.pdf"), file(deep8 + "d9/nine.pdf"),
        file("images/in-images.zip"), file(".x/hidden.pdf"), file("__MACOSX/mac.pdf"),
        file("~$lock.docx"), file("a.PPTX"), file("b.txt"),
        file("loop/real.pdf"), link("loop/up", ".."), link("loop/self", "."),
    });
    std::vector<fs::path> found;
    find_sold_files(temp.path(), found);
    Texts names;
    for (const fs::path& p : found) names.push_back(fs::relative(p, temp.path()).string());
    EXPECT_EQ(names, (Texts{"a.PPTX", deep8 + "eight.pdf", "images/in-images.zip", "loop/real.pdf"}));

    // The walk goes up once through the link and stops where it has been.
    std::vector<fs::path> below;
    gather_files_below(temp.path() / "loop", below);
    std::set<fs::path> distinct;
    for (const fs::path& p : below) distinct.insert(fs::canonical(p));
    EXPECT_EQ(distinct.size(), below.size());
    EXPECT_EQ(below.size(), 6u);
    EXPECT_EQ(below.front(), temp.path() / "loop" / "real.pdf");

    // A product folder whose sub-folder links back to it lists each file once.
    test::make_tree(temp.path(), {file("shop/P/p.pdf"), file("shop/P/more/m.pdf"),
                                  link("shop/P/more/back", "../.."), file("shop/P/Images/i.png"),
                                  link("shop/P/Images/again", "..")});
    const FolderDraft draft = interpret_folder((temp.path() / "shop").string());
    ASSERT_EQ(draft.products.size(), 1u);
    EXPECT_EQ(choice_paths(draft.products[0]), (Texts{"P/more/m.pdf", "P/p.pdf"}));
    EXPECT_EQ(draft.products[0].pictures, Texts{"P/Images/i.png"});
}

TEST(FolderScan, SmallTests) {
    test::TempFolder temp;
    test::make_tree(temp.path(), {file("old.pdf", -5), file("new.pdf", T), file("b.pdf", T),
                                  file(".hidden.pdf"), file("Thumbs.DB"), folder("sub/")});
    EXPECT_EQ(modified_seconds(temp.path() / "old.pdf"), 0);
    EXPECT_EQ(modified_seconds(temp.path() / "new.pdf"), T);
    EXPECT_EQ(modified_seconds(temp.path() / "gone.pdf"), 0);
    EXPECT_EQ(newest_file({temp.path() / "old.pdf", temp.path() / "new.pdf", temp.path() / "b.pdf"}),
              temp.path() / "b.pdf");
    EXPECT_FALSE(newest_file({}).has_value());

    const FolderListing listing = list_folder(temp.path());
    EXPECT_EQ(listing.files, (std::vector<fs::path>{temp.path() / "b.pdf", temp.path() / "new.pdf",
                                                    temp.path() / "old.pdf"}));
    EXPECT_EQ(listing.folders, std::vector<fs::path>{temp.path() / "sub"});
    EXPECT_TRUE(list_folder(temp.path() / "gone").files.empty());

    EXPECT_TRUE(is_picture_file("a/B.JPEG"));
    EXPECT_FALSE(is_picture_file(".png"));
    EXPECT_TRUE(is_preview_name("x/My-Sample.pdf"));
    EXPECT_TRUE(is_preview_name("x/preview"));
    EXPECT_FALSE(is_preview_name("previews/a.pdf"));
    EXPECT_TRUE(is_product_folder(temp.path()));
    EXPECT_FALSE(is_container_folder(temp.path()));
}

}  // namespace
}  // namespace vd::drafts
