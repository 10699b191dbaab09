// File: checks/folder.hpp
// What a chosen folder holds, told from names, file kinds and at most a glance into JSON
// files: the numbered parts of an export, a ready import set, or a plain folder of products.
// Also the one pattern by which a name is recognised as an export part, and the runs of
// part numbers missing below the highest one. The pattern is compiled once on first use and
// may be used from any thread; everything else keeps no state.
#pragma once

#include "vd-core/util/regex.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vd::checks {

// "^(?P<export>.+)-part-(?P<number>[0-9]+)$", matched against a ZIP's name less ".zip" or a
// folder's whole name.
[[nodiscard]] const util::Regex& part_name_pattern();

// A run of consecutive numbers, first to last (equal for a run of one).
struct NumberRun {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    friend bool operator==(const NumberRun&, const NumberRun&) = default;
};

// The gaps among 1..max(numbers) as runs, ascending; none when the highest number is 0.
// `numbers` ascending, repeats allowed. Held as runs so a name numbered 4294967295 costs
// nothing.
[[nodiscard]] std::vector<NumberRun> missing_number_runs(const std::vector<std::uint32_t>& numbers);

// The name as a part: the export and the part number, when it matches the pattern and its
// number fits 32 bits (leading zeros allowed).
struct PartName {
    std::string export_name;
    std::uint32_t number = 0;
};
[[nodiscard]] std::optional<PartName> match_part_name(std::string_view name);

struct FolderKind {
    struct Set {
        friend bool operator==(const Set&, const Set&) = default;
    };
    struct Parts {
        std::string export_name;  // of the lowest part number
        std::vector<std::pair<std::uint32_t, std::string>> parts;  // (number, part name), one per number
        std::vector<NumberRun> missing;
        friend bool operator==(const Parts&, const Parts&) = default;
    };
    struct Plain {
        friend bool operator==(const Plain&, const Plain&) = default;
    };
    std::variant<Set, Parts, Plain> kind;

    friend bool operator==(const FolderKind&, const FolderKind&) = default;
};

// Never fails: a folder that cannot be listed, an unreadable entry or file only steers the
// answer. Reads no ZIP and no table; JSON candidates only up to 512 MiB each, until one decides.
[[nodiscard]] FolderKind find_export_parts(const std::filesystem::path& folder);

}  // namespace vd::checks
