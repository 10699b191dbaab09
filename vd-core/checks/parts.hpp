// File: checks/parts.hpp
// Opens the numbered parts of an export, each a ZIP file or the same part unpacked into a
// folder: refuses a numbering that cannot be trusted, indexes each ZIP (never unpacking it,
// refusing it whole for an unsafe, linked, encrypted or repeated entry), loads every part,
// gives its findings and labels the part's name, reconciles the bundles across parts,
// validates every part with the others in view and reports items that two parts both carry.
// Runs on the caller's thread and keeps nothing between calls; each ZIP file is open only
// while its own part is read.
#pragma once

#include "vd-core/checks/checked_folder.hpp"
#include "vd-core/checks/folder.hpp"
#include "vd-core/util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::checks {

struct PartCandidate {
    std::string export_name;
    std::string key;  // a ZIP's name less ".zip", or a folder's name
    std::filesystem::path location;
    std::uint32_t number = 0;
    bool zipped = false;
};

struct PartsError {
    enum class Kind { NoParts, MixedExports, Duplicate, NumberedZero, Missing };
    Kind kind = Kind::NoParts;
    // MixedExports: the export names in byte order; Duplicate: each candidate's key and ".zip"
    // or "/", in entry-name order; NumberedZero: the part's key.
    std::vector<std::string> names;
    std::uint32_t number = 0;        // Duplicate
    std::vector<NumberRun> missing;  // Missing, ascending

    friend bool operator==(const PartsError&, const PartsError&) = default;
};

struct LoadedParts {
    std::vector<ExportPart> parts;  // ascending by number; progress_file left empty
    std::vector<std::string> notes;
};

// The next entry's name of a listing in progress, or nullopt when it is over; entries that
// cannot be read and names that are not valid UTF-8 are passed over.
[[nodiscard]] std::optional<std::string> next_entry_name(std::filesystem::directory_iterator& listing);

// The part test of a ZIP's entry names: no "\", no drive letter, not absolute, no NUL, and no
// empty, "." or ".." piece once trailing "/" are removed.
[[nodiscard]] bool is_safe_zip_entry_name(std::string_view name);

// Fails only on the numbering; problems inside parts become their findings.
[[nodiscard]] Result<LoadedParts, PartsError> load_export_parts(const std::filesystem::path& folder);

}  // namespace vd::checks
