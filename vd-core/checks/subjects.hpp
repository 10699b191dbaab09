// File: checks/subjects.hpp
// The seller's subject choices for products that carry the placeholder subject "Unknown":
// kept in ".vdbulk-subjects.json" beside the data (the checked folder, and read-only in
// unpacked part folders), written into the loaded sets of a checked folder, and the products
// still waiting for a choice with a suggestion from their own data. Runs on the caller's
// thread; nothing is kept between calls.
#pragma once

#include "vd-core/checks/checked_folder.hpp"
#include "vd-core/util/result.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::checks {

inline constexpr std::string_view SUBJECTS_FILE_NAME = ".vdbulk-subjects.json";
inline constexpr std::string_view SUBJECTS_TEMP_PREFIX = ".vdbulk-subjects-";
inline constexpr std::string_view UNKNOWN_SUBJECT = "Unknown";

struct SubjectChoices {
    std::filesystem::path path;
    std::map<std::string, std::string> chosen;  // subject key -> one of SUBJECT_NAMES
};

struct SubjectToChoose {
    std::string key;
    std::string title;
    std::optional<std::string> suggestion;

    friend bool operator==(const SubjectToChoose&, const SubjectToChoose&) = default;
};

// The table name, a line feed and the row's item key.
[[nodiscard]] std::string subject_key(std::string_view table, const Json& cells);

// Never fails: a missing, unreadable or unparsable file, or one without a "subjects" object,
// gives no choices; values that are not exactly a subject name are dropped.
[[nodiscard]] SubjectChoices read_subject_choices(const std::filesystem::path& path);

// Writes the saved choices into the rows whose subject is exactly "Unknown" (the folder's own
// file first, then the unpacked part folders' in part order) and lists, once per key, the rows
// left without one, in the order met.
[[nodiscard]] std::vector<SubjectToChoose> apply_subject_choices(CheckedFolder& folder);

// Adds the chosen pairs that name a subject to the folder's saved ones and replaces the
// subjects file (mode 0600, not flushed). The error is the sentence for the seller.
[[nodiscard]] Result<void, std::string> save_subject_choices(const std::filesystem::path& folder,
                                                             const std::map<std::string, std::string>& chosen);

}  // namespace vd::checks
