#include "vd-core/drafts/draft_file.hpp"

#include "tests/support/temp_folder.hpp"
#include "vd-core/util/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vd::drafts {
namespace {

namespace fs = std::filesystem;

FolderDraft small_draft() {
    FolderDraft draft;
    draft.root = "/s";
    draft.store_name = "S";
    draft.default_price_cents = 500;
    ProductDraft p;
    p.folder = "a";
    p.source_id = "a";
    p.include = true;
    p.title = "T";
    p.subject = "Math";
    p.grades = {"3"};
    p.sold_file = "a.pdf";
    p.sold_choices = {{"a.pdf", 1, 2}};
    draft.products = {p};
    return draft;
}

constexpr std::string_view SMALL_DRAFT_FILE = R"({
  "root": "/s",
  "store_name": "S",
  "banner": null,
  "default_price_cents": 500,
  "products": [
    {
      "folder": "a",
      "source_id": "a",
      "include": true,
      "title": "T",
      "description": "",
      "price_cents": null,
      "subject": "Math",
      "subject_folder": null,
      "grades": [
        "3"
      ],
      "resource_type": null,
      "cover": null,
      "previews": [],
      "pictures": [],
      "sold_file": "a.pdf",
      "sold_choices": [
        {
          "path": "a.pdf",
          "size": 1,
          "modified": 2
        }
      ],
      "preview_pdf": null,
      "preview_video": null,
      "note": null
    }
  ],
  "skipped": [],
  "source": "",
  "origin": null,
  "reviews": []
})";

std::string read(const fs::path& path) {
    auto bytes = util::read_whole_file(path);
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes.value_or("");
}

TEST(DraftFile, SetFolderNames) {
    const fs::path app = "/data/app";
    const std::pair<std::string, std::string> roots[] = {
        {"/home/seller/Products", "products-f93f1a500f4c"},
        {"/home/seller/Products/", "products-ce3c3db38383"},
        {"/home/seller/\xD0\x9C\xD0\xB0\xD1\x82\xD0\xB5\xD1\x80\xD0\xB8\xD0\xB0\xD0\xBB\xD1\x8B",
         "folder-5a415acedd43"},
        {"", "folder-e3b0c44298fc"},
        {"/", "folder-8a5edab28263"},
    };
    for (const auto& [root, name] : roots) {
        EXPECT_EQ(folder_set_name(app, root), app / "folder-sets" / name) << root;
    }
    EXPECT_EQ(folder_set_name(app, "/a/b/..").parent_path(), app / "folder-sets");
    EXPECT_TRUE(folder_set_name(app, "/a/b/..").filename().string().starts_with("folder-"));
    EXPECT_TRUE(folder_set_name(app, "/a/./").filename().string().starts_with("a-"));

    FolderDraft draft;
    draft.root = "/home/seller/Products";
    draft.source = "etsy";
    draft.origin = "Sunny Class Prints";
    EXPECT_EQ(draft_set_folder(app, draft), app / "etsy-sets" / "sunny-class-prints");
    draft.origin = "!!!";
    EXPECT_EQ(draft_set_folder(app, draft), app / "etsy-sets" / "shop");
    draft.source = "shopify";
    EXPECT_EQ(draft_set_folder(app, draft), app / "shopify-sets" / "shop");
    const fs::path by_root = app / "folder-sets" / "products-f93f1a500f4c";
    draft.source = "Etsy";
    EXPECT_EQ(draft_set_folder(app, draft), by_root);
    draft.source = "shopify";
    draft.origin.reset();
    EXPECT_EQ(draft_set_folder(app, draft), by_root);
}

TEST(DraftFile, SavesTheGoldenAndLoadsItBack) {
    test::TempFolder temp;
    const fs::path set = temp.path() / "app" / "folder-sets" / "s-1";
    ASSERT_TRUE(save_folder_draft(set, small_draft()).has_value());
    EXPECT_EQ(read(set / DRAFT_FILE_NAME), SMALL_DRAFT_FILE);
    EXPECT_EQ(load_folder_draft(set), small_draft());

    FolderDraft second = small_draft();
    second.products.clear();
    ASSERT_TRUE(save_folder_draft(set, second).has_value());
    EXPECT_EQ(load_folder_draft(set), second);
    EXPECT_NE(read(set / DRAFT_FILE_NAME).find("\"products\": [],\n"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(set), fs::directory_iterator()), 1);
    EXPECT_FALSE(load_folder_draft(temp.path() / "none").has_value());
}

