#include "app/folder_commands.hpp"

#include "vd-core/checks/folder.hpp"
#include "vd-core/checks/job.hpp"
#include "vd-core/checks/subjects.hpp"

#include <sys/stat.h>

#include <utility>
#include <variant>

namespace vd::app {

std::string plain_report() {
    checks::CheckReport report;
    report.kind = "plain";
    return checks::serialize_check_report(std::move(report));
}

bool is_folder(std::string_view path) {
    if (path.empty()) return false;
    struct stat info {};
    return ::stat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool store_checked_folder(CheckedFolderSlot& slot, std::optional<CheckedFolder> folder, std::uint64_t ticket) {
    std::optional<CheckedFolder> released;
    {
        std::lock_guard lock(slot.mutex);
        if (ticket < slot.stored_ticket) return false;
        slot.stored_ticket = ticket;
        released = std::exchange(slot.folder, std::move(folder));
    }
    // The folder held before is released after the lock, so a large set does not hold it.
    return true;
}

Result<std::string, std::string> check_folder(CheckedFolderSlot& slot, std::string_view path,
                                              std::uint64_t ticket) {
    if (!is_folder(path)) return fail(std::string(FOLDER_NOT_OPENED_TEXT));
    const std::filesystem::path folder{std::string(path)};
    if (std::holds_alternative<checks::FolderKind::Plain>(checks::find_export_parts(folder).kind)) {
        store_checked_folder(slot, std::nullopt, ticket);
        return plain_report();
    }
    auto opened = checks::open_export_folder(folder);
    if (!opened) return fail(std::move(opened).error());
    std::string report = checks::serialize_check_report(checks::run_check_job(*opened));
    store_checked_folder(slot, std::move(*opened), ticket);
    return report;
}

Result<std::string, std::string> choose_subjects(CheckedFolderSlot& slot,
                                                 const std::map<std::string, std::string>& chosen) {
    std::lock_guard lock(slot.mutex);
    if (!slot.folder) return fail(std::string(CHOOSE_FOLDER_AGAIN_TEXT));
    VD_TRY(checks::save_subject_choices(slot.folder->folder, chosen));
    (void)checks::apply_subject_choices(*slot.folder);
    return checks::serialize_check_report(checks::run_check_job(*slot.folder));
}

}  // namespace vd::app
