#include "vd-core/checks/parts.hpp"

#include "vd-core/checks/agreement.hpp"
#include "vd-core/checks/bundles.hpp"
#include "vd-core/format/json_reader.hpp"
#include "vd-core/format/loader.hpp"
#include "vd-core/format/validate.hpp"
#include "vd-core/upload/imports.hpp"
#include "vd-core/util/text.hpp"
#include "vd-core/util/zip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unordered_map>

namespace vd::checks {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImportJson = "import.json";

// A ZIP part as read: its set and findings, and whether the ZIP itself was refused.
struct ReadZip {
    format::LoadedSet loaded;
    bool refused = false;
};

std::vector<std::string_view> pieces_of(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        pieces.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return pieces;
}

bool is_kept(const std::vector<std::string_view>& pieces) {
    if (pieces.size() == 1) return pieces[0] == kImportJson || pieces[0] == NOTICE_FILE_NAME;
    return pieces[0] == "files" || pieces[0] == "images";
}

std::string join_pieces(const std::vector<std::string_view>& pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += '/';
        out += pieces[i];
    }
    return out;
}

ReadZip refuse(ReadZip read, std::string_view display_name, std::string message) {
    read.loaded.findings = {format::new_set_issue(display_name, std::nullopt, "file", message)};
    read.refused = true;
    return read;
}

std::string refused_text(std::string_view reason) {
    return fmt::format("{}; the zip is refused", reason);
}

ReadZip read_zip_part(const fs::path& location, const std::string& display_name) {
    const fs::path parent = location.parent_path();
    ReadZip read{{format::new_import_set(parent.empty() ? std::string(".") : parent.string(), true), {}}, false};

    auto opened = util::ZipArchive::open(location);
    if (!opened) return refuse(std::move(read), display_name, fmt::format("not a readable zip ({})", opened.error().message));
    util::ZipArchive archive = std::move(*opened);

    std::map<std::string, format::ZipEntryInfo> entries;
    std::uint64_t outside = 0;
    for (std::uint64_t index = 0; index < archive.entry_count(); ++index) {
        auto stat = archive.stat(index);
        if (!stat) return refuse(std::move(read), display_name, fmt::format("the zip is damaged ({})", stat.error().message));
        if (auto probed = archive.probe_entry(index); !probed) {
            return refuse(std::move(read), display_name, fmt::format("the zip is damaged ({})", probed.error().message));
        }
        const std::string& name = stat->name;
        if (!is_safe_zip_entry_name(name)) {
            return refuse(std::move(read), display_name,
                          refused_text(fmt::format("'{}' is not a safe relative path", name)));
        }
        if (stat->unix_mode && (*stat->unix_mode & S_IFMT) == S_IFLNK) {
            return refuse(std::move(read), display_name,
                          refused_text(fmt::format("'{}' is a link; only plain files are accepted", name)));
        }
        const bool directory = name.ends_with('/');
        const auto pieces = pieces_of(name);
        if (stat->encrypted) {
            return refuse(std::move(read), display_name, fmt::format("'{}' is encrypted; the zip is refused", name));
        }
        if (directory) continue;
        if (!is_kept(pieces)) {
            ++outside;
            continue;
        }
        std::string normalised = join_pieces(pieces);
        if (entries.contains(normalised)) {
            return refuse(std::move(read), display_name,
                          fmt::format("'{}' is in the zip twice; the zip is refused", normalised));
        }
        entries.emplace(std::move(normalised), format::ZipEntryInfo{index, stat->size});
    }
    if (!entries.contains(std::string(kImportJson))) {
        return refuse(std::move(read), display_name, "import.json is not at the top of the zip");
    }
    archive = util::ZipArchive();  // closed before the set's own reads open it again

    format::ImportSet set = std::move(read.loaded.set);
    set.files = format::ZipPart{location, std::move(entries)};
    auto bytes = read_set_file(set.files, kImportJson);
    if (!bytes) {
        read.loaded.set = std::move(set);
        return refuse(std::move(read), display_name, fmt::format("the zip is damaged ({})", bytes.error().message));
    }
    read.loaded = format::read_json_set(std::move(set), kImportJson, *bytes);
    if (outside > 0) {
        read.loaded.set.notes.push_back(fmt::format(
            "{}: {} file(s) outside import.json, images/ and files/ were left out", display_name, outside));
    }
    return read;
}

std::string display_name_of(const fs::path& location) {
    return util::repair_utf8(location.filename().string());
}

// Gives the set and its findings the part's key, and makes them the part's.
void fit_to_part(ExportPart& part, format::LoadedSet loaded, bool refused) {
    const std::string display_name = display_name_of(part.location);
    loaded.set.part_key = part.key;
    for (auto& [table, label] : loaded.set.file_labels) label = fmt::format("{}/{}", part.key, label);
    const std::string prefix = part.key + "/";
    for (format::SetIssue& issue : loaded.findings) {
        if (!issue.file.starts_with(prefix) && issue.file != display_name) {
            issue.file = fmt::format("{}/{}", part.key, issue.file);
        }
    }
    part.issues = std::move(loaded.findings);
    if (!refused) part.set = std::move(loaded.set);
}

