#include "vd-core/drafts/merge.hpp"

#include "tests/support/folder_tree.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/drafts/draft_file.hpp"
#include "vd-core/util/files.hpp"

#include <gtest/gtest.h>

namespace vd::drafts {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

constexpr std::int64_t T = 1'700'000'000;

test::TreeEntry file(std::string path, std::int64_t mtime = T) {
    return test::TreeEntry{std::move(path), "x", std::nullopt, mtime};
}

// A seller's folder and an application data folder, with the scan run against both.
class MergeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_shop = m_temp.path() / "Shop";
        test::make_tree(m_shop, {
            file("Fractions/Fractions.pdf"), file("Fractions/cover.png"),
            file("Fractions/p1.png"), file("Fractions/p2.png"), file("Fractions/p3.png"),
            file("Decimals/Decimals.pdf"), file("Decimals/cover.png"), file("Decimals/a.png"),
        });
    }

    AppDataLookup app_data() const {
        return [path = m_temp.path() / "app"]() -> Result<fs::path, std::string> { return path; };
    }

    Result<ScanResult, std::string> scan(const std::optional<std::string>& store = std::nullopt) {
        return scan_products_folder(m_shop.string(), store, app_data());
    }

    fs::path set_folder() const { return folder_set_name(m_temp.path() / "app", m_shop); }

    // Scans once, lets `edit` change the saved draft, saves it, and scans again.
    FolderDraft rescan_after(const std::function<void(FolderDraft&)>& edit) {
        EXPECT_TRUE(scan().has_value());
        auto saved = load_folder_draft(set_folder());
        EXPECT_TRUE(saved.has_value());
        edit(*saved);
        EXPECT_TRUE(save_folder_draft(set_folder(), *saved).has_value());
        auto again = scan();
        EXPECT_TRUE(again.has_value()) << again.error();
        return again ? again->draft : FolderDraft{};
    }

    static ProductDraft& product(FolderDraft& draft, std::string_view folder) {
        for (ProductDraft& p : draft.products) {
            if (p.folder == folder) return p;
        }
        ADD_FAILURE() << "no product " << folder;
        static ProductDraft none;
        return none;
    }

    test::TempFolder m_temp;
    fs::path m_shop;
};

TEST_F(MergeTest, EditsSurviveWhileNewFilesAppear) {
    FolderDraft draft = rescan_after([&](FolderDraft& saved) {
        ProductDraft& f = product(saved, "Fractions");
        f.title = "Fraction Bundle";
        f.price_cents = 650;
        f.subject = "Math";
        f.grades = {"4"};
        f.resource_type = "Task Cards";
        f.include = false;
        saved.default_price_cents = 300;
        saved.reviews = {ReviewDraft{"fractions", 5, "Good", {}, {}, {}, {}, {}, {}, {}}};
        test::make_tree(m_shop, {file("Fractions/p4.png"), file("Fractions/extra/key.pdf", T + 9)});
    });
    const ProductDraft& f = product(draft, "Fractions");
    EXPECT_EQ(f.title, "Fraction Bundle");
    EXPECT_EQ(f.price_cents, 650);
    EXPECT_EQ(f.subject, "Math");
    EXPECT_EQ(f.grades, Texts{"4"});
    EXPECT_EQ(f.resource_type, std::optional<std::string>("Task Cards"));
    EXPECT_FALSE(f.include);
    EXPECT_EQ(f.pictures.back(), "Fractions/p4.png");
    EXPECT_EQ(f.sold_choices.front().path, "Fractions/extra/key.pdf");
    EXPECT_EQ(draft.default_price_cents, 300);
    EXPECT_EQ(draft.reviews.size(), 1u);
}

TEST_F(MergeTest, SavedFileChoicesAgainstTheDisk) {
    FolderDraft draft = rescan_after([&](FolderDraft& saved) {
        ProductDraft& f = product(saved, "Fractions");
        f.cover.reset();                    // removed by the seller: stays absent
        f.preview_pdf.reset();
        fs::remove(m_shop / "Fractions/p2.png");  // one of three previews gone
        ProductDraft& d = product(saved, "Decimals");
        d.cover = "Decimals/a.png";
        fs::remove(m_shop / "Decimals/a.png");    // the saved cover gone: the fresh one
        d.previews.clear();                        // no previews: stays so
        d.sold_file = (m_temp.path() / "outside.pdf").string();
        test::make_tree(m_temp.path(), {file("outside.pdf")});
    });
    const ProductDraft& f = product(draft, "Fractions");
    EXPECT_FALSE(f.cover.has_value());
    EXPECT_EQ(f.previews, (Texts{"Fractions/p1.png", "Fractions/p3.png"}));  // the fresh list
    const ProductDraft& d = product(draft, "Decimals");
    EXPECT_EQ(d.cover, std::optional<std::string>("Decimals/cover.png"));
    EXPECT_TRUE(d.previews.empty());
    EXPECT_EQ(d.sold_file, std::optional<std::string>((m_temp.path() / "outside.pdf").string()));
    EXPECT_EQ(d.sold_choices.size(), 1u);
}

