#include "app/draft_commands.hpp"

#include "tests/support/folder_tree.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/drafts/draft_file.hpp"
#include "vd-core/util/files.hpp"
#include "vd-core/util/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

namespace vd::app {
namespace {

namespace fs = std::filesystem;

TEST(DataFolder, LookupTable) {
    const struct {
        std::map<std::string, std::string> env;
        std::optional<std::string> password_home;
        std::string answer;  // a path, or "!" and the reason
    } cases[] = {
        {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/a"}}, "/pw", "/data/com.veldramart.uploader"},
        {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/a"}}, "/pw", "/home/a/.local/share/com.veldramart.uploader"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/a"}}, "/pw", "/home/a/.local/share/com.veldramart.uploader"},
        {{}, "/pw", "/pw/.local/share/com.veldramart.uploader"},
        {{{"HOME", "home"}}, "/pw", "/pw/.local/share/com.veldramart.uploader"},
        {{{"XDG_DATA_HOME", "rel"}, {"HOME", ""}}, std::nullopt, "!no home folder was found"},
        {{}, "relative", "!no home folder was found"},
    };
    for (const auto& c : cases) {
        const auto lookup = data_folder_lookup(DataFolderSources{
            [&](const char* name) -> std::optional<std::string> {
                const auto it = c.env.find(name);
                return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
            },
            [&] { return c.password_home; }});
        const auto answer = lookup();
        if (c.answer.front() == '!') {
            ASSERT_FALSE(answer.has_value()) << c.answer;
            EXPECT_EQ(answer.error(), c.answer.substr(1));
        } else {
            ASSERT_TRUE(answer.has_value()) << c.answer;
            EXPECT_EQ(answer->native(), c.answer);
        }
    }
}

Json parsed(const Result<std::string, std::string>& answer) {
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
    if (!answer) return Json();
    return util::parse_json(*answer).value_or(Json());
}

class DraftCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_shop.write("Fractions/fractions.pdf", "%PDF-1.4 fractions");
        m_shop.write("Decimals/decimals.pdf", "%PDF-1.4 decimals");
        test::write_noise_picture(m_shop.path() / "Fractions/cover.png", {});
        test::write_noise_picture(m_shop.path() / "Decimals/cover.png", {});
    }

    // The scanned draft with a subject for every product.
    drafts::FolderDraft scanned() {
        const Json result = parsed(scan_folder(m_lookup, m_gate, m_gate.next_ticket(), root(), std::nullopt));
        auto draft = drafts::read_folder_draft(result["draft"]);
        EXPECT_TRUE(draft.has_value());
        if (!draft) return {};
        for (auto& product : draft->products) product.subject = "Math";
        return *draft;
    }
    std::string root() const { return m_shop.path().native(); }
    fs::path set_folder(const drafts::FolderDraft& draft) const {
        return drafts::draft_set_folder(m_data.path(), draft);
    }

    test::TempFolder m_shop{"vd-shop"};
    test::TempFolder m_data{"vd-data"};
    DataFolderLookup m_lookup = [this] { return Result<fs::path, std::string>(m_data.path()); };
    DraftSaveGate m_gate;
    CheckedFolderSlot m_slot;
};

TEST_F(DraftCommandsTest, ScanAnswersTheSavedDraft) {
    const Json result = parsed(scan_folder(m_lookup, m_gate, 1, root(), std::nullopt));
    EXPECT_EQ(result["draft"]["products"].size(), 2u);
    EXPECT_EQ(result["draft"]["store_name"], "");
    EXPECT_EQ(result["grades"].size(), 22u);
    EXPECT_EQ(result["types"].size(), 13u);
    EXPECT_TRUE(result["currency"].is_null());
    const fs::path folder = drafts::folder_set_name(m_data.path(), m_shop.path());
    EXPECT_EQ(folder.parent_path().filename(), "folder-sets");
    EXPECT_TRUE(fs::exists(folder / drafts::DRAFT_FILE_NAME));

    test::TempFolder empty{"vd-empty"};
    empty.write("notes/readme.txt", "x");
    const auto none = scan_folder(m_lookup, m_gate, 2, empty.path().native(), std::string("Shop"));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(),
              "We didn't find any products in this folder. Each product needs its own folder with the file you sell "
              "(a PDF or zip) and a cover picture.");
    EXPECT_FALSE(fs::exists(drafts::folder_set_name(m_data.path(), empty.path())));
}

TEST_F(DraftCommandsTest, NoDataFolderForAnyCommand) {
    const DataFolderLookup none = [] { return Result<fs::path, std::string>(fail(std::string("no home"))); };
    const std::string text = "This computer has no folder for app data: no home";
    drafts::FolderDraft draft = scanned();
    EXPECT_EQ(scan_folder(none, m_gate, 9, root(), std::nullopt).error(), text);
    EXPECT_EQ(save_folder(none, m_gate, 9, draft).error(), text);
    EXPECT_EQ(build_folder(none, m_gate, m_slot, 9, draft).error(), text);
}

