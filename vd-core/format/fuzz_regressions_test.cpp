// Replays every saved fuzz input (the seeds and the finds kept as regressions) through the
// checks the fuzz targets apply.
#include "fuzz/set_reader_checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace vd::format {
namespace {

namespace fs = std::filesystem;

// Passes the bytes of each regular file in both folders to fault_of, where an empty string means
// no fault, and returns how many files were replayed.
std::size_t replay(const std::string& target,
                   const std::function<std::string(std::string_view)>& fault_of) {
    std::size_t replayed = 0;
    for (const char* folder : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(VD_PROJECT_DIR) / "fuzz" / target / folder;
        // With an error_code, a folder that can't be opened gives an empty loop instead of an
        // exception.
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            EXPECT_EQ(fault_of(bytes.str()), "") << entry.path();
            ++replayed;
        }
    }
    return replayed;
}

TEST(FuzzRegressions, CsvReaderInputs) {
    // The count keeps the test from passing when both folders are missing or empty and nothing was
    // checked.
    EXPECT_GT(replay("csv_reader_fuzz", vd::fuzz::csv_input_fault), 0u);
}

TEST(FuzzRegressions, JsonReaderInputs) {
    EXPECT_GT(replay("json_reader_fuzz", vd::fuzz::json_input_fault), 0u);
}

}  // namespace
}  // namespace vd::format