std::optional<PartsError> check_numbering(const std::vector<PartCandidate>& candidates,
                                          std::vector<ExportPart>& parts, std::vector<std::string>& notes) {
    if (candidates.empty()) return PartsError{PartsError::Kind::NoParts, {}, 0, {}};
    std::set<std::string> exports;
    for (const PartCandidate& candidate : candidates) exports.insert(candidate.export_name);
    if (exports.size() > 1) {
        return PartsError{PartsError::Kind::MixedExports, {exports.begin(), exports.end()}, 0, {}};
    }
    std::map<std::uint32_t, std::vector<const PartCandidate*>> by_number;
    for (const PartCandidate& candidate : candidates) by_number[candidate.number].push_back(&candidate);
    std::vector<std::uint32_t> numbers;
    for (const auto& [number, group] : by_number) {
        const PartCandidate* chosen = nullptr;
        if (group.size() == 1) {
            chosen = group[0];
        } else if (group.size() == 2 && group[0]->zipped != group[1]->zipped && group[0]->key == group[1]->key) {
            chosen = group[0]->zipped ? group[1] : group[0];
            notes.push_back(fmt::format("Part {} is both a folder and a zip; using the folder {}/.", number, chosen->key));
        } else {
            PartsError error{PartsError::Kind::Duplicate, {}, number, {}};
            for (const PartCandidate* candidate : group) {
                error.names.push_back(candidate->key + (candidate->zipped ? ".zip" : "/"));
            }
            return error;
        }
        ExportPart part;
        part.key = chosen->key;
        part.location = chosen->location;
        part.number = chosen->number;
        part.zipped = chosen->zipped;
        parts.push_back(std::move(part));
        numbers.push_back(number);
    }
    if (numbers.front() == 0) return PartsError{PartsError::Kind::NumberedZero, {parts.front().key}, 0, {}};
    auto missing = missing_number_runs(numbers);
    if (!missing.empty()) return PartsError{PartsError::Kind::Missing, {}, 0, std::move(missing)};
    return std::nullopt;
}

void find_items_in_two_parts(std::vector<ExportPart>& parts) {
    std::unordered_map<std::string, std::string> owner;  // item key -> key of the first part
    for (ExportPart& part : parts) {
        if (!part.set) continue;
        for (const char* table : {"resources", "bundles"}) {
            const auto rows = part.set->tables.find(table);
            if (rows == part.set->tables.end()) continue;
            for (const format::ImportRow& row : rows->second) {
                const auto id = row.cells.find("source_id");
                if (id == row.cells.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
                const auto [it, added] = owner.try_emplace(upload::item_key(row.cells), part.key);
                if (added || it->second == part.key) continue;
                part.issues.push_back(format::new_set_issue(
                    format::file_name_of_table(*part.set, table), row.row, "source_id",
                    fmt::format("duplicate source '{}' source_id '{}' (also in {})", format::source_of_row(row.cells),
                                id->get_ref<const std::string&>(), it->second)));
            }
        }
    }
}

}  // namespace

std::optional<std::string> next_entry_name(fs::directory_iterator& listing) {
    while (listing != fs::directory_iterator()) {
        std::string name = listing->path().filename().string();
        std::error_code error;
        listing.increment(error);
        if (error) listing = fs::directory_iterator();
        if (util::is_valid_utf8(name)) return name;
    }
    return std::nullopt;
}

bool is_safe_zip_entry_name(std::string_view name) {
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
    if (name.starts_with('/')) return false;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return false;
    }
    for (const std::string_view piece : pieces_of(name)) {
        if (piece.empty() || piece == "." || piece == "..") return false;
    }
    return true;
}

Result<LoadedParts, PartsError> load_export_parts(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) return fail(PartsError{PartsError::Kind::NoParts, {}, 0, {}});
    std::vector<std::string> names;
    while (auto name = next_entry_name(listing)) names.push_back(std::move(*name));
    std::sort(names.begin(), names.end());

    std::vector<PartCandidate> candidates;
    for (const std::string& name : names) {
        if (name.starts_with('.')) continue;
        const fs::path location = folder / name;
        std::error_code status_error;
        const auto status = fs::status(location, status_error);
        if (status_error) continue;
        PartCandidate candidate;
        if (util::ascii_lower(name).ends_with(".zip") && fs::is_regular_file(status)) {
            candidate.key = name.substr(0, name.size() - 4);
            candidate.zipped = true;
        } else if (fs::is_directory(status)) {
            candidate.key = name;
        } else {
            continue;
        }
        auto matched = match_part_name(candidate.key);
        if (!matched) continue;
        candidate.export_name = std::move(matched->export_name);
        candidate.number = matched->number;
        candidate.location = location;
        candidates.push_back(std::move(candidate));
    }

    LoadedParts loaded;
    if (auto refused = check_numbering(candidates, loaded.parts, loaded.notes)) return fail(std::move(*refused));

    for (ExportPart& part : loaded.parts) {
        if (part.zipped) {
            ReadZip read = read_zip_part(part.location, display_name_of(part.location));
            fit_to_part(part, std::move(read.loaded), read.refused);
        } else {
            fit_to_part(part, format::load_set_folder(part.location), false);
        }
    }

    std::vector<std::string> bundle_notes = reconcile_bundle_items(loaded.parts);
    loaded.notes.insert(loaded.notes.end(), std::make_move_iterator(bundle_notes.begin()),
                        std::make_move_iterator(bundle_notes.end()));

    for (std::size_t position = 0; position < loaded.parts.size(); ++position) {
        ExportPart& part = loaded.parts[position];
        if (!part.set) continue;
        const format::OtherParts other_parts = index_other_parts(loaded.parts, position);
        std::vector<format::SetIssue> findings = format::validate_set(*part.set, {}, other_parts);
        part.issues.insert(part.issues.end(), std::make_move_iterator(findings.begin()),
                           std::make_move_iterator(findings.end()));
    }

    find_items_in_two_parts(loaded.parts);
    return loaded;
}

}  // namespace vd::checks
