#include "app/draft_commands.hpp"

#include "app/folder_commands.hpp"
#include "vd-core/checks/checked_folder.hpp"
#include "vd-core/checks/job.hpp"
#include "vd-core/drafts/build.hpp"
#include "vd-core/drafts/draft_file.hpp"
#include "vd-core/drafts/merge.hpp"

#include <fmt/format.h>

namespace vd::app {

DraftSaveGate::Folder& DraftSaveGate::folder(const std::filesystem::path& set_folder) {
    std::lock_guard lock(m_guard);
    auto& entry = m_folders[set_folder.native()];
    if (!entry) entry = std::make_unique<Folder>();
    return *entry;
}

Result<void, std::string> DraftSaveGate::save(const std::filesystem::path& set_folder, std::uint64_t ticket,
                                              const drafts::FolderDraft& draft) {
    Folder& entry = folder(set_folder);
    std::lock_guard lock(entry.mutex);
    if (ticket < entry.last_written) return {};
    VD_TRY(drafts::save_folder_draft(set_folder, draft));
    entry.last_written = ticket;
    return {};
}

DraftSaveGate& draft_save_gate() {
    static DraftSaveGate gate;
    return gate;
}

Result<std::string, std::string> scan_folder(const DataFolderLookup& lookup, DraftSaveGate& gate,
                                             std::uint64_t ticket, std::string_view path,
                                             const std::optional<std::string>& store) {
    auto scanned = drafts::scan_products_folder(
        path, store, [&] { return lookup(); },
        [&](const std::filesystem::path& set_folder, const drafts::FolderDraft& draft) {
            return gate.save(set_folder, ticket, draft);
        });
    if (!scanned) return fail(std::move(scanned).error());
    std::string out;
    VD_TRY(drafts::write_scan_result(out, std::move(*scanned)));
    return out;
}

Result<std::string, std::string> save_folder(const DataFolderLookup& lookup, DraftSaveGate& gate,
                                             std::uint64_t ticket, const drafts::FolderDraft& draft) {
    const std::filesystem::path set_folder = VD_TRY(app_data_folder(lookup, draft));
    VD_TRY(gate.save(set_folder, ticket, draft));
    std::string out;
    drafts::write_draft_needs(out, drafts::draft_needs(draft.products));
    return out;
}

Result<std::string, std::string> build_folder(const DataFolderLookup& lookup, DraftSaveGate& gate,
                                              CheckedFolderSlot& slot, std::uint64_t ticket,
                                              const drafts::FolderDraft& draft) {
    const std::filesystem::path set_folder = VD_TRY(app_data_folder(lookup, draft));
    VD_TRY(gate.save(set_folder, ticket, draft));
    const auto needs = drafts::draft_needs(draft.products);
    if (!needs.empty()) return fail(needs.front().title + ": " + needs.front().message);

    std::optional<CheckedFolder> opened;
    checks::CheckReport report;
    {
        // Held until the set is checked: another build would tidy the set while this one opens it.
        std::lock_guard held(drafts::set_folder_lock(set_folder));
        auto built = drafts::build_set_in_held_folder(draft, set_folder);
        if (!built) return fail(std::move(built).error());
        auto folder = checks::open_export_folder(set_folder);
        if (!folder) return fail(std::move(folder).error());
        report = checks::run_check_job(*folder);
        if (!built->shrunk_pictures.empty()) {
            report.notes.push_back(fmt::format(fmt::runtime(SMALLER_COPIES_NOTE), built->shrunk_pictures.size()));
        }
        for (auto& note : built->notes) report.notes.push_back(std::move(note));
        opened = std::move(*folder);
    }
    std::string answer = checks::serialize_check_report(std::move(report));
    store_checked_folder(slot, std::move(opened), ticket);
    return answer;
}

}  // namespace vd::app
