// File: tests/support/set_basic.hpp
// The basic upload set of tests/fixtures/upload/set-basic (2 stores, 4 resources, a bundle of
// 2, 4 reviews, 4 questions, 8 files), copied per test with its 1 MiB file made at copy time,
// and the check that a marketplace holds every item and file of it exactly once.
#pragma once

#include "tests/support/fake_marketplace.hpp"
#include "tests/support/temp_folder.hpp"

#include <filesystem>
#include <string>

namespace vd::test {

void copy_set_basic(const TempFolder& folder);

[[nodiscard]] std::string resource_id_of(const FakeMarketplace& fake, const std::string& source_id);

// Records a test failure for anything not there exactly once (files also by their digest).
void expect_set_basic_once(const FakeMarketplace& fake, const std::filesystem::path& dir);

}  // namespace vd::test
