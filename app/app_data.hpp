// File: app/app_data.hpp
// Where the program keeps its own files: the application data folder (found through an
// injected lookup, so tests choose it) and the set folder of a draft below it. Computes only;
// nothing is created or read. Safe from any thread.
#pragma once

#include "vd-core/drafts/records.hpp"
#include "vd-core/util/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vd::app {

inline constexpr std::string_view APP_IDENTIFIER = "com.veldramart.uploader";

// The application data folder, or the reason there is none.
using DataFolderLookup = std::function<Result<std::filesystem::path, std::string>()>;

// What the lookup reads of the system: one environment variable, and the home folder of the
// user's password database entry.
struct DataFolderSources {
    std::function<std::optional<std::string>(const char* name)> env;
    std::function<std::optional<std::string>()> password_home;
};

// XDG_DATA_HOME when absolute, else the home folder (HOME when absolute, else the password
// database's) with ".local/share"; then the program's identifier.
[[nodiscard]] DataFolderLookup data_folder_lookup(DataFolderSources sources);
[[nodiscard]] DataFolderLookup system_data_folder_lookup();

[[nodiscard]] std::string no_data_folder_text(std::string_view reason);

// The draft's set folder below the application data folder.
[[nodiscard]] Result<std::filesystem::path, std::string> app_data_folder(const DataFolderLookup& lookup,
                                                                         const drafts::FolderDraft& draft);

}  // namespace vd::app
