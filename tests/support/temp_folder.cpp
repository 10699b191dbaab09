#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace vd::test {

namespace fs = std::filesystem;

TempFolder::TempFolder(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary folder from " << pattern;
    }
    m_path = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

void TempFolder::write(const fs::path& name, std::string_view bytes) const {
    const fs::path target = m_path / name;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << target;
}

std::string describe(const std::vector<format::SetIssue>& findings) {
    std::string text;
    for (const format::SetIssue& f : findings) {
        text += f.file + " row " + (f.row ? std::to_string(*f.row) : "-") + " [" + f.column +
                "]: " + f.message + "\n";
    }
    return text;
}

}  // namespace vd::test