TEST(DraftFile, RefusedFilesGiveNoDraft) {
    const std::string good(SMALL_DRAFT_FILE);
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::pair<std::string, std::string> refused[] = {
        {"byte-order mark", "\xEF\xBB\xBF" + good},
        {"repeated known key", replaced("\"banner\": null,", "\"banner\": null, \"banner\": null,")},
        {"repeated unknown key", replaced("\"note\": null", "\"note\": null, \"x\": 1, \"x\": 2")},
        {"trailing text", good + "\n}"},
        {"trailing NUL", good + std::string(1, '\0')},
        {"fraction", replaced("500", "1.5")},
        {"reviews null", replaced("\"reviews\": []", "\"reviews\": null")},
        {"missing skipped", replaced("\"skipped\": [],", "")},
        {"negative size", replaced("\"size\": 1", "\"size\": -1")},
        {"invalid UTF-8", replaced("\"T\"", "\"\xFF\"")},
        {"not JSON", "{"},
        {"empty", ""},
    };
    const std::pair<std::string, std::string> accepted[] = {
        {"extra keys", replaced("\"note\": null", "\"note\": null, \"later\": {\"a\": [1.5]}")},
        {"no source and reviews", replaced(",\n  \"source\": \"\",\n  \"origin\": null,\n  \"reviews\": []", "")},
        {"white space around", " \t\r\n" + good + "\r\n\t "},
    };
    test::TempFolder temp;
    for (const auto& [what, text] : refused) {
        temp.write(DRAFT_FILE_NAME, text);
        EXPECT_FALSE(load_folder_draft(temp.path()).has_value()) << what;
        EXPECT_EQ(read(temp.path() / DRAFT_FILE_NAME), text) << what;
    }
    for (const auto& [what, text] : accepted) {
        temp.write(DRAFT_FILE_NAME, text);
        EXPECT_EQ(load_folder_draft(temp.path()), small_draft()) << what;
    }
    fs::remove(temp.path() / DRAFT_FILE_NAME);
    fs::create_directory(temp.path() / DRAFT_FILE_NAME);
    EXPECT_FALSE(load_folder_draft(temp.path()).has_value());
}

TEST(DraftFile, FailedSaves) {
    test::TempFolder temp;
    // A file where the set folder should be: the system's text alone.
    temp.write("app", "");
    const auto blocked = save_folder_draft(temp.path() / "app" / "folder-sets" / "x", small_draft());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
    const auto is_file = save_folder_draft(temp.path() / "app", small_draft());
    ASSERT_FALSE(is_file.has_value());
    EXPECT_EQ(is_file.error(), "Not a directory (os error 20)");

    // A folder named like the draft file: the rename fails and no temporary stays.
    const fs::path set = temp.path() / "set";
    fs::create_directories(set / DRAFT_FILE_NAME);
    const auto renamed = save_folder_draft(set, small_draft());
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), "could not save your changes (Is a directory (os error 21))");
    EXPECT_EQ(std::distance(fs::directory_iterator(set), fs::directory_iterator()), 1);

    // A root that cannot be written leaves the old file as it was.
    const fs::path kept = temp.path() / "kept";
    ASSERT_TRUE(save_folder_draft(kept, small_draft()).has_value());
    FolderDraft bad = small_draft();
    bad.root = "/s/\xFF";
    const auto invalid = save_folder_draft(kept, bad);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(read(kept / DRAFT_FILE_NAME), SMALL_DRAFT_FILE);
}

TEST(DraftFile, ConcurrentSavesNeverShowAMixedFile) {
    test::TempFolder temp;
    FolderDraft first = small_draft();
    FolderDraft second = small_draft();
    second.store_name = std::string(5000, 'x');
    second.products = std::vector<ProductDraft>(20, second.products[0]);
    ASSERT_TRUE(save_folder_draft(temp.path(), first).has_value());

    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::atomic<int> loads{0};
    const auto saver = [&](const FolderDraft& draft) {
        for (int i = 0; i < 100; ++i) {
            if (!save_folder_draft(temp.path(), draft)) ++failures;
        }
    };
    std::thread a(saver, std::cref(first));
    std::thread b(saver, std::cref(second));
    std::thread reader([&] {
        while (!done) {
            const auto loaded = load_folder_draft(temp.path());
            if (!loaded || (*loaded != first && *loaded != second)) ++failures;
            ++loads;
        }
    });
    a.join();
    b.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(loads.load(), 0);
}

}  // namespace
}  // namespace vd::drafts
