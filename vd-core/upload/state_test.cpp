#include "vd-core/upload/state.hpp"

#include "tests/support/temp_folder.hpp"

#include "vd-core/util/files.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vd::upload {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) { return util::read_whole_file(path).value_or(""); }

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

std::string unreadable(const fs::path& path) {
    return "The progress file " + path.string() + " could not be read. Remove it to start this upload over.";
}

std::string foreign(const fs::path& path) {
    return "The progress file " + path.string() + " belongs to a different Veldramart address.";
}

class ProgressFiles : public ::testing::Test {
protected:
    test::TempFolder m_folder{"vd-state"};
    const fs::path m_path = m_folder.path() / ".vdbulk-state.json";
};

TEST_F(ProgressFiles, MissingFileGivesTheDefaultDocumentAndWritesNothing) {
    auto file = open_progress_file(m_path, "https://api.example");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(util::dump_compact(file->doc),
              R"({"target":"https://api.example","stores":{},"store pages":{},"resources":{},)"
              R"("reviews":{},"bundles":{},"q-and-a":{}})");
    EXPECT_TRUE(names_in(m_folder.path()).empty());
    EXPECT_FALSE(is_item_done(*file, "resources", "a"));
}

TEST_F(ProgressFiles, TargetIsComparedWithAnOptionalBarSuffix) {
    struct Case {
        const char* stored;  // the "target" member as JSON text, or "" for none
        const char* given;
        bool accepted;
    };
    const Case cases[] = {
        {R"("x")", "x", true},       {R"("x|y z")", "x", true},   {R"("x|")", "x", true},
        {R"("xy")", "x", false},     {R"("other")", "x", false},  {"", "x", false},
        {"5", "x", false},           {"", "", true},              {R"("")", "", true},
        {R"("|x")", "", true},       {R"("X")", "x", false},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(R"({"resources":{})") + (*c.stored ? R"(,"target":)" : "") +
                                 c.stored + "}";
        m_folder.write(m_path.filename(), text);
        auto file = open_progress_file(m_path, c.given);
        EXPECT_EQ(file.has_value(), c.accepted) << text << " for " << c.given;
        if (!c.accepted && !file) {
            EXPECT_EQ(file.error().message, foreign(m_path));
        }
    }
}

TEST_F(ProgressFiles, SuffixAndExtraKeysAreGoneAfterTheNextSave) {
    m_folder.write(m_path.filename(),
                   R"({"target":"x|old","extra":1,"resources":{"s\nA":{"status":"done","resource_id":"res_1"}}})");
    auto file = open_progress_file(m_path, "x");
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE(is_item_done(*file, "resources", "s\nA"));
    ASSERT_TRUE(save_item_record(*file, "stores", "k", {{"status", "done"}, {"store_id", "st_1"}}));
    const auto saved = util::parse_json(read_file(m_path));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["target"], "x");
    EXPECT_FALSE(saved->contains("extra"));
    EXPECT_EQ((*saved)["resources"]["s\nA"]["resource_id"], "res_1");
}

TEST_F(ProgressFiles, DamagedFilesAreNeverTakenForAFreshStart) {
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"truncated", R"({"target":"x","resources":{"a":{"status":"do)"},
        {"not an object", "[]"},
        {"not JSON", "target = x"},
        {"deep", std::string(100'000, '[') + std::string(100'000, ']')},
        {"section not an object", R"({"target":"x","resources":[]})"},
        {"section null", R"({"target":"x","q-and-a":null})"},
    };
    for (const auto& [what, text] : cases) {
        m_folder.write(m_path.filename(), text);
        auto file = open_progress_file(m_path, "x");
        ASSERT_FALSE(file) << what;
        EXPECT_EQ(file.error().message, unreadable(m_path)) << what;
    }

    // A folder, and a symbolic-link loop, where the file should be.
    fs::remove(m_path);
    fs::create_directory(m_path);
    auto folder = open_progress_file(m_path, "x");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, unreadable(m_path));

    const fs::path loop = m_folder.path() / "loop";
    fs::create_symlink(loop, loop);
    const fs::path through = loop / ".vdbulk-state.json";
    auto looped = open_progress_file(through, "x");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().message, unreadable(through));
    // A path below a plain file is simply not there.
    m_folder.write("plain", "x");
    EXPECT_TRUE(open_progress_file(m_folder.path() / "plain" / "x.json", "x"));
}

