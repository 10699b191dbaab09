#include "vd-core/checks/checked_folder.hpp"

#include "tests/support/export_fixture.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/zip_builder.hpp"
#include "vd-core/upload/state.hpp"
#include "vd-core/util/digest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace vd::checks {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "http://127.0.0.1:9";

std::vector<std::string> entry_names(const format::SetFiles& files) {
    std::vector<std::string> names;
    if (const auto* part = std::get_if<format::ZipPart>(&files)) {
        for (const auto& [name, info] : part->entries) names.push_back(name);
    }
    return names;
}

class ThreePartExport : public test::ThreePartExportTest {
protected:
    void write_parts_state(const std::string& text) const {
        std::ofstream(m_dir / upload::PARTS_STATE_FILE_NAME) << text;
    }
};

TEST_F(ThreePartExport, OpensIntoThreeKeyedPartsWithTheirNotes) {
    const CheckedFolder checked = open_checked();
    ASSERT_EQ(checked.parts.size(), 3u);
    EXPECT_TRUE(checked.from_parts);
    EXPECT_EQ(checked.folder, m_dir);

    const std::vector<std::string> keys = {"shop-part-01", "shop-part-02", "shop-part-03"};
    for (std::size_t i = 0; i < 3; ++i) {
        const ExportPart& part = checked.parts[i];
        SCOPED_TRACE(part.key);
        EXPECT_EQ(part.key, keys[i]);
        EXPECT_EQ(part.number, i + 1);
        EXPECT_EQ(part.zipped, i < 2);
        EXPECT_TRUE(part.issues.empty()) << test::describe(part.issues);
        ASSERT_TRUE(part.set);
        EXPECT_EQ(part.set->part_key, keys[i]);
        EXPECT_EQ(part.set->file_labels.at("resources"), keys[i] + "/import.json resources");
    }
    EXPECT_EQ(checked.parts[0].location, m_dir / "shop-part-01.zip");
    EXPECT_EQ(checked.parts[0].progress_file, m_dir / ".vdbulk-state-shop-part-01.json");
    EXPECT_EQ(checked.parts[2].progress_file, m_dir / "shop-part-03" / ".vdbulk-state.json");
    EXPECT_EQ(entry_names(checked.parts[0].set->files),
              (std::vector<std::string>{"images/c1.png", "import.json", "notice-acceptance.json"}));
    EXPECT_EQ(checked.parts[0].set->notes,
              (std::vector<std::string>{"shop-part-01.zip: 1 file(s) outside import.json, images/ and files/ were left out"}));

    EXPECT_EQ(checked.notes,
              (std::vector<std::string>{
                  "shop-part-02/import.json bundles row 1 [bundle_items]: bundle B1 is uploaded without 1 item(s) that "
                  "are not in this export (R9); add them to the bundle in Veldramart once they are there.",
                  "shop-part-03/import.json bundles row 1 [bundle_items]: bundle B2 left out: only 1 of its 2 items "
                  "are in this export (not in it: R8), and a bundle needs 2. Make it in Veldramart after the upload.",
                  "shop-part-03/import.json reviews: 1 review(s) of left-out bundles are not uploaded"}));
    EXPECT_TRUE(checked.parts[2].set->tables.at("bundles").empty());
}

TEST_F(ThreePartExport, SummaryCountsPendingPartsAndTakesTheSharedNotice) {
    const CheckedFolder checked = open_checked();
    auto all = summarize_pending_parts(checked, kTarget);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->needs_agreement);
    EXPECT_EQ(all->reviews, 1u);  // part 3's review went with its bundle
    ASSERT_TRUE(all->notice);
    EXPECT_EQ(all->notice->tool_version, "ondrivo 2.1");

    // Part 1, the only one that needs the agreement, is done: nothing to agree to.
    write_parts_state(R"({"target": "http://127.0.0.1:9", "parts": {"shop-part-01": {"number": 1, "status": "done"},
                          "shop-part-02": {"number": 2, "status": "done"}}})");
    auto rest = summarize_pending_parts(checked, kTarget);
    ASSERT_TRUE(rest);
    EXPECT_FALSE(rest->needs_agreement);
    EXPECT_EQ(rest->reviews, 0u);
    EXPECT_FALSE(rest->notice);

    write_parts_state("[]");
    auto unreadable = summarize_pending_parts(checked, kTarget);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(),
              upload::RunError::from_message(upload::state_unreadable(m_dir / upload::PARTS_STATE_FILE_NAME).message));
}

