// File: app/draft_commands.hpp
// The draft commands: `scan_folder` reads a chosen folder into a draft merged with the saved
// one, `save_folder` saves the draft being edited, `build_folder` saves it, builds the import
// set in its set folder, checks that set and holds it in `checked_folder`.
//
// Thread rules: the bodies run on pool threads in any order. The dispatcher hands every call a
// ticket on the main thread, in the page's order; `DraftSaveGate` makes an older save that
// comes late a no-op, so the draft file always ends as the latest edit. A build holds its set
// folder's lock while it builds, opens and checks the set, and takes the slot's lock only to
// store the result; no lock nests.
#pragma once

#include "app/app_data.hpp"
#include "app/state.hpp"
#include "vd-core/drafts/records.hpp"
#include "vd-core/util/result.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vd::app {

class DraftSaveGate {
public:
    // Saves `draft` into `set_folder` unless a save with a later ticket has been written there;
    // a skipped save answers as saved.
    [[nodiscard]] Result<void, std::string> save(const std::filesystem::path& set_folder, std::uint64_t ticket,
                                                 const drafts::FolderDraft& draft);

    // Ticket numbers from 1, handed out in call order.
    [[nodiscard]] std::uint64_t next_ticket() { return m_next_ticket.fetch_add(1); }

private:
    struct Folder {
        std::mutex mutex;
        std::uint64_t last_written = 0;
    };
    Folder& folder(const std::filesystem::path& set_folder);

    std::mutex m_guard;
    std::map<std::string, std::unique_ptr<Folder>> m_folders;
    std::atomic<std::uint64_t> m_next_ticket{1};
};

// The gate and ticket counter of the running program.
[[nodiscard]] DraftSaveGate& draft_save_gate();

inline constexpr std::string_view SMALLER_COPIES_NOTE =
    "We made {} smaller copies of pictures that were over the size limit. Your own pictures are unchanged.";

[[nodiscard]] Result<std::string, std::string> scan_folder(const DataFolderLookup& lookup, DraftSaveGate& gate,
                                                           std::uint64_t ticket, std::string_view path,
                                                           const std::optional<std::string>& store);

[[nodiscard]] Result<std::string, std::string> save_folder(const DataFolderLookup& lookup, DraftSaveGate& gate,
                                                           std::uint64_t ticket, const drafts::FolderDraft& draft);

[[nodiscard]] Result<std::string, std::string> build_folder(const DataFolderLookup& lookup, DraftSaveGate& gate,
                                                            CheckedFolderSlot& slot, std::uint64_t ticket,
                                                            const drafts::FolderDraft& draft);

}  // namespace vd::app