TEST_F(ProgressFiles, SavedFileMatchesTheGoldenLayout) {
    auto file = open_progress_file(m_path, "t");
    ASSERT_TRUE(file);
    ASSERT_TRUE(save_item_record(*file, "resources", "z",
                                 {{"store_id", "st_1"}, {"status", "done"}, {"resource_id", "res_1"},
                                  {"import_id", "imp_1"}}));
    ASSERT_TRUE(save_item_record(*file, "resources", "\xC3\xA9", {{"status", "already-present"}}));
    ASSERT_TRUE(save_item_record(*file, "resources", "a\nb", {{"status", "done"}, {"list", {3, {{"b", 1}, {"a", 2}}}}}));
    const std::string golden = R"({
  "bundles": {},
  "q-and-a": {},
  "resources": {
    "a\nb": {
      "list": [
        3,
        {
          "a": 2,
          "b": 1
        }
      ],
      "status": "done"
    },
    "z": {
      "import_id": "imp_1",
      "resource_id": "res_1",
      "status": "done",
      "store_id": "st_1"
    },
    "é": {
      "status": "already-present"
    }
  },
  "reviews": {},
  "store pages": {},
  "stores": {},
  "target": "t"
})";
    EXPECT_EQ(read_file(m_path), golden);
    // In memory the new keys stay in the order they came.
    std::vector<std::string> order;
    for (const auto& [key, value] : file->doc["resources"].items()) order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"z", "\xC3\xA9", "a\nb"}));
}

// Every save writes what a full sorted dump would, through replacements, appends, odd keys
// and a reopened file.
TEST_F(ProgressFiles, EverySaveEqualsTheFullSortedDump) {
    std::mt19937 random(7);
    const std::vector<std::string> keys = {"a", "b", "ab", "", "\"q\"", "z\n1", "\xC3\xA9", "\xFF", "A", "a\\"};
    const char* sections[] = {"stores", "resources", "reviews", "q-and-a", "nope"};
    for (int round = 0; round < 2; ++round) {
        auto file = open_progress_file(m_path, "t");
        ASSERT_TRUE(file) << file.error();
        for (int i = 0; i < 60; ++i) {
            const std::string key = keys[random() % keys.size()] + std::to_string(random() % 6);
            Json record = {{"status", i % 3 ? "done" : "failed"}, {"n", i}, {"nested", {{"y", {}}, {"x", "\t"}}}};
            ASSERT_TRUE(save_item_record(*file, sections[random() % 5], key, record));
            ASSERT_EQ(read_file(m_path), util::dump_pretty(sort_json_keys(file->doc))) << i;
        }
    }
}

TEST_F(ProgressFiles, AFailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
    auto file = open_progress_file(m_path, "t");
    ASSERT_TRUE(file);
    ASSERT_TRUE(save_item_record(*file, "resources", "a", {{"status", "done"}}));
    const std::string before = read_file(m_path);

    // A file size limit makes the write fail, also for root.
    struct rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = old_limit;
    low.rlim_cur = before.size() + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    auto saved = save_item_record(*file, "resources", "b", {{"status", "done"}, {"pad", std::string(500, 'x')}});
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "The progress file " + m_path.string() +
                                         " could not be saved (File too large). Free some disk space, then try again.");
    EXPECT_EQ(read_file(m_path), before);
    EXPECT_EQ(names_in(m_folder.path()), std::vector<std::string>{".vdbulk-state.json"});

    // A non-empty folder where the file should go: the rename fails.
    const fs::path blocked = m_folder.path() / "blocked";
    m_folder.write("blocked/inside", "x");
    auto refused = save_progress_file(blocked, file->doc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The progress file " + blocked.string() +
                                           " could not be saved (Is a directory). Free some disk space, then try again.");
    EXPECT_EQ(names_in(m_folder.path()).size(), 2U);
}

TEST_F(ProgressFiles, DoneAndParentLookups) {
    m_folder.write(m_path.filename(), R"({"target":"t","resources":{
        "failed":{"status":"failed"}, "none":{"resource_id":"r"}, "text":"done", "odd":{"status":["done"]},
        "present":{"status":"already-present"}, "done":{"status":"done"},
        "A":{}, "s1\nA":{"resource_id":"from s1"}, "s2\nA":{"resource_id":"from s2"},
        "B":{"resource_id":"bare"}, "s\nB":{"resource_id":"keyed"},
        "s\nC":"not an object", "t\nC":{"resource_id":"later"},
        "xs\nD":{}
    }})");
    auto file = open_progress_file(m_path, "t");
    ASSERT_TRUE(file) << file.error();
    for (const char* key : {"failed", "none", "text", "odd", "missing"}) {
        EXPECT_FALSE(is_item_done(*file, "resources", key)) << key;
    }
    EXPECT_TRUE(is_item_done(*file, "resources", "present"));
    EXPECT_TRUE(is_item_done(*file, "resources", "done"));
    EXPECT_FALSE(is_item_done(*file, "bundles", "done"));

    const auto id_of = [&](const char* source_id) -> std::string {
        const auto record = find_item_record(*file, "resources", source_id);
        if (!record) return "(none)";
        return record->value("resource_id", "(empty)");
    };
    EXPECT_EQ(id_of("A"), "from s1");  // the empty bare entry is passed over
    EXPECT_EQ(id_of("B"), "bare");
    EXPECT_EQ(id_of("C"), "(none)");   // the first keyed entry is not an object
    EXPECT_EQ(id_of("D"), "(empty)");  // an empty keyed entry still counts
    EXPECT_EQ(id_of("Z"), "(none)");
    EXPECT_FALSE(find_item_record(*file, "bundles", "A"));
}

