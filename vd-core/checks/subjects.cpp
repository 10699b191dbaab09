#include "vd-core/checks/subjects.hpp"

#include "vd-core/format/tables.hpp"
#include "vd-core/upload/imports.hpp"
#include "vd-core/util/atomic_file.hpp"
#include "vd-core/util/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace vd::checks {
namespace {

namespace fs = std::filesystem;

bool is_subject_name(std::string_view name) {
    return std::find(format::SUBJECT_NAMES.begin(), format::SUBJECT_NAMES.end(), name) != format::SUBJECT_NAMES.end();
}

std::optional<std::string> read_whole(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;  // a FIFO would block
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The first string item of a list cell that `fits` turns into a subject name.
template <typename Fits>
std::optional<std::string> first_fitting(const Json& cells, const char* column, Fits fits) {
    const auto list = cells.find(column);
    if (list == cells.end() || !list->is_array()) return std::nullopt;
    for (const Json& item : *list) {
        if (!item.is_string()) continue;
        if (auto subject = fits(item.get_ref<const std::string&>())) return subject;
    }
    return std::nullopt;
}

std::optional<std::string> suggestion_of(const Json& cells) {
    auto named = first_fitting(cells, "subjects", [](const std::string& text) -> std::optional<std::string> {
        if (is_subject_name(text)) return text;
        return std::nullopt;
    });
    if (named) return named;
    return first_fitting(cells, "topics", [](const std::string& text) -> std::optional<std::string> {
        const std::string head = text.substr(0, text.find(" > "));
        if (is_subject_name(head)) return head;
        return std::nullopt;
    });
}

std::string title_of(const Json& cells) {
    const auto title = cells.find("title");
    if (title == cells.end() || !title->is_string()) return "(no title)";
    return title->get<std::string>();
}

}  // namespace

std::string subject_key(std::string_view table, const Json& cells) {
    return fmt::format("{}\n{}", table, upload::item_key(cells));
}

SubjectChoices read_subject_choices(const fs::path& path) {
    SubjectChoices choices{path, {}};
    const auto bytes = read_whole(path);
    if (!bytes) return choices;
    const auto parsed = util::parse_json(*bytes);
    if (!parsed || !parsed->is_object()) return choices;
    const auto subjects = parsed->find("subjects");
    if (subjects == parsed->end() || !subjects->is_object()) return choices;
    for (const auto& [key, value] : subjects->items()) {
        if (value.is_string() && is_subject_name(value.get_ref<const std::string&>())) {
            choices.chosen.emplace(key, value.get<std::string>());
        }
    }
    return choices;
}

std::vector<SubjectToChoose> apply_subject_choices(CheckedFolder& folder) {
    std::vector<SubjectChoices> sources;
    sources.push_back(read_subject_choices(folder.folder / SUBJECTS_FILE_NAME));
    if (folder.from_parts) {
        for (const ExportPart& part : folder.parts) {
            if (!part.zipped) sources.push_back(read_subject_choices(part.location / SUBJECTS_FILE_NAME));
        }
    }
    std::vector<SubjectToChoose> waiting;
    std::set<std::string> listed;
    for (ExportPart& part : folder.parts) {
        if (!part.set) continue;
        for (const char* table : {"resources", "bundles"}) {
            const auto rows = part.set->tables.find(table);
            if (rows == part.set->tables.end()) continue;
            for (format::ImportRow& row : rows->second) {
                const auto subject = row.cells.find("subject");
                if (subject == row.cells.end() || !subject->is_string() ||
                    subject->get_ref<const std::string&>() != UNKNOWN_SUBJECT) {
                    continue;
                }
                std::string key = subject_key(table, row.cells);
                const std::string* chosen = nullptr;
                for (const SubjectChoices& source : sources) {
                    if (const auto it = source.chosen.find(key); it != source.chosen.end()) {
                        chosen = &it->second;
                        break;
                    }
                }
                if (chosen != nullptr) {
                    *subject = *chosen;
                    continue;
                }
                if (!listed.insert(key).second) continue;
                waiting.push_back({std::move(key), title_of(row.cells), suggestion_of(row.cells)});
            }
        }
    }
    return waiting;
}

Result<void, std::string> save_subject_choices(const fs::path& folder,
                                               const std::map<std::string, std::string>& chosen) {
    const fs::path path = folder / SUBJECTS_FILE_NAME;
    std::map<std::string, std::string> all = read_subject_choices(path).chosen;
    for (const auto& [key, subject] : chosen) {
        if (is_subject_name(subject)) all[key] = subject;
    }
    Json subjects = Json::object();
    for (const auto& [key, subject] : all) subjects[key] = subject;  // the map gives byte order
    Json document = Json::object();
    document["subjects"] = std::move(subjects);

    util::AtomicWriteOptions options;
    options.temp_prefix = std::string(SUBJECTS_TEMP_PREFIX);
    options.keep_mode = false;
    options.flush = false;
    auto written = util::write_file_atomically(path, util::dump_pretty(document), options);
    if (!written) {
        const util::AtomicWriteError& error = written.error();
        const std::string reason = error.step == util::AtomicWriteStep::Rename
                                       ? error.reason
                                       : fmt::format("{} at path \"{}\"", error.reason, error.temp_path);
        return fail(fmt::format("Could not save your subject choices ({}).", reason));
    }
    return {};
}

}  // namespace vd::checks
