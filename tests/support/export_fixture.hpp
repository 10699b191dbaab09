// File: tests/support/export_fixture.hpp
// A small three-part export written into a test folder: two ZIP parts and one unpacked part
// folder, whose bundles reach across parts and beyond the export. Every part holds the same
// store row; every product has the source "shop".
//   shop-part-01.zip: R1 and R2 (cover images/c1.png), notice-acceptance.json, the directory
//                     images/ and readme.txt (outside the kept names).
//   shop-part-02.zip: R3 (cover images/c1.png), bundle B1 = [R1, R3, R9] (cover images/b1.png),
//                     a review and a question of B1.
//   shop-part-03/:    import.json with R4 (cover images/c4.png, subject "Unknown", subjects
//                     ["Music"]), bundle B2 = [R4, R8] and a review of B2.
// R8 and R9 are in no part. Plain functions.
#pragma once

#include "tests/support/temp_folder.hpp"
#include "vd-core/checks/checked_folder.hpp"
#include "vd-core/util/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vd::test {

// The bytes of every picture of the export.
[[nodiscard]] const std::string& export_fixture_picture();

// The notice record of part 1, as written.
[[nodiscard]] Json export_fixture_notice();

// The import document of one part (1, 2 or 3).
[[nodiscard]] Json export_fixture_document(int part);

// Writes the three parts into `folder` (which must exist): "" on success, else why not.
[[nodiscard]] std::string write_export_fixture(const std::filesystem::path& folder);

// A test with the export written into a fresh folder.
class ThreePartExportTest : public ::testing::Test {
protected:
    void SetUp() override;
    // open_export_folder of the folder; a failure is a test failure and gives an empty folder.
    [[nodiscard]] checks::CheckedFolder open_checked() const;

    TempFolder m_folder{"vd-export"};
    const std::filesystem::path m_dir = m_folder.path();
};

}  // namespace vd::test
