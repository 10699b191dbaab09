// File: checks/checked_folder.hpp
// One part of an export, or the one set of a set folder: the record that the folder check
// hands on to the bundle reconciliation, the check job, the parts state and the upload. A part
// owns its set; whoever holds the list of parts releases it whole. Plain data, no locking.
#pragma once

#include "vd-core/format/set.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vd::checks {

struct ExportPart {
    std::string key;                        // the part's name without ".zip"; a set: its folder's name
    std::filesystem::path location;         // the ZIP file or the part folder; a set: its folder
    std::vector<format::SetIssue> issues;   // in the order they were made
    std::filesystem::path progress_file;
    std::optional<format::ImportSet> set;   // absent when the part could not be read
    std::uint32_t number = 1;
    bool zipped = false;
};

}  // namespace vd::checks
