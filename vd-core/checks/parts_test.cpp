#include "vd-core/checks/parts.hpp"

#include "tests/support/export_fixture.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/zip_builder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vd::checks {
namespace {

namespace fs = std::filesystem;

std::string import_json(int part = 1) { return util::dump_pretty(test::export_fixture_document(part)); }

// The entries of a ZIP that reads well as part 1 of the fixture.
void good_zip_into(test::ZipBuilder& zip) {
    zip.stored("import.json", import_json()).stored("images/c1.png", "png");
}

std::vector<std::string> entry_names(const ExportPart& part) {
    std::vector<std::string> names;
    if (!part.set) return names;
    if (const auto* zip = std::get_if<format::ZipPart>(&part.set->files)) {
        for (const auto& [name, info] : zip->entries) names.push_back(name);
    }
    return names;
}

struct NumberingCase {
    const char* what;
    std::vector<std::string> entries;  // a name ending "/" is a folder
    std::string sentence;
};

TEST(LoadExportParts, ABadNumberingIsOneSentence) {
    const std::string missing_tail = " Find them in your Downloads and put them in this folder.";
    const std::vector<NumberingCase> cases = {
        {"mixed exports", {"b-part-02.zip", "a-part-01.zip"},
         "This folder holds parts of more than one export (a, b). Put each export's parts in a folder of their own."},
        {"01 and 1", {"shop-part-1.zip", "shop-part-01.zip"},
         "Part 1 is here more than once (shop-part-01.zip, shop-part-1.zip). Keep one of them."},
        {"001/ and 01.zip", {"shop-part-01.zip", "shop-part-001/"},
         "Part 1 is here more than once (shop-part-001/, shop-part-01.zip). Keep one of them."},
        {"two folders of one key and number", {"shop-part-01/", "shop-part-01.zip", "shop-part-1/"},
         "Part 1 is here more than once (shop-part-01/, shop-part-01.zip, shop-part-1/). Keep one of them."},
        {"00", {"shop-part-00.zip"}, "shop-part-00 is numbered 0; part numbers start at 01."},
        {"00 and 0", {"shop-part-00.zip", "shop-part-0.zip", "shop-part-01.zip"},
         "Part 0 is here more than once (shop-part-0.zip, shop-part-00.zip). Keep one of them."},
        {"1 and 3", {"shop-part-01.zip", "shop-part-03.zip"},
         "Part 2 is missing. Find it in your Downloads and put it in this folder."},
        {"1 and 5", {"shop-part-01.zip", "shop-part-05.zip"}, "Parts 2-4 are missing." + missing_tail},
        {"2 and 4", {"shop-part-02.zip", "shop-part-04/"}, "Parts 1, 3 are missing." + missing_tail},
        {"01 and 4294967295", {"shop-part-01.zip", "shop-part-4294967295.zip"},
         "Parts 2-4294967294 are missing." + missing_tail},
        {"a lone hidden part", {"._shop-part-01.zip"},
         "This folder has no Ondrivo parts (files named like veldramart-export-my-store-part-01.zip)."},
    };
    for (const NumberingCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder folder{"vd-numbering"};
        for (const std::string& name : c.entries) {
            if (name.ends_with('/')) {
                fs::create_directories(folder.path() / name);
            } else {
                folder.write(name, "not opened");
            }
        }
        auto opened = open_export_folder(folder.path());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.sentence);
    }
}

TEST(LoadExportParts, AnEmptyFolderHasNoParts) {
    test::TempFolder folder{"vd-empty"};
    auto loaded = load_export_parts(folder.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, PartsError::Kind::NoParts);
    EXPECT_FALSE(load_export_parts(folder.path() / "absent"));
}

TEST(LoadExportParts, AFolderBesideTheZipOfItsKeyWinsWithANote) {
    test::TempFolder folder{"vd-both"};
    folder.write("shop-part-01.zip", "never opened");
    folder.write("shop-part-01/import.json", import_json());
    folder.write("shop-part-01/images/c1.png", "png");
    auto loaded = load_export_parts(folder.path());
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->parts.size(), 1u);
    EXPECT_FALSE(loaded->parts[0].zipped);
    EXPECT_EQ(loaded->parts[0].location, folder.path() / "shop-part-01");
    EXPECT_TRUE(loaded->parts[0].issues.empty()) << test::describe(loaded->parts[0].issues);
    EXPECT_EQ(loaded->notes, std::vector<std::string>{"Part 1 is both a folder and a zip; using the folder shop-part-01/."});
}