TEST_F(DraftCommandsTest, SaveAnswersTheNeeds) {
    drafts::FolderDraft draft = scanned();
    for (auto& product : draft.products) product.include = false;
    EXPECT_EQ(save_folder(m_lookup, m_gate, m_gate.next_ticket(), draft).value_or(""), "[]");
    EXPECT_EQ(drafts::load_folder_draft(set_folder(draft)), draft);
}

TEST_F(DraftCommandsTest, BuildRefusesAnUntitledProduct) {
    drafts::FolderDraft draft = scanned();
    ASSERT_TRUE(parsed(build_folder(m_lookup, m_gate, m_slot, m_gate.next_ticket(), draft))["kind"] == "set");
    const fs::path held = m_slot.folder->folder;
    draft.products[0].include = true;
    draft.products[0].title = "";
    const auto answer = build_folder(m_lookup, m_gate, m_slot, m_gate.next_ticket(), draft);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), ": Type a name for this product.");
    EXPECT_EQ(m_slot.folder->folder, held);
    EXPECT_EQ(drafts::load_folder_draft(set_folder(draft)), draft);
}

TEST_F(DraftCommandsTest, BuildHoldsTheBuiltSetAndNotesSmallerCopies) {
    drafts::FolderDraft draft = scanned();
    for (auto& product : draft.products) product.include = true;
    const Json fits = parsed(build_folder(m_lookup, m_gate, m_slot, m_gate.next_ticket(), draft));
    EXPECT_EQ(fits["kind"], "set");
    EXPECT_EQ(fits["totals"]["products"], 2);
    for (const auto& note : fits["notes"]) EXPECT_EQ(note.get<std::string>().find("smaller copies"), std::string::npos);
    ASSERT_TRUE(m_slot.folder.has_value());
    EXPECT_EQ(m_slot.folder->folder, set_folder(draft));

    // A cover over the byte limit: noise does not compress.
    test::NoiseOptions big;
    big.width = 1400;
    big.height = 1400;
    test::write_noise_picture(m_shop.path() / "Fractions/cover.png", big);
    ASSERT_GT(fs::file_size(m_shop.path() / "Fractions/cover.png"), 4u * 1024 * 1024);
    const Json shrunk = parsed(build_folder(m_lookup, m_gate, m_slot, m_gate.next_ticket(), draft));
    ASSERT_GE(shrunk["notes"].size(), 1u);
    EXPECT_EQ(shrunk["notes"][0],
              "We made 1 smaller copies of pictures that were over the size limit. Your own pictures are unchanged.");
}

TEST_F(DraftCommandsTest, ABuildWaitsOnlyToStoreItsSet) {
    drafts::FolderDraft draft = scanned();
    std::atomic<bool> answered{false};
    Result<std::string, std::string> built = fail(std::string("not run"));
    std::unique_lock held(m_slot.mutex);
    std::thread build([&] {
        built = build_folder(m_lookup, m_gate, m_slot, m_gate.next_ticket(), draft);
        answered = true;
    });
    // The set is built and checked meanwhile.
    while (!fs::exists(set_folder(draft) / "import.json")) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(answered.load());
    EXPECT_FALSE(m_slot.folder.has_value());
    held.unlock();
    build.join();
    EXPECT_EQ(parsed(built)["kind"], "set");
    std::lock_guard lock(m_slot.mutex);
    ASSERT_TRUE(m_slot.folder.has_value());
    EXPECT_EQ(m_slot.folder->folder, set_folder(draft));
}

TEST_F(DraftCommandsTest, SavesLandInCallOrder) {
    const drafts::FolderDraft base = scanned();
    std::vector<std::uint64_t> tickets(50);
    for (std::uint64_t i = 0; i < tickets.size(); ++i) tickets[i] = i + 1;
    std::shuffle(tickets.begin(), tickets.end(), std::mt19937(7));
    const fs::path folder = set_folder(base);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> saving{true};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (saving.load()) {
            if (!drafts::load_folder_draft(folder)) ++torn;
        }
    });
    std::vector<std::thread> savers;
    for (int t = 0; t < 8; ++t) {
        savers.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < tickets.size();) {
                drafts::FolderDraft draft = base;
                draft.store_name = "draft " + std::to_string(tickets[i]);
                EXPECT_TRUE(save_folder(m_lookup, m_gate, tickets[i], draft).has_value());
            }
        });
    }
    for (auto& saver : savers) saver.join();
    saving = false;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    const auto last = drafts::load_folder_draft(folder);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->store_name, "draft 50");
}

}  // namespace
}  // namespace vd::app
