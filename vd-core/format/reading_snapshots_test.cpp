// The readers give the same set and findings for every saved input: each reading is compared
// with a snapshot kept under tests/fixtures/readings (VD_WRITE_SNAPSHOTS=1 rewrites them).
#include "fuzz/set_reader_checks.hpp"
#include "vd-core/format/loader.hpp"
#include "vd-core/format/tables.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vd::format {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string describe(const LoadedSet& loaded) {
    std::string out;
    for (const SetIssue& f : loaded.findings) {
        out += "finding " + f.file + " | " + (f.row ? std::to_string(*f.row) : "-") + " | " +
               f.column + " | " + f.message + "\n";
    }
    for (const std::string& note : loaded.set.notes) out += "note " + note + "\n";
    for (const auto& [table, label] : loaded.set.file_labels) out += "label " + table + " " + label + "\n";
    for (const TableInfo& table : tables()) {
        const auto rows = loaded.set.tables.find(std::string(table.name));
        if (rows == loaded.set.tables.end()) continue;
        for (const ImportRow& row : rows->second) {
            out += "row " + row.table + " " + std::to_string(row.row) + " " +
                   util::dump_compact(row.cells) + "\n";
        }
    }
    return out;
}

void compare(const std::string& name, const std::string& reading) {
    const fs::path snapshot = fs::path(VD_FIXTURES_DIR) / "readings" / (name + ".txt");
    if (std::getenv("VD_WRITE_SNAPSHOTS") != nullptr) {
        std::ofstream(snapshot, std::ios::binary) << reading;
        return;
    }
    ASSERT_TRUE(fs::exists(snapshot)) << snapshot;
    EXPECT_EQ(reading, read_all(snapshot)) << name;
}

TEST(ReadingSnapshots, FuzzSeedsReadAsBefore) {
    static constexpr std::string_view TABLES[] = {"stores", "resources", "reviews", "bundles"};
    for (const char* target : {"csv_reader_fuzz", "json_reader_fuzz"}) {
        for (const char* folder : {"corpus", "regressions"}) {
            const fs::path dir = fs::path(VD_PROJECT_DIR) / "fuzz" / target / folder;
            std::error_code error;
            for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
                if (entry.path().filename().string().starts_with(".")) continue;
                const std::string data = read_all(entry.path());
                LoadedSet loaded;
                if (std::string_view(target) == "json_reader_fuzz") {
                    loaded = read_json_set(new_import_set("seed", true), "import.json", data);
                } else {
                    const std::string_view table =
                        data.empty() ? TABLES[0]
                                     : TABLES[static_cast<unsigned char>(data[0]) % 4];
                    loaded.set = new_import_set("seed", false);
                    read_csv_table(loaded, table, data.empty() ? std::string_view() : std::string_view(data).substr(1));
                }
                compare(std::string(target) + "-" + folder + "-" + entry.path().filename().string(),
                        describe(loaded));
            }
        }
    }
}

TEST(ReadingSnapshots, FixtureSetsLoadAsBefore) {
    const fs::path sets = fs::path(VD_FIXTURES_DIR) / "sets";
    for (const fs::directory_entry& entry : fs::directory_iterator(sets)) {
        compare("set-" + entry.path().filename().string(), describe(load_set_folder(entry.path())));
    }
}

}  // namespace
}  // namespace vd::format