struct HostileCase {
    const char* what;
    std::function<std::string(const fs::path&)> write;  // "" on success
    std::string message;                                // exact, or a prefix when it ends "("
};

std::function<std::string(const fs::path&)> zip_of(std::function<void(test::ZipBuilder&)> fill) {
    return [fill](const fs::path& path) {
        test::ZipBuilder zip;
        fill(zip);
        return zip.write(path);
    };
}

// A good part 1 copied with one entry patched.
std::function<std::string(const fs::path&)> patched(std::function<void(test::ZipBuilder&)> fill, std::string entry,
                                                    test::ZipPatch patch) {
    return [=](const fs::path& path) {
        test::ZipBuilder zip;
        fill(zip);
        const fs::path plain = path.string() + ".plain";
        if (auto error = zip.write(plain); !error.empty()) return error;
        return test::patch_zip_copy(plain, path, entry, patch);
    };
}

test::ZipPatch patch_name(std::string name) {
    test::ZipPatch patch;
    patch.name = std::move(name);
    return patch;
}

TEST(LoadExportParts, AHostileZipIsRefusedWholeAndOtherPartsStillLoad) {
    auto unsafe = [](std::string name) {
        return "'" + name + "' is not a safe relative path; the zip is refused";
    };
    auto with = [](std::string name) {
        return zip_of([name](test::ZipBuilder& zip) {
            good_zip_into(zip);
            zip.stored(name, "x");
        });
    };
    test::ZipPatch big;
    big.uncompressed_size = 100;
    test::ZipPatch huge;
    huge.uncompressed_size = 600u << 20;
    test::ZipPatch bad_crc;
    bad_crc.crc32 = 0x12345678;
    test::ZipPatch far_away;
    far_away.local_header_offset = 0x7fffffff;

    const std::vector<HostileCase> cases = {
        {"../evil.pdf", with("../evil.pdf"), unsafe("../evil.pdf")},
        {"/x", with("/x"), unsafe("/x")},
        {"C:/x", with("C:/x"), unsafe("C:/x")},
        {"a\\b", with("a\\b"), unsafe("a\\b")},
        {"a/./b", with("a/./b"), unsafe("a/./b")},
        {"a//b", with("a//b"), unsafe("a//b")},
        {"a link",
         zip_of([](test::ZipBuilder& zip) {
             good_zip_into(zip);
             test::ZipEntryToWrite link;
             link.name = "files/link.pdf";
             link.data = "/etc/passwd";
             link.unix_mode = S_IFLNK | 0777;
             zip.add(link);
         }),
         "'files/link.pdf' is a link; only plain files are accepted; the zip is refused"},
        {"AES with a safe name",
         zip_of([](test::ZipBuilder& zip) {
             good_zip_into(zip);
             zip.encrypted("files/a.pdf", "secret", "pw");
         }),
         "'files/a.pdf' is encrypted; the zip is refused"},
        {"AES with an unsafe name",
         zip_of([](test::ZipBuilder& zip) {
             good_zip_into(zip);
             zip.encrypted("../a.pdf", "secret", "pw");
         }),
         unsafe("../a.pdf")},
        {"files/a.pdf twice",
         patched([](test::ZipBuilder& zip) {
             good_zip_into(zip);
             zip.stored("files/a.pdf", "1").stored("files/b.pdf", "2");
         }, "files/b.pdf", patch_name("files/a.pdf")),
         "'files/a.pdf' is in the zip twice; the zip is refused"},
        {"import.json only under export/",
         zip_of([](test::ZipBuilder& zip) { zip.stored("export/import.json", import_json()); }),
         "import.json is not at the top of the zip"},
        {"an empty zip", zip_of([](test::ZipBuilder&) {}), "import.json is not at the top of the zip"},
        {"64 MiB of zeros recorded as 100 bytes",
         patched([](test::ZipBuilder& zip) { zip.deflated("import.json", std::string(64u << 20, '\0')); },
                 "import.json", big),
         "the zip is damaged ('import.json' is longer than its size recorded in the zip file)"},
        {"import.json recorded as 600 MiB",
         patched([](test::ZipBuilder& zip) { good_zip_into(zip); }, "import.json", huge),
         "the zip is damaged ('import.json' is larger than 512 MiB)"},
        {"not a zip", [](const fs::path& path) {
             std::ofstream(path) << "plain text";
             return std::string();
         }, "not a readable zip ("},
        {"cut in half", [](const fs::path& path) {
             test::ZipBuilder zip;
             good_zip_into(zip);
             if (auto error = zip.write(path); !error.empty()) return error;
             fs::resize_file(path, fs::file_size(path) / 2);
             return std::string();
         }, "not a readable zip ("},
        {"a local offset past the end",
         patched([](test::ZipBuilder& zip) { good_zip_into(zip); }, "images/c1.png", far_away),
         "the zip is damaged ("},
        {"a bad CRC in import.json",
         patched([](test::ZipBuilder& zip) { good_zip_into(zip); }, "import.json", bad_crc),
         "the zip is damaged ("},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder folder{"vd-hostile"};
        ASSERT_EQ(c.write(folder.path() / "shop-part-01.zip"), "");
        fs::remove(folder.path() / "shop-part-01.zip.plain");
        folder.write("shop-part-02/import.json", import_json(3));
        folder.write("shop-part-02/images/c4.png", "png");

        auto loaded = load_export_parts(folder.path());
        ASSERT_TRUE(loaded);
        ASSERT_EQ(loaded->parts.size(), 2u);
        const ExportPart& refused = loaded->parts[0];
        EXPECT_FALSE(refused.set);
        ASSERT_EQ(refused.issues.size(), 1u) << test::describe(refused.issues);
        const format::SetIssue& issue = refused.issues[0];
        EXPECT_EQ(issue.file, "shop-part-01.zip");
        EXPECT_FALSE(issue.row);
        EXPECT_EQ(issue.column, "file");
        if (c.message.ends_with('(')) {
            EXPECT_TRUE(issue.message.starts_with(c.message) && issue.message.ends_with(')')) << issue.message;
        } else {
            EXPECT_EQ(issue.message, c.message);
        }
        EXPECT_TRUE(loaded->parts[1].set);
    }
}

