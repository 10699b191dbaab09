// File: format/loader.hpp
// Turns a set folder (one JSON document, or the CSV files, plus an optional links file) into
// an ImportSet and its findings. Loading never fails: a refused folder, an unreadable file or a
// damaged links file is a finding or nothing. Reads the filesystem only; safe from any thread.
#pragma once

#include "vd-core/format/csv_reader.hpp"
#include "vd-core/format/json_reader.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::format {

// The links file written by the folder builder into a set folder.
inline constexpr std::string_view LINKS_FILE_NAME = ".veldramart-uploader-links";

[[nodiscard]] LoadedSet load_set_folder(const std::filesystem::path& folder);

// Names of regular files (links followed) that may be a JSON set file, in byte order: a valid
// UTF-8 name ending ".json" in any ASCII case, not junk, not exactly "notice-acceptance.json".
// A folder that cannot be listed gives none.
[[nodiscard]] std::vector<std::string> list_set_json_files(const std::filesystem::path& folder);

// Dot files, "~$" files, "__MACOSX", and "desktop.ini" / "thumbs.db" in any ASCII case.
[[nodiscard]] bool is_junk_file_name(std::string_view name);

// One step over "stores.csv", "resources.csv", "reviews.csv", "bundles.csv" (q-and-a never):
// the first at table position >= `next_table` whose path exists (any kind of entry), with
// `next_table` moved past it; nullopt when none is left.
[[nodiscard]] std::optional<std::string> next_existing_csv_file(const std::filesystem::path& folder,
                                                                std::size_t& next_table);

}  // namespace vd::format
