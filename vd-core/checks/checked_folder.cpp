#include "vd-core/checks/checked_folder.hpp"

#include "vd-core/checks/folder.hpp"
#include "vd-core/checks/parts.hpp"
#include "vd-core/format/loader.hpp"
#include "vd-core/format/validate.hpp"
#include "vd-core/upload/state.hpp"
#include "vd-core/util/digest.hpp"
#include "vd-core/util/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <system_error>

namespace vd::checks {
namespace {

namespace fs = std::filesystem;

std::string runs_text(const std::vector<NumberRun>& runs) {
    std::string out;
    for (const NumberRun& run : runs) {
        if (!out.empty()) out += ", ";
        out += run.first == run.last ? fmt::format("{}", run.first) : fmt::format("{}-{}", run.first, run.last);
    }
    return out;
}

std::uint64_t review_count(const format::ImportSet& set) {
    const auto rows = set.tables.find("reviews");
    return rows == set.tables.end() ? 0 : rows->second.size();
}

std::optional<NoticeRecord> valid_notice(const format::ImportSet& set) {
    NoticeReading reading = read_notice_record(set.files);
    if (auto* record = std::get_if<NoticeRecord>(&reading)) return std::move(*record);
    return std::nullopt;
}

}  // namespace

std::string parts_error_text(const PartsError& error) {
    switch (error.kind) {
        case PartsError::Kind::NoParts:
            return "This folder has no Ondrivo parts (files named like veldramart-export-my-store-part-01.zip).";
        case PartsError::Kind::MixedExports:
            return fmt::format(
                "This folder holds parts of more than one export ({}). Put each export's parts in a folder of their own.",
                fmt::join(error.names, ", "));
        case PartsError::Kind::Duplicate:
            return fmt::format("Part {} is here more than once ({}). Keep one of them.", error.number, fmt::join(error.names, ", "));
        case PartsError::Kind::NumberedZero:
            return fmt::format("{} is numbered 0; part numbers start at 01.",
                               error.names.empty() ? std::string() : error.names.front());
        case PartsError::Kind::Missing:
            if (error.missing.size() == 1 && error.missing[0].first == error.missing[0].last) {
                return fmt::format("Part {} is missing. Find it in your Downloads and put it in this folder.",
                                   error.missing[0].first);
            }
            return fmt::format("Parts {} are missing. Find them in your Downloads and put them in this folder.",
                               runs_text(error.missing));
    }
    return {};
}

std::string set_folder_key(const fs::path& folder) {
    std::error_code error;
    fs::path path = folder.is_relative() ? fs::absolute(folder, error) : folder;
    if (error) path = folder;
    // "/a/set/" and "/a/set/." name the folder "set".
    while ((path.filename().empty() || path.filename() == ".") && path.has_relative_path()) {
        path = path.parent_path();
    }
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return {};
    return util::repair_utf8(name.string());
}

Result<CheckedFolder, std::string> open_export_folder(const fs::path& folder) {
    const FolderKind kind = find_export_parts(folder);
    if (std::holds_alternative<FolderKind::Plain>(kind.kind)) {
        return fail(std::string("This folder has no Ondrivo parts and no Veldramart set in it."));
    }
    if (std::holds_alternative<FolderKind::Set>(kind.kind)) {
        format::LoadedSet loaded = format::load_set_folder(folder);
        std::vector<format::SetIssue> findings = format::validate_set(loaded.set, {}, {});
        loaded.findings.insert(loaded.findings.end(), std::make_move_iterator(findings.begin()),
                               std::make_move_iterator(findings.end()));
        ExportPart part;
        part.key = set_folder_key(folder);
        part.location = folder;
        part.issues = std::move(loaded.findings);
        part.progress_file = folder / upload::STATE_FILE_NAME;
        part.number = 1;
        part.zipped = false;
        CheckedFolder checked{folder, {}, loaded.set.notes, false};
        part.set = std::move(loaded.set);
        checked.parts.push_back(std::move(part));
        return checked;
    }
    auto loaded = load_export_parts(folder);
    if (!loaded) return fail(parts_error_text(loaded.error()));
    for (ExportPart& part : loaded->parts) {
        part.progress_file = part.zipped ? folder / upload::part_state_file_name(part.key)
                                         : part.location / upload::STATE_FILE_NAME;
    }
    return CheckedFolder{folder, std::move(loaded->parts), std::move(loaded->notes), true};
}

Result<PendingPartsSummary, upload::RunError> summarize_pending_parts(const CheckedFolder& folder,
                                                                      std::string_view target) {
    std::optional<upload::PartsState> state;
    if (folder.from_parts) {
        auto opened = upload::open_parts_state(folder.folder / upload::PARTS_STATE_FILE_NAME, target);
        if (!opened) return fail(upload::RunError::from_state(opened.error()));
        state = std::move(*opened);
    }
    PendingPartsSummary summary;
    std::vector<const ExportPart*> needing;
    for (const ExportPart& part : folder.parts) {
        if (!part.set) continue;
        if (state && upload::is_part_done(*state, part.key)) continue;
        summary.reviews += review_count(*part.set);
        if (set_needs_agreement(*part.set)) needing.push_back(&part);
    }
    summary.needs_agreement = !needing.empty();
    if (!summary.needs_agreement || folder.parts.empty() || !folder.parts.front().set) return summary;

    auto first = valid_notice(*folder.parts.front().set);
    if (!first || !folder.from_parts) {
        summary.notice = std::move(first);
        return summary;
    }
    for (const ExportPart* part : needing) {
        if (valid_notice(*part->set) != first) return summary;
    }
    summary.notice = std::move(first);
    return summary;
}

std::string export_fingerprint(const CheckedFolder& folder) {
    static constexpr std::array<std::string_view, 3> kNames = {"import.json", "stores.csv", "resources.csv"};
    util::StreamDigest digest(util::StreamDigest::Kind::sha256);
    std::vector<std::byte> buffer(1 << 20);
    for (const ExportPart& part : folder.parts) {
        if (!part.set) continue;
        if (folder.from_parts) {
            digest.update(part.key);
            digest.update(std::string_view("\0", 1));
        }
        for (const std::string_view name : kNames) {
            auto opened = format::open_set_file(part.set->files, name);
            if (!opened) continue;
            // Hashed into a copy, kept only when the file reads to its end.
            util::StreamDigest attempt = digest.clone();
            bool clean = false;
            for (;;) {
                auto n = opened->reader->read(buffer);
                if (!n) break;
                if (*n == 0) {
                    clean = true;
                    break;
                }
                attempt.update(std::span<const std::byte>(buffer.data(), *n));
            }
            if (clean) digest = std::move(attempt);
        }
    }
    return "sha256:" + digest.hex();
}

}  // namespace vd::checks
