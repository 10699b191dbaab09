// File: tests/support/temp_folder.hpp
// A fresh, uniquely named folder under the temporary directory, removed with everything in
// it when the object goes. Used by one test at a time.
#pragma once

#include "vd-core/format/set.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vd::test {

class TempFolder {
public:
    explicit TempFolder(std::string_view prefix = "vd-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // Writes `bytes` to `name` (relative to the folder), creating its parent folders.
    void write(const std::filesystem::path& name, std::string_view bytes) const;

private:
    std::filesystem::path m_path;
};

// Findings one per line, "file row N [column]: message", for readable test failures.
std::string describe(const std::vector<format::SetIssue>& findings);

}  // namespace vd::test
