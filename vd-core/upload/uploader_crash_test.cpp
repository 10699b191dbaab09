// The uploader killed (SIGKILL) at every moment where an item is half done, then run again:
// the marketplace ends with every item and file once and the progress file complete.
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/set_basic.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/upload/imports.hpp"
#include "vd-core/upload/questions.hpp"
#include "vd-core/upload/reviews.hpp"
#include "vd-core/upload/state.hpp"
#include "vd-core/util/digest.hpp"

#include "vd-core/util/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vd::upload {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) { return util::read_whole_file(path).value_or(""); }

struct DriverRun {
    int status = 0;
    Json output;  // the driver's JSON line, when it finished
};

// One marketplace, one copy of the set, and the driver pointed at both.
class Scenario {
public:
    Scenario() {
        test::copy_set_basic(m_folder);
        m_fake.set_standards_catalog(std::set<std::string>{"CCSS;3.NF.A.1"});
    }

    DriverRun run_driver(const std::string& crash_at = "") {
        const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "upload-driver").string();
        const std::string out = (m_folder.path() / ".driver-out").string();
        std::vector<std::string> args = {program, "--base", m_fake.base_url(), "--key", test::FAKE_PAID_KEY};
        if (!crash_at.empty()) {
            args.push_back("--crash-at");
            args.push_back(crash_at);
        }
        args.push_back(m_folder.path().string());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0) << program;
        posix_spawn_file_actions_destroy(&actions);
        m_child.store(pid);
        DriverRun run;
        ::waitpid(pid, &run.status, 0);
        m_child.store(0);
        if (WIFEXITED(run.status)) {
            auto parsed = util::parse_json(read_file(out));
            if (parsed) run.output = std::move(*parsed);
        }
        return run;
    }

    // Kills the running driver (called on a server thread of the fake).
    void kill_driver() {
        pid_t pid = 0;
        for (int i = 0; i < 100'000 && (pid = m_child.load()) == 0; ++i) std::this_thread::yield();
        if (pid > 0) ::kill(pid, SIGKILL);
    }

    // Arms a fake-side moment: its k-th occurrence kills the driver.
    std::function<void()> killer(int k) {
        return [this, k] {
            if (++m_seen == k) kill_driver();
        };
    }

    test::FakeMarketplace& fake() { return m_fake; }
    fs::path dir() const { return m_folder.path(); }
    int seen() const { return m_seen.load(); }

private:
    test::TempFolder m_folder{"vd-crash"};
    test::FakeMarketplace m_fake;
    std::atomic<pid_t> m_child{0};
    std::atomic<int> m_seen{0};
};

struct Moment {
    const char* name;
    // Installs the fake-side kill for occurrence k (null for a crash point inside the driver).
    std::function<void(Scenario&, int)> arm;
};

bool is_bulk_import(const test::FakeRequest& request) {
    return request.method == "POST" && request.path.starts_with("/stores/") && request.path.ends_with("/bulk-imports");
}

std::vector<Moment> moments() {
    return {
        {"before a bulk import",
         [](Scenario& s, int k) {
             auto kill = s.killer(k);
             s.fake().on_request([kill](const test::FakeRequest& r) {
                 if (is_bulk_import(r)) kill();
             });
         }},
        {"import stored, not answered",
         [](Scenario& s, int k) {
             auto kill = s.killer(k);
             s.fake().on_import_stored([kill](const Json&, const Json&) { kill(); });
         }},
        {"mid file upload",
         [](Scenario& s, int k) {
             auto kill = s.killer(k);
             s.fake().on_put_bytes(1, [kill](const test::FakeRequest&) { kill(); });
         }},
        {"file stored, not answered",
         [](Scenario& s, int k) {
             auto kill = s.killer(k);
             s.fake().on_file_stored([kill](const test::StoredFile&) { kill(); });
         }},
        {"import-answered", nullptr},
        {"progress-saved", nullptr},
        {"between-reviews", nullptr},
        {"review-imported", nullptr},
    };
}

// How often a moment comes in a clean run.
int occurrences(const Moment& moment) {
    Scenario clean;
    DriverRun run;
    if (moment.arm) {
        moment.arm(clean, 1'000'000);
        run = clean.run_driver();
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
        EXPECT_EQ(run.output["failures"], Json::array()) << util::dump_compact(run.output);
        return clean.seen();
    }
    run = clean.run_driver(std::string(moment.name) + ":0");
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    return run.output.value("crash_point_passes", 0);
}

// The keys recorded in the progress file, per section.
std::map<std::string, std::set<std::string>> recorded(const ProgressFile& file) {
    std::map<std::string, std::set<std::string>> keys;
    for (const auto section : STATE_SECTIONS) {
        keys[std::string(section)];
        for (const auto& [key, value] : file.doc[std::string(section)].items()) keys[std::string(section)].insert(key);
    }
    return keys;
}

TEST(UploadCrash, AKilledUploadRunAgainEndsWithEverythingOnce) {
    for (const Moment& moment : moments()) {
        const int n = occurrences(moment);
        ASSERT_GT(n, 0) << moment.name;
        std::set<int> points = {1, (n + 1) / 2, n};
        for (const int k : points) {
            SCOPED_TRACE(std::string(moment.name) + " #" + std::to_string(k) + " of " + std::to_string(n));
            Scenario s;
            if (moment.arm) moment.arm(s, k);
            const DriverRun killed = s.run_driver(moment.arm ? "" : std::string(moment.name) + ":" + std::to_string(k));
            ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
                << "the driver was not killed at its moment (a test fault)";

            auto progress = open_progress_file(s.dir() / ".vdbulk-state.json", s.fake().base_url());
            ASSERT_TRUE(progress) << progress.error();
            const auto before = recorded(*progress);
            // The fake-side killer has fired and stays quiet from now on.
            s.fake().clear_log();

            const DriverRun rerun = s.run_driver();
            ASSERT_TRUE(WIFEXITED(rerun.status) && WEXITSTATUS(rerun.status) == 0) << util::dump_compact(rerun.output);
            EXPECT_EQ(rerun.output["failures"], Json::array()) << util::dump_compact(rerun.output);

            // Nothing recorded before the rerun was imported again.
            for (const auto& request : s.fake().log()) {
                if (!is_bulk_import(request) || !request.json_body) continue;
                const Json& doc = *request.json_body;
                if (doc.contains("stores")) {
                    EXPECT_FALSE(before.at("store pages").contains(doc["stores"][0].value("store_key", "")));
                } else if (doc.contains("reviews") || doc.contains("q-and-a")) {
                    continue;
                } else if (doc.contains("bundles")) {
                    EXPECT_FALSE(before.at("bundles").contains(item_key(doc["bundles"][0])));
                } else {
                    EXPECT_FALSE(before.at("resources").contains(item_key(doc["resources"][0])));
                }
            }

            // Everything once on the marketplace, and all of it recorded.
            const test::FakeMarketplace& fake = s.fake();
            test::expect_set_basic_once(fake, s.dir());
            auto final_state = open_progress_file(s.dir() / ".vdbulk-state.json", fake.base_url());
            ASSERT_TRUE(final_state);
            std::map<std::string, std::size_t> sizes;
            for (const auto& [section, keys] : recorded(*final_state)) sizes[section] = keys.size();
            EXPECT_EQ(sizes, (std::map<std::string, std::size_t>{{"bundles", 1}, {"q-and-a", 4}, {"resources", 4},
                                                                 {"reviews", 4}, {"store pages", 1}, {"stores", 2}}));
        }
    }
}

}  // namespace
}  // namespace vd::upload