TEST(LoadExportParts, DirectoriesAndRepeatedOutsideEntriesPass) {
    test::TempFolder folder{"vd-passing"};
    test::ZipBuilder zip;
    good_zip_into(zip);
    zip.directory("files/a.pdf/").stored("notes/a.txt", "1").stored("notes/b.txt", "2");
    const fs::path plain = folder.path() / "plain.bin";
    ASSERT_EQ(zip.write(plain), "");
    ASSERT_EQ(test::patch_zip_copy(plain, folder.path() / "shop-part-01.zip", "notes/b.txt", patch_name("notes/a.txt")), "");

    auto loaded = load_export_parts(folder.path());
    ASSERT_TRUE(loaded);
    const ExportPart& part = loaded->parts.at(0);
    EXPECT_TRUE(part.issues.empty()) << test::describe(part.issues);
    ASSERT_TRUE(part.set);
    EXPECT_EQ(entry_names(part), (std::vector<std::string>{"images/c1.png", "import.json"}));
    EXPECT_EQ(part.set->notes,
              std::vector<std::string>{"shop-part-01.zip: 2 file(s) outside import.json, images/ and files/ were left out"});
    EXPECT_EQ(part.set->location, folder.path().string());
    EXPECT_TRUE(part.set->json_origin);
}

