#include "vd-core/checks/folder.hpp"

#include "vd-core/format/loader.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace vd::checks {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kJsonCandidateLimit = 536'870'912;  // 512 MiB; exactly this is still read

struct Entry {
    std::string export_name;
    std::uint32_t number = 0;
    std::string part_name;
};

// The whole file, at most `limit` + 1 bytes; nullopt when it cannot be read.
std::optional<std::string> read_file_up_to(const fs::path& path, std::uint64_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    std::string chunk(1 << 20, '\0');
    while (bytes.size() <= limit) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        bytes.append(chunk.data(), n);
        if (n < chunk.size()) break;
    }
    if (in.bad()) return std::nullopt;
    return bytes;
}

bool exists_following_links(const fs::path& path) {
    std::error_code error;
    (void)fs::status(path, error);
    return !error;
}

bool holds_a_set(const fs::path& folder) {
    for (const std::string& name : format::list_set_json_files(folder)) {
        if (name == "import.json") return true;
        const fs::path path = folder / name;
        std::error_code error;
        const auto status = fs::status(path, error);
        if (error) return true;
        const auto size = fs::is_regular_file(status) ? fs::file_size(path, error) : 0;
        if (error || size > kJsonCandidateLimit) return true;
        const auto bytes = read_file_up_to(path, kJsonCandidateLimit);
        if (!bytes) continue;
        const auto value = util::parse_json(*bytes);
        if (value && value->is_object() && value->contains("format_version")) return true;
    }
    return exists_following_links(folder / "resources.csv") || exists_following_links(folder / "stores.csv");
}

}  // namespace

const util::Regex& part_name_pattern() {
    static const util::Regex pattern = [] {
        auto compiled = util::Regex::compile("^(?P<export>.+)-part-(?P<number>[0-9]+)$");
        if (!compiled) std::abort();  // a fixed pattern
        return std::move(*compiled);
    }();
    return pattern;
}

std::vector<NumberRun> missing_number_runs(const std::vector<std::uint32_t>& numbers) {
    std::vector<NumberRun> runs;
    std::uint64_t next = 1;  // the lowest number not yet accounted for
    for (const std::uint32_t number : numbers) {
        if (number > next) runs.push_back({static_cast<std::uint32_t>(next), number - 1});
        next = std::max<std::uint64_t>(next, std::uint64_t{number} + 1);
    }
    return runs;
}

std::optional<PartName> match_part_name(std::string_view name) {
    const util::RegexMatch match = part_name_pattern().full_match_groups(name);
    if (match.outcome != util::MatchOutcome::match) return std::nullopt;
    const auto export_group = part_name_pattern().group_number("export");
    const auto number_group = part_name_pattern().group_number("number");
    if (!export_group || !number_group || !match.groups[*export_group] || !match.groups[*number_group]) {
        return std::nullopt;
    }
    const std::string_view digits = *match.groups[*number_group];
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return PartName{std::string(*match.groups[*export_group]), number};
}

FolderKind find_export_parts(const fs::path& folder) {
    std::vector<Entry> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (!error) {
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            const std::string name = it->path().filename().string();
            if (!util::is_valid_utf8(name)) continue;
            std::error_code status_error;
            const auto status = fs::status(it->path(), status_error);
            if (status_error) continue;
            std::string part_name;
            if (fs::is_regular_file(status) && util::ascii_lower(name).ends_with(".zip")) {
                part_name = name.substr(0, name.size() - 4);
            } else if (fs::is_directory(status)) {
                part_name = name;
            } else {
                continue;
            }
            auto matched = match_part_name(part_name);
            if (!matched) continue;
            entries.push_back({std::move(matched->export_name), matched->number, std::move(part_name)});
        }
    }
    if (entries.empty()) {
        if (holds_a_set(folder)) return FolderKind{FolderKind::Set{}};
        return FolderKind{FolderKind::Plain{}};
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.number != b.number) return a.number < b.number;
        if (a.export_name != b.export_name) return a.export_name < b.export_name;
        return a.part_name < b.part_name;
    });
    FolderKind::Parts parts;
    parts.export_name = entries.front().export_name;
    std::vector<std::uint32_t> numbers;
    for (Entry& entry : entries) {
        if (!numbers.empty() && numbers.back() == entry.number) continue;
        numbers.push_back(entry.number);
        parts.parts.emplace_back(entry.number, std::move(entry.part_name));
    }
    parts.missing = missing_number_runs(numbers);
    return FolderKind{std::move(parts)};
}

}  // namespace vd::checks