// Builds a folder of ZIP parts, each with import.json and an optional notice.
class NoticeParts : public ::testing::Test {
protected:
    void write_part(int number, const std::optional<Json>& notice, bool marked) {
        Json doc = test::export_fixture_document(1);
        for (Json& row : doc["resources"]) {
            row["source_id"] = row["source_id"].get<std::string>() + "-" + std::to_string(number);
            if (marked) row["name_values"][0]["value"] = "seller-run import";
        }
        test::ZipBuilder zip;
        zip.stored("import.json", util::dump_pretty(doc)).stored("images/c1.png", "png");
        if (notice) zip.stored("notice-acceptance.json", util::dump_pretty(*notice));
        ASSERT_EQ(zip.write(m_folder.path() / ("shop-part-0" + std::to_string(number) + ".zip")), "");
    }

    std::optional<NoticeRecord> notice() {
        auto opened = open_export_folder(m_folder.path());
        EXPECT_TRUE(opened);
        auto summary = summarize_pending_parts(*opened, kTarget);
        EXPECT_TRUE(summary);
        return summary ? summary->notice : std::nullopt;
    }

    test::TempFolder m_folder{"vd-notice"};
};

TEST_F(NoticeParts, NoNoticeWhenTheFirstPartHasNone) {
    write_part(1, std::nullopt, true);
    write_part(2, test::export_fixture_notice(), false);
    EXPECT_FALSE(notice());
}

TEST_F(NoticeParts, NoNoticeWhenTheFirstPartHasNoSet) {
    std::ofstream(m_folder.path() / "shop-part-01.zip") << "not a zip";
    write_part(2, test::export_fixture_notice(), false);
    write_part(3, test::export_fixture_notice(), false);
    EXPECT_FALSE(notice());
}

TEST_F(NoticeParts, NoNoticeWhenRecordsDifferOnlyInAcceptedAt) {
    Json later = test::export_fixture_notice();
    later["accepted_at"] = "2026-05-02T10:00:00Z";
    write_part(1, test::export_fixture_notice(), false);
    write_part(2, later, false);
    EXPECT_FALSE(notice());
}

TEST_F(NoticeParts, EqualRecordsGiveTheFirstOnes) {
    write_part(1, test::export_fixture_notice(), false);
    write_part(2, test::export_fixture_notice(), false);
    write_part(3, std::nullopt, false);  // needs no agreement, so it is not asked
    const auto found = notice();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->accepted_at, "2026-05-01T10:00:00Z");
}

class SetFolder : public ::testing::Test {
protected:
    test::TempFolder m_folder{"vd-setfolder"};
    const fs::path m_dir = m_folder.path() / "my-set";
};

TEST_F(SetFolder, IsOnePartNamedAfterTheFolder) {
    Json doc = test::export_fixture_document(1);
    doc["resources"][0]["title"] = "";  // a finding of the validator
    m_folder.write("my-set/import.json", util::dump_pretty(doc));
    m_folder.write("my-set/images/c1.png", "png");
    m_folder.write("my-set/notice-acceptance.json", util::dump_pretty(test::export_fixture_notice()));

    for (const fs::path& given : {m_dir, fs::path(m_dir.string() + "/"), fs::path(m_dir.string() + "/.")}) {
        auto opened = open_export_folder(given);
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->parts.size(), 1u);
        const ExportPart& part = opened->parts[0];
        EXPECT_EQ(part.key, "my-set");
        EXPECT_EQ(part.number, 1u);
        EXPECT_FALSE(part.zipped);
        EXPECT_FALSE(opened->from_parts);
        EXPECT_EQ(part.location, given);
        EXPECT_EQ(part.progress_file, given / ".vdbulk-state.json");
        ASSERT_EQ(part.issues.size(), 1u) << test::describe(part.issues);
        EXPECT_EQ(part.issues[0].column, "title");
    }

    auto opened = open_export_folder(m_dir);
    ASSERT_TRUE(opened);
    auto summary = summarize_pending_parts(*opened, kTarget);  // no parts state is read
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->needs_agreement);
    ASSERT_TRUE(summary->notice);
    EXPECT_EQ(*summary->notice, (NoticeRecord{std::string(64, 'a'), "ondrivo 2.1", "2026-05-01T10:00:00Z"}));
}

