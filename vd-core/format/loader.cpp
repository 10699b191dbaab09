#include "vd-core/format/loader.hpp"

#include "vd-core/format/field_formats.hpp"
#include "vd-core/format/tables.hpp"
#include "vd-core/util/files.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/text.hpp"

#include <algorithm>
#include <memory>
#include <system_error>

namespace vd::format {

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += names[i];
    }
    return text;
}

// The links map of a readable links file; nullopt when the file is missing or damaged.
std::optional<LinksMap> read_links_file(const std::filesystem::path& folder) {
    const Result<std::string, std::string> bytes =
        util::read_whole_file(folder / std::string(LINKS_FILE_NAME));
    if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
    const Result<Json, util::JsonParseError> parsed = util::parse_json(*bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    for (const Json& value : *parsed) {
        if (!value.is_string()) return std::nullopt;
    }
    LinksMap links;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        const std::string& key = it.key();
        if (!is_safe_relative_name(key)) continue;
        if (!key.starts_with("images/") && !key.starts_with("files/")) continue;
        links[key] = it->get<std::string>();
    }
    return links;
}

}  // namespace

bool is_junk_file_name(std::string_view name) {
    if (name.starts_with(".") || name.starts_with("~$") || name == "__MACOSX") return true;
    const std::string lower = util::ascii_lower(name);
    return lower == "desktop.ini" || lower == "thumbs.db";
}

std::vector<std::string> list_set_json_files(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!util::is_valid_utf8(name)) continue;
        std::error_code status_error;
        const auto status = std::filesystem::status(it->path(), status_error);
        if (status_error || !std::filesystem::is_regular_file(status)) continue;
        if (!util::ascii_lower(name).ends_with(".json")) continue;
        if (is_junk_file_name(name) || name == "notice-acceptance.json") continue;
        names.push_back(name);
    }
    // Byte order: std::string compares as unsigned bytes, never by locale.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> next_existing_csv_file(const std::filesystem::path& folder,
                                                  std::size_t& next_table) {
    constexpr std::size_t LISTED_TABLES = 4;  // q-and-a is never listed
    const auto all = tables();
    while (next_table < LISTED_TABLES && next_table < all.size()) {
        const std::string name(all[next_table].csv_file);
        ++next_table;
        if (util::path_exists(folder / name)) return name;
    }
    return std::nullopt;
}

LoadedSet load_set_folder(const std::filesystem::path& folder) {
    LoadedSet out;
    const std::vector<std::string> candidates = list_set_json_files(folder);
    if (candidates.empty()) {
        out = read_csv_set(folder);
    } else {
        std::vector<std::string> csv_files;
        std::size_t next_table = 0;
        while (auto name = next_existing_csv_file(folder, next_table)) {
            csv_files.push_back(std::move(*name));
        }
        out.set = new_import_set(folder.string(), true);
        if (candidates.size() == 1 && !csv_files.empty()) {
            out.findings.push_back(
                new_set_issue(candidates.front(), std::nullopt, "file",
                              "a set uses JSON or CSV, not both; also found " + joined(csv_files)));
        } else if (candidates.size() > 1) {
            out.findings.push_back(new_set_issue(joined(candidates), std::nullopt, "file",
                                                 "use one format v1 JSON file per set"));
        } else {
            const std::string& name = candidates.front();
            const Result<std::string, std::string> bytes = util::read_whole_file(folder / name);
            if (!bytes) {
                out.findings.push_back(
                    new_set_issue(name, std::nullopt, "file",
                                  "not valid UTF-8 JSON: " + util::repair_utf8(bytes.error())));
            } else {
                out = read_json_set(std::move(out.set), name, *bytes);
            }
            if (util::path_exists(folder / "q-and-a.csv")) {
                out.set.notes.emplace_back(NOT_UPLOADED_Q_AND_A_NOTICE);
            }
        }
    }

    if (std::optional<LinksMap> links = read_links_file(folder)) {
        out.set.files = Linked{folder, std::make_shared<const LinksMap>(std::move(*links))};
    }
    return out;
}

}  // namespace vd::format
