// File: app/folder_commands.hpp
// The folder check commands: `check_folder` tells a plain folder from an export or a set,
// opens and checks it and holds it in `checked_folder`; `choose_subjects` saves the seller's
// subject picks for the held folder and checks it again. Answers are check reports as JSON.
//
// Thread rules: the bodies run on a pool thread. `check_folder` locks the slot only to store
// its result, and only when no later-ticketed check or build stored one; `choose_subjects`
// holds the lock for its whole body.
#pragma once

#include "app/state.hpp"
#include "vd-core/util/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vd::app {

inline constexpr std::string_view FOLDER_NOT_OPENED_TEXT = "That folder could not be opened.";
inline constexpr std::string_view CHOOSE_FOLDER_AGAIN_TEXT = "Choose your folder again.";

// The report of a folder that holds neither an export nor a set.
[[nodiscard]] std::string plain_report();

// True when `path` names a folder, links followed.
[[nodiscard]] bool is_folder(std::string_view path);

// Replaces the held folder (or empties it) unless a check or build with a later ticket has
// stored already; answers whether it stored.
bool store_checked_folder(CheckedFolderSlot& slot, std::optional<CheckedFolder> folder, std::uint64_t ticket);

[[nodiscard]] Result<std::string, std::string> check_folder(CheckedFolderSlot& slot, std::string_view path,
                                                            std::uint64_t ticket);

[[nodiscard]] Result<std::string, std::string> choose_subjects(CheckedFolderSlot& slot,
                                                               const std::map<std::string, std::string>& chosen);

}  // namespace vd::app