TEST_F(MergeTest, StoreNameBannerAndRenamedFolders) {
    auto first = scan("Other");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->draft.store_name, "Other");

    FolderDraft draft = rescan_after([&](FolderDraft& saved) {
        saved.store_name = "Ms K Math";
        saved.banner = "banner.png";
        fs::create_directory(m_shop / "banner.png");
        product(saved, "Decimals").title = "Edited";
        fs::rename(m_shop / "Decimals", m_shop / "Decimals 2");
    });
    EXPECT_EQ(draft.store_name, "Ms K Math");
    EXPECT_FALSE(draft.banner.has_value());
    EXPECT_EQ(product(draft, "Decimals 2").title, "Decimals 2");
    EXPECT_EQ(draft.products.size(), 2u);

    const auto spaces = [&] {
        auto saved = load_folder_draft(set_folder());
        saved->store_name = "   ";
        EXPECT_TRUE(save_folder_draft(set_folder(), *saved).has_value());
        return scan("Other");
    }();
    ASSERT_TRUE(spaces.has_value());
    EXPECT_EQ(spaces->draft.store_name, "Other");
    auto absent = scan();
    EXPECT_EQ(absent->draft.store_name, "Other");
}

TEST(MergeSaved, TwinsAndIds) {
    const auto product_of = [](std::string folder, std::string id, std::string title) {
        ProductDraft p;
        p.folder = std::move(folder);
        p.source_id = std::move(id);
        p.title = std::move(title);
        return p;
    };
    FolderDraft fresh;
    fresh.root = "/nowhere";
    fresh.store_name = "fresh";
    fresh.banner = "fresh.png";
    fresh.products = {product_of("Fractions", "fractions", "new"),
                      product_of("Math/Fractions", "math-fractions", "fresh")};
    FolderDraft saved;
    saved.products = {product_of("Math/Fractions", "fractions", "first"),
                      product_of("Math/Fractions", "fractions", "second"),
                      product_of("Gone", "gone", "gone")};
    saved.banner = "missing.png";

    const FolderDraft merged = merge_saved_draft(fresh, saved);
    ASSERT_EQ(merged.products.size(), 2u);
    EXPECT_EQ(merged.products[1].title, "second");
    EXPECT_EQ(merged.products[1].source_id, "fractions");
    EXPECT_EQ(merged.products[0].title, "new");
    EXPECT_EQ(merged.products[0].source_id, "fractions-2");
    EXPECT_EQ(merged.store_name, "");
    EXPECT_EQ(merged.banner, std::optional<std::string>("fresh.png"));

    EXPECT_EQ(merge_saved_draft(fresh, std::nullopt), fresh);

    std::vector<std::pair<std::string, std::size_t>> pairs = {{"b", 0}, {"a-b", 1}, {"a/b", 2}, {"b", 3}};
    sort_pairs_by_text(pairs);
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::size_t>>{
                         {"a-b", 1}, {"a/b", 2}, {"b", 0}, {"b", 3}}));
}

TEST_F(MergeTest, ScanFailuresAndTheAnswer) {
    const std::string not_opened = "That folder could not be opened.";
    EXPECT_EQ(scan_products_folder((m_shop / "Fractions/Fractions.pdf").string(), {}, app_data()).error(),
              not_opened);
    EXPECT_EQ(scan_products_folder((m_shop / "missing").string(), {}, app_data()).error(), not_opened);
    const AppDataLookup none = []() -> Result<fs::path, std::string> {
        return fail(std::string("no home folder"));
    };
    EXPECT_EQ(scan_products_folder(m_shop.string(), {}, none).error(),
              "This computer has no folder for app data: no home folder");

    const auto before = test::snapshot_tree(m_shop);
    auto result = scan("Store");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(test::snapshot_tree(m_shop), before);
    EXPECT_EQ(result->needs.size(), 2u);  // no subject yet
    std::string answer;
    ASSERT_TRUE(write_scan_result(answer, std::move(*result)).has_value());
    EXPECT_NE(answer.find(R"("currency":null,"notes":[]})"), std::string::npos);

    const std::string saved = *util::read_whole_file(set_folder() / DRAFT_FILE_NAME);
    fs::remove_all(m_shop / "Fractions");
    fs::remove_all(m_shop / "Decimals");
    EXPECT_EQ(scan().error(),
              "We didn't find any products in this folder. Each product needs its own folder with "
              "the file you sell (a PDF or zip) and a cover picture.");
    EXPECT_EQ(*util::read_whole_file(set_folder() / DRAFT_FILE_NAME), saved);
}

}  // namespace
}  // namespace vd::drafts