TEST(LoadExportParts, FindingsAndLabelsCarryThePartsKey) {
    test::TempFolder folder{"vd-prefix"};
    Json doc = test::export_fixture_document(1);
    doc["resources"][0]["price_cents"] = "free";
    test::ZipBuilder zip;
    zip.stored("import.json", util::dump_pretty(doc)).stored("images/c1.png", "png");
    ASSERT_EQ(zip.write(folder.path() / "shop-part-01.zip"), "");
    folder.write("shop-part-02/stores.csv", "store_key,store_name,description\nshop,Shop,Ours\n");
    folder.write("shop-part-02/resources.csv", "nonsense\n");

    auto loaded = load_export_parts(folder.path());
    ASSERT_TRUE(loaded);
    const ExportPart& zipped = loaded->parts.at(0);
    ASSERT_TRUE(zipped.set);
    ASSERT_FALSE(zipped.issues.empty());
    EXPECT_EQ(zipped.issues[0].file, "shop-part-01/import.json resources") << test::describe(zipped.issues);
    const ExportPart& unpacked = loaded->parts.at(1);
    ASSERT_TRUE(unpacked.set);
    EXPECT_EQ(unpacked.set->file_labels.at("stores"), "shop-part-02/stores.csv");
    ASSERT_FALSE(unpacked.issues.empty());
    for (const format::SetIssue& issue : unpacked.issues) {
        EXPECT_TRUE(issue.file.starts_with("shop-part-02/")) << test::describe(unpacked.issues);
    }
    EXPECT_NE(std::find_if(unpacked.issues.begin(), unpacked.issues.end(),
                           [](const format::SetIssue& issue) { return issue.file == "shop-part-02/resources.csv"; }),
              unpacked.issues.end())
        << test::describe(unpacked.issues);
}

TEST(LoadExportParts, AnItemInSeveralPartsIsOwnedByTheFirst) {
    test::TempFolder folder{"vd-twice"};
    auto write_part = [&](int number, Json resources, Json bundles) {
        Json doc = test::export_fixture_document(1);
        doc["resources"] = std::move(resources);
        doc["bundles"] = std::move(bundles);
        const std::string name = "shop-part-0" + std::to_string(number);
        folder.write(name + "/import.json", util::dump_pretty(doc));
        folder.write(name + "/images/c1.png", "png");
    };
    const Json r1 = test::export_fixture_document(1)["resources"][0];
    const Json r2 = test::export_fixture_document(1)["resources"][1];
    Json no_id = r2;
    no_id["source_id"] = "";
    Json number_id = r2;
    number_id["source_id"] = 7;
    Json b1 = r1;  // a bundle with the key of part 1's resource
    b1["bundle_items"] = Json::array({Json{{"source", "shop"}, {"source_id", "R2"}}, Json{{"source", "shop"}, {"source_id", "R5"}}});
    write_part(1, Json::array({r1, r2, no_id}), Json::array());
    Json r5 = r2;
    r5["source_id"] = "R5";
    write_part(2, Json::array({r5, no_id, number_id}), Json::array({b1}));
    write_part(3, Json::array({r1, number_id}), Json::array());

    auto loaded = load_export_parts(folder.path());
    ASSERT_TRUE(loaded);
    auto duplicates = [](const ExportPart& part) {
        std::vector<format::SetIssue> found;
        for (const format::SetIssue& issue : part.issues) {
            if (issue.message.find("(also in shop-part-") != std::string::npos) found.push_back(issue);
        }
        return found;
    };
    const std::string message = "duplicate source 'shop' source_id 'R1' (also in shop-part-01)";
    EXPECT_EQ(duplicates(loaded->parts[0]), std::vector<format::SetIssue>{});
    EXPECT_EQ(duplicates(loaded->parts[1]),
              std::vector<format::SetIssue>{format::new_set_issue("shop-part-02/import.json bundles", 1, "source_id", message)})
        << test::describe(loaded->parts[1].issues);
    EXPECT_EQ(duplicates(loaded->parts[2]),
              std::vector<format::SetIssue>{format::new_set_issue("shop-part-03/import.json resources", 1, "source_id", message)})
        << test::describe(loaded->parts[2].issues);
}

TEST(ZipEntryNames, TheSafeNameTest) {
    for (const char* name : {"files/a.pdf", "images/", "import.json", "a..b", "files/a b/c"}) {
        EXPECT_TRUE(is_safe_zip_entry_name(name)) << name;
    }
    for (const char* name : {"", "/", "../x", "a/..", "./a", "a//b", "a/./b", "C:/x", "c:x", "a\\b", "/x"}) {
        EXPECT_FALSE(is_safe_zip_entry_name(name)) << name;
    }
    EXPECT_FALSE(is_safe_zip_entry_name(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace vd::checks
