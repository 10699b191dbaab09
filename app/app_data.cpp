#include "app/app_data.hpp"

#include "vd-core/drafts/draft_file.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vd::app {

namespace {

bool absolute(const std::optional<std::string>& value) {
    return value && !value->empty() && value->front() == '/';
}

std::optional<std::string> read_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> read_password_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

}  // namespace

DataFolderLookup data_folder_lookup(DataFolderSources sources) {
    return [sources = std::move(sources)]() -> Result<std::filesystem::path, std::string> {
        std::filesystem::path base;
        if (auto data_home = sources.env("XDG_DATA_HOME"); absolute(data_home)) {
            base = *data_home;
        } else {
            auto home = sources.env("HOME");
            if (!absolute(home)) home = sources.password_home();
            if (!absolute(home)) return fail(std::string("no home folder was found"));
            base = std::filesystem::path(*home) / ".local" / "share";
        }
        return base / APP_IDENTIFIER;
    };
}

DataFolderLookup system_data_folder_lookup() {
    return data_folder_lookup(DataFolderSources{read_env, read_password_home});
}

std::string no_data_folder_text(std::string_view reason) {
    return "This computer has no folder for app data: " + std::string(reason);
}

Result<std::filesystem::path, std::string> app_data_folder(const DataFolderLookup& lookup,
                                                           const drafts::FolderDraft& draft) {
    auto base = lookup();
    if (!base) return fail(no_data_folder_text(base.error()));
    return drafts::draft_set_folder(*base, draft);
}

}  // namespace vd::app