TEST_F(ProgressFiles, PathsAndNames) {
    EXPECT_EQ(part_state_file_name("export-part-02"), ".vdbulk-state-export-part-02.json");
    const fs::path dry = never_written_state_path();
    EXPECT_EQ(dry.filename().string(), "vd-never-written-" + std::to_string(::getpid()) + ".json");
    std::ostringstream debug;
    debug << StateError{"a \"b\""};
    EXPECT_EQ(debug.str(), R"(StateError("a \"b\""))");
}

TEST(PartsStateFile, OpensDefaultsRefusesAndAnswers) {
    test::TempFolder folder("vd-parts");
    const fs::path path = folder.path() / ".vdbulk-parts-state.json";
    auto fresh = open_parts_state(path, "t");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(util::dump_compact(fresh->doc), R"({"target":"t","parts":{}})");

    struct Case {
        const char* text;
        const char* error;  // "" when accepted
    };
    const Case cases[] = {
        {R"({"target":"t|x","parts":{}})", "foreign"},
        {R"({"parts":{}})", "foreign"},
        {R"({"target":"other","parts":[]})", "unreadable"},
        {R"({"target":"t","parts":"x"})", "unreadable"},
        {"[]", "unreadable"},
        {R"({"target":"t"})", ""},
    };
    for (const Case& c : cases) {
        folder.write(path.filename(), c.text);
        auto state = open_parts_state(path, "t");
        if (*c.error == '\0') {
            EXPECT_TRUE(state) << c.text;
            continue;
        }
        ASSERT_FALSE(state) << c.text;
        EXPECT_EQ(state.error().message, std::string(c.error) == "foreign" ? foreign(path) : unreadable(path)) << c.text;
    }

    folder.write(path.filename(), R"({"target":"t","extra":1,"parts":{"p1":{"number":1,"status":"done"},
        "p2":{"status":"Done"},"p3":"done","p4":{}}})");
    auto state = open_parts_state(path, "t");
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->doc.contains("extra"));
    EXPECT_TRUE(is_part_done(*state, "p1"));
    for (const char* key : {"p2", "p3", "p4", "p5"}) EXPECT_FALSE(is_part_done(*state, key)) << key;
}

// ---- a writer killed at random moments

std::vector<std::string> recorded_keys(const Json& doc) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc["resources"].items()) keys.push_back(key);
    return keys;
}

TEST(ProgressFileKills, AKilledWriterLeavesAWholeFileEveryTime) {
    constexpr int kRecords = 400;
    const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "progress-writer").string();
    test::TempFolder folder("vd-kill");
    const fs::path path = folder.path() / ".vdbulk-state.json";
    const unsigned seed = std::random_device{}();
    std::cout << "kill seed " << seed << "\n";
    std::mt19937 random(seed);

    const auto spawn = [&]() {
        std::vector<std::string> args = {program, path.string(), std::to_string(kRecords)};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0) << program;
        return pid;
    };

    std::size_t previous = 0;
    for (int kill_round = 0; kill_round < 50; ++kill_round) {
        const pid_t pid = spawn();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        auto file = open_progress_file(path, "t");
        ASSERT_TRUE(file) << "round " << kill_round << " seed " << seed << ": " << file.error();
        // Exactly r0 ... r(k-1); the file lists them in byte order.
        const auto keys = recorded_keys(file->doc);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            ASSERT_TRUE(is_item_done(*file, "resources", "r" + std::to_string(i)))
                << "round " << kill_round << " seed " << seed << ": r" << i << " of " << keys.size();
        }
        ASSERT_GE(keys.size(), previous) << "seed " << seed;
        previous = keys.size();
    }

    std::cout << "records before the last run: " << previous << " of " << kRecords << "\n";
    const pid_t last = spawn();
    int status = 0;
    ASSERT_EQ(::waitpid(last, &status, 0), last);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto file = open_progress_file(path, "t");
    ASSERT_TRUE(file);
    EXPECT_EQ(recorded_keys(file->doc).size(), static_cast<std::size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) EXPECT_TRUE(is_item_done(*file, "resources", "r" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace vd::upload
