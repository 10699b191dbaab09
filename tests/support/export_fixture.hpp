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
// R8 and R9 are in no part.
//
// Also a two-part export for the whole upload journey, every product with the source "shop":
//   shop-part-01.zip: the store row "Ms K Math"; R1 (file files/r1.pdf, cover images/c1.png)
//                     and R2 (cover images/c2.png), those three files of like size;
//                     notice-acceptance.json; a review of R1.
//   shop-part-02.zip: R3 (subject "Unknown" with no suggestion, cover images/c1.png again);
//                     bundle B1 = [R1, R3, R9] (cover images/c1.png; R9 is in no part, which
//                     gives the check its one note); a review of B1; a question of R3.
// Plain functions.
#pragma once

#include "tests/support/temp_folder.hpp"
#include "vd-core/checks/checked_folder.hpp"
#include "vd-core/util/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vd::test {

// The bytes of every picture of the export.
[[nodiscard]] const std::string& export_fixture_picture();

// The notice record of part 1, as written.
[[nodiscard]] Json export_fixture_notice();

// The import document of one part (1, 2 or 3).
[[nodiscard]] Json export_fixture_document(int part);

// Writes the three parts into `folder` (which must exist): "" on success, else why not.
[[nodiscard]] std::string write_export_fixture(const std::filesystem::path& folder);

// The store name of the two-part export.
inline constexpr const char* TWO_PART_STORE_NAME = "Ms K Math";

// The bytes of a file of the two-part export by its path in a part: "files/r1.pdf",
// "images/c1.png" or "images/c2.png" (anything else: empty).
[[nodiscard]] const std::string& two_part_export_file(std::string_view path);

// The import document of one part of the two-part export (1 or 2).
[[nodiscard]] Json two_part_export_document(int part);

// Writes the two parts into `folder` (which must exist): "" on success, else why not.
[[nodiscard]] std::string write_two_part_export(const std::filesystem::path& folder);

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