TEST(SetFolderKey, IgnoresTrailingSlashAndDot) {
    EXPECT_EQ(set_folder_key("/a/set"), "set");
    EXPECT_EQ(set_folder_key("/a/set/"), "set");
    EXPECT_EQ(set_folder_key("/a/set/./"), "set");
    EXPECT_EQ(set_folder_key("/"), "");
    EXPECT_EQ(set_folder_key("/a/set/.."), "");
}

TEST(OpenExportFolder, PlainFolderIsRefused) {
    test::TempFolder folder{"vd-plain"};
    folder.write("notes.txt", "x");
    auto opened = open_export_folder(folder.path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "This folder has no Ondrivo parts and no Veldramart set in it.");
}

TEST(ExportFingerprint, HashesKeysAndTheThreeFilesOnly) {
    test::TempFolder folder{"vd-print"};
    folder.write("a/set.json", R"({"format_version": 1})");
    format::ImportSet set = format::new_import_set(folder.path().string(), true);
    set.files = format::Folder{folder.path() / "a"};
    const CheckedFolder set_folder{folder.path() / "a", {ExportPart{"a", {}, {}, {}, set, 1, false}}, {}, false};
    EXPECT_EQ(export_fingerprint(set_folder),
              "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // A set folder's name does not count; a part's key does.
    CheckedFolder renamed = set_folder;
    renamed.parts[0].key = "b";
    EXPECT_EQ(export_fingerprint(renamed), export_fingerprint(set_folder));
    CheckedFolder exported = set_folder;
    exported.from_parts = true;
    CheckedFolder exported_renamed = renamed;
    exported_renamed.from_parts = true;
    EXPECT_NE(export_fingerprint(exported), export_fingerprint(exported_renamed));
    EXPECT_EQ(export_fingerprint(exported), "sha256:" + util::sha256_hex(std::string("a\0", 2)));

    // Files in order; a part without a set adds nothing.
    folder.write("a/import.json", "I");
    folder.write("a/stores.csv", "S");
    folder.write("a/resources.csv", "R");
    exported.parts.push_back(ExportPart{"unread", {}, {}, {}, std::nullopt, 2, false});
    EXPECT_EQ(export_fingerprint(exported), "sha256:" + util::sha256_hex(std::string("a\0ISR", 5)));
}

TEST(ExportFingerprint, AFileFailingMidwayAddsNothing) {
    test::TempFolder folder{"vd-print-zip"};
    const fs::path good = folder.path() / "good.zip";
    const fs::path bad = folder.path() / "bad.zip";
    ASSERT_EQ(test::ZipBuilder().deflated("import.json", std::string(300000, 'i')).stored("stores.csv", "S").write(good), "");
    test::ZipPatch bad_crc;
    bad_crc.crc32 = 1;
    ASSERT_EQ(test::patch_zip_copy(good, bad, "import.json", bad_crc), "");

    format::ImportSet set = format::new_import_set(folder.path().string(), true);
    set.files = test::index_zip_part(bad);
    const CheckedFolder checked{folder.path(), {ExportPart{"k", bad, {}, {}, set, 1, true}}, {}, true};
    EXPECT_EQ(export_fingerprint(checked), "sha256:" + util::sha256_hex(std::string("k\0S", 3)));
}

}  // namespace
}  // namespace vd::checks
