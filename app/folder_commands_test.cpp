#include "app/folder_commands.hpp"

#include "tests/support/export_fixture.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/util/files.hpp"
#include "vd-core/util/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vd::app {
namespace {

namespace fs = std::filesystem;

Json parsed(const Result<std::string, std::string>& answer) {
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
    if (!answer) return Json();
    auto value = util::parse_json(*answer);
    EXPECT_TRUE(value.has_value());
    return value ? *value : Json();
}

std::string read_file(const fs::path& path) {
    return util::read_whole_file(path).value_or("<none>");
}

class FolderCommandsTest : public test::ThreePartExportTest {
protected:
    // The export checked into the slot.
    void check_export(std::uint64_t ticket = 1) {
        const Json report = parsed(check_folder(m_slot, m_dir.native(), ticket));
        EXPECT_EQ(report["kind"], "parts");
        ASSERT_TRUE(m_slot.folder.has_value());
    }
    fs::path subjects_file() const { return m_dir / ".vdbulk-subjects.json"; }

    CheckedFolderSlot m_slot;
    test::TempFolder m_other{"vd-other"};
};

TEST_F(FolderCommandsTest, WhatTheSlotHoldsAfterEachCheck) {
    check_export();
    EXPECT_EQ(m_slot.folder->folder, m_dir);

    // A file, a missing path and the empty path change nothing.
    m_other.write("file.txt", "x");
    for (const std::string& path : {(m_other.path() / "file.txt").native(), (m_other.path() / "none").native(),
                                    std::string()}) {
        const auto answer = check_folder(m_slot, path, 2);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "That folder could not be opened.");
        EXPECT_EQ(m_slot.folder->folder, m_dir);
    }

    // Parts numbered from 0 are refused with the opener's text; the export stays held.
    test::TempFolder bad{"vd-bad"};
    ASSERT_EQ(test::write_export_fixture(bad.path()), "");
    fs::rename(bad.path() / "shop-part-01.zip", bad.path() / "shop-part-00.zip");
    const auto refused = check_folder(m_slot, bad.path().native(), 3);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "shop-part-00 is numbered 0; part numbers start at 01.");
    EXPECT_EQ(m_slot.folder->folder, m_dir);

    // A plain folder empties the slot; choosing subjects then writes nothing.
    m_other.write("notes/readme.txt", "x");
    EXPECT_EQ(check_folder(m_slot, m_other.path().native(), 4).value_or(""), plain_report());
    EXPECT_EQ(plain_report(),
              R"({"kind":"plain","parts":0,"totals":{"stores":0,"products":0,"bundles":0,"reviews":0,)"
              R"("questions":0,"files":0,"bytes":0},"issues":[],"notes":[],"subjects":[]})");
    EXPECT_FALSE(m_slot.folder.has_value());
    const auto again = choose_subjects(m_slot, {});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Choose your folder again.");
    EXPECT_FALSE(fs::exists(m_other.path() / ".vdbulk-subjects.json"));
}

TEST_F(FolderCommandsTest, AnOlderCheckThatEndsLateDoesNotReplaceANewerOne) {
    check_export(5);
    m_other.write("notes/readme.txt", "x");
    EXPECT_TRUE(check_folder(m_slot, m_other.path().native(), 4).has_value());
    ASSERT_TRUE(m_slot.folder.has_value());
    EXPECT_EQ(m_slot.folder->folder, m_dir);
    EXPECT_TRUE(check_folder(m_slot, m_other.path().native(), 6).has_value());
    EXPECT_FALSE(m_slot.folder.has_value());
}

TEST_F(FolderCommandsTest, ChoosingSubjectsRewritesTheFileWithNamesOnly) {
    check_export();
    Json first = parsed(choose_subjects(m_slot, {}));
    EXPECT_EQ(read_file(subjects_file()), "{\n  \"subjects\": {}\n}");
    struct stat info {};
    ASSERT_EQ(::stat(subjects_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(first["subjects"].size(), 1u);
    const std::string key = first["subjects"][0]["key"];

    // A saved choice, and one outside the subject names that the next write drops.
    m_folder.write(".vdbulk-subjects.json",
                   Json{{"subjects", Json{{key, "Math"}, {"other", "Cooking"}}}}.dump());
    for (const char* value : {"music", "Music ", "Unknown"}) {
        const Json report = parsed(choose_subjects(m_slot, {{key, value}}));
        EXPECT_TRUE(report["subjects"].empty()) << value;
        EXPECT_EQ(util::parse_json(read_file(subjects_file())).value_or(Json()),
                  (Json{{"subjects", Json{{key, "Math"}}}}))
            << value;
    }
    const Json report = parsed(choose_subjects(m_slot, {{key, "Music"}, {"zz", "Art"}}));
    EXPECT_TRUE(report["subjects"].empty());
    const Json saved = util::parse_json(read_file(subjects_file())).value_or(Json());
    EXPECT_EQ(saved, (Json{{"subjects", Json{{key, "Music"}, {"zz", "Art"}}}}));
}

TEST_F(FolderCommandsTest, AFailedSaveOfChoicesChangesNothing) {
    check_export();
    const Json before = parsed(choose_subjects(m_slot, {}));
    fs::remove(subjects_file());
    fs::create_directories(subjects_file() / "inside");
    const auto answer = choose_subjects(m_slot, {{before["subjects"][0]["key"], "Music"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().rfind("Could not save your subject choices (", 0), 0u) << answer.error();
    EXPECT_TRUE(fs::is_directory(subjects_file() / "inside"));
    // The held rows did not take the choice.
    fs::remove_all(subjects_file());
    EXPECT_EQ(parsed(choose_subjects(m_slot, {}))["subjects"], before["subjects"]);
}

TEST_F(FolderCommandsTest, CommandsWaitWhileTheFolderIsHeld) {
    check_export();
    m_other.write("notes/readme.txt", "x");
    // One command at a time: a check that ran first would empty the folder the choice needs.
    const auto waits_for_the_lock = [&](auto command) {
        std::atomic<bool> answered{false};
        std::unique_lock hold(m_slot.mutex);
        std::thread running([&] {
            command();
            answered = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(answered.load());
        EXPECT_TRUE(m_slot.folder.has_value());
        hold.unlock();
        running.join();
    };
    Result<std::string, std::string> chosen = fail(std::string("not run"));
    Result<std::string, std::string> checked = fail(std::string("not run"));
    waits_for_the_lock([&] { chosen = choose_subjects(m_slot, {}); });
    EXPECT_TRUE(chosen.has_value());
    waits_for_the_lock([&] { checked = check_folder(m_slot, m_other.path().native(), 2); });
    EXPECT_EQ(checked.value_or(""), plain_report());
    std::lock_guard lock(m_slot.mutex);
    EXPECT_FALSE(m_slot.folder.has_value());
}

}  // namespace
}  // namespace vd::app
