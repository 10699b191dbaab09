#include "vd-core/upload/state.hpp"

#include "vd-core/util/atomic_file.hpp"
#include "vd-core/util/crash_point.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>
#include <vector>

namespace vd::upload {

namespace {

namespace fs = std::filesystem;
using Members = Json::object_t::Container;

// An object's members as the vector they are (the object's own operator[] takes a key).
Members& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }
const Members& members_of(const Json& object) { return object.get_ref<const Json::object_t&>(); }

// Appends without the object's own linear search for an existing key.
void append_member(Json& object, std::string key, Json value) {
    members_of(object).emplace_back(std::move(key), std::move(value));
}

std::optional<std::size_t> section_index(std::string_view section) {
    for (std::size_t i = 0; i < STATE_SECTIONS.size(); ++i) {
        if (STATE_SECTIONS[i] == section) return i;
    }
    return std::nullopt;
}

// `text` with `pad` after every line feed (JSON text never holds a raw line feed inside a
// string, so this is the nested layout of a pretty dump).
std::string indented(std::string_view text, std::string_view pad) {
    std::string out;
    out.reserve(text.size() + pad.size() * 4);
    for (const char c : text) {
        out += c;
        if (c == '\n') out += pad;
    }
    return out;
}

std::string key_text(const std::string& key) { return util::dump_compact(Json(key)); }

// One member of a section as the pretty dump lays it out at depth 2.
std::string entry_text(const std::string& key, const Json& value) {
    std::string text = "    ";
    text += key_text(key);
    text += ": ";
    text += indented(util::dump_pretty(sort_json_keys(value)), "    ");
    return text;
}

void rebuild_section(StateCache::Section& cached, const Json& section) {
    cached.slots.clear();
    cached.body.clear();
    const Members& members = members_of(section);
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
    cached.slots.reserve(order.size());
    for (const std::size_t i : order) {
        const std::size_t offset = cached.body.size();
        cached.body += entry_text(members[i].first, members[i].second);
        cached.body += ",\n";
        cached.slots.push_back({members[i].first, i, offset, cached.body.size() - offset});
    }
    cached.valid = true;
}

bool cache_fits(const StateCache::Section& cached, const Json& section) {
    return cached.valid && section.is_object() && cached.slots.size() == section.size();
}

void append_section_text(std::string& text, const StateCache::Section& cached) {
    if (cached.slots.empty()) {
        text += "{}";
        return;
    }
    text += "{\n";
    text.append(cached.body, 0, cached.body.size() - 2);
    text += "\n  }";
}

// Fills `text` with the same bytes as dump_pretty(sort_json_keys(doc)), the sections from
// the cache.
void document_text(const ProgressFile& file, std::string& text) {
    text.clear();
    const Json& doc = file.doc;
    if (!doc.is_object() || doc.empty()) {
        text = util::dump_pretty(sort_json_keys(doc));
        return;
    }
    std::vector<const Members::value_type*> members;
    std::size_t size = 4;
    for (const auto& member : members_of(doc)) {
        members.push_back(&member);
        const auto index = section_index(member.first);
        if (index) size += file.cache.sections[*index].body.size() + 8;
    }
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    text.reserve(size);
    text += "{\n";
    bool first = true;
    for (const auto* member : members) {
        if (!first) text += ",\n";
        first = false;
        text += "  ";
        text += key_text(member->first);
        text += ": ";
        const auto index = section_index(member->first);
        if (index && cache_fits(file.cache.sections[*index], member->second)) {
            append_section_text(text, file.cache.sections[*index]);
        } else {
            text += indented(util::dump_pretty(sort_json_keys(member->second)), "  ");
        }
    }
    text += "\n}";
}

Result<void, StateError> write_state_text(const fs::path& path, std::string_view text) {
    util::AtomicWriteOptions options;
    options.temp_prefix = std::string(STATE_TEMP_PREFIX);
    auto written = util::write_file_atomically(path, text, options);
    if (!written) return fail(state_unsaved(path, written.error().reason));
    return {};
}

// Saves the whole document from the cache, reusing the last save's buffer.
Result<void, StateError> save_from_cache(ProgressFile& file) {
    std::string text = std::move(file.cache.buffer);
    document_text(file, text);
    auto saved = write_state_text(file.path, text);
    file.cache.buffer = std::move(text);
    return saved;
}

enum class Found { Missing, Present, Unreadable };

// ENOENT and ENOTDIR mean nothing is there; any other failure to look is damage.
Found look_at(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return Found::Present;
    return (errno == ENOENT || errno == ENOTDIR) ? Found::Missing : Found::Unreadable;
}

// The whole file, or nothing when it cannot be read or is not a regular file (a FIFO would
// otherwise block the reader).
std::optional<std::string> read_regular_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// Reads and parses a file that is known to be there; any failure is "could not be read".
Result<Json, StateError> read_state_object(const fs::path& path) {
    const auto bytes = read_regular_file(path);
    if (!bytes) return fail(state_unreadable(path));
    auto parsed = util::parse_json(*bytes);
    if (!parsed || !parsed->is_object()) return fail(state_unreadable(path));
    return std::move(*parsed);
}

Json default_progress_doc(std::string_view target) {
    Json doc = Json::object();
    append_member(doc, "target", Json(std::string(target)));
    for (const auto section : STATE_SECTIONS) append_member(doc, std::string(section), Json::object());
    return doc;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The section's entry under the key, through the cache's positions when they fit.
const Json* entry_of(const ProgressFile& file, std::string_view section, std::string_view item_key) {
    const Json* members = member(file.doc, section);
    if (members == nullptr || !members->is_object()) return nullptr;
    const auto index = section_index(section);
    if (index && cache_fits(file.cache.sections[*index], *members)) {
        const StateCache::Slot* found = file.cache.sections[*index].find(item_key);
        if (found == nullptr) return nullptr;
        const Members& vector = members_of(*members);
        if (found->position < vector.size() && vector[found->position].first == item_key) {
            return &vector[found->position].second;
        }
    }
    return member(*members, item_key);
}

}  // namespace

const StateCache::Slot* StateCache::Section::find(std::string_view key) const {
    const auto found = std::lower_bound(slots.begin(), slots.end(), key,
                                        [](const Slot& slot, std::string_view k) { return slot.key < k; });
    return found != slots.end() && found->key == key ? &*found : nullptr;
}

void StateCache::Section::set(std::string_view key, std::size_t position, std::string_view text) {
    auto found = std::lower_bound(slots.begin(), slots.end(), key,
                                  [](const Slot& slot, std::string_view k) { return slot.key < k; });
    std::string segment(text);
    segment += ",\n";
    const std::size_t offset = found != slots.end() ? found->offset : body.size();
    const bool replacing = found != slots.end() && found->key == key;
    const std::size_t old_length = replacing ? found->length : 0;
    body.replace(offset, old_length, segment);
    if (replacing) {
        found->length = segment.size();
        found->position = position;
        ++found;
    } else {
        found = slots.insert(found, Slot{std::string(key), position, offset, segment.size()}) + 1;
    }
    // Every later entry moved by the same amount (unsigned wrap-around is exact here).
    const std::size_t shift = segment.size() - old_length;
    for (; found != slots.end(); ++found) found->offset += shift;
}

std::ostream& operator<<(std::ostream& out, const StateError& error) {
    out << "StateError(\"";
    for (const char c : error.message) {
        if (c == '"' || c == '\\') out << '\\';
        out << c;
    }
    return out << "\")";
}

StateError state_unreadable(const fs::path& path) {
    return {fmt::format("The progress file {} could not be read. Remove it to start this upload over.",
                        path.string())};
}

StateError state_foreign(const fs::path& path) {
    return {fmt::format("The progress file {} belongs to a different Veldramart address.", path.string())};
}

StateError state_unsaved(const fs::path& path, std::string_view reason) {
    return {fmt::format("The progress file {} could not be saved ({}). Free some disk space, then try again.",
                        path.string(), reason)};
}

std::string part_state_file_name(std::string_view part_key) {
    return fmt::format(".vdbulk-state-{}.json", part_key);
}

fs::path never_written_state_path() {
    std::error_code error;
    fs::path folder = fs::temp_directory_path(error);
    if (error) folder = "/tmp";
    return folder / fmt::format("vd-never-written-{}.json", static_cast<long>(::getpid()));
}

ProgressFile fresh_progress_file(std::string_view target) {
    return ProgressFile{{}, default_progress_doc(target), {}};
}

Result<ProgressFile, StateError> open_progress_file(const fs::path& path, std::string_view target) {
    ProgressFile file{path, default_progress_doc(target), {}};
    switch (look_at(path)) {
        case Found::Missing:
            break;
        case Found::Unreadable:
            return fail(state_unreadable(path));
        case Found::Present: {
            Json read = VD_TRY(read_state_object(path));
            const Json* found_target = member(read, "target");
            const std::string_view theirs =
                found_target != nullptr && found_target->is_string()
                    ? std::string_view(found_target->get_ref<const std::string&>())
                    : std::string_view();
            const bool same = theirs == target ||
                              (theirs.size() > target.size() && theirs.substr(0, target.size()) == target &&
                               theirs[target.size()] == '|');
            if (!same) return fail(state_foreign(path));
            for (const auto section : STATE_SECTIONS) {
                const auto found = read.find(section);
                if (found == read.end()) continue;
                if (!found->is_object()) return fail(state_unreadable(path));
                file.doc[std::string(section)] = std::move(*found);
            }
            break;
        }
    }
    for (std::size_t i = 0; i < STATE_SECTIONS.size(); ++i) {
        rebuild_section(file.cache.sections[i], file.doc[std::string(STATE_SECTIONS[i])]);
    }
    return file;
}

Result<void, StateError> save_progress_file(const fs::path& path, const Json& doc) {
    return write_state_text(path, util::dump_pretty(sort_json_keys(doc)));
}

Result<void, StateError> save_item_record(ProgressFile& file, std::string_view section, std::string_view item_key,
                                          Json record) {
    if (!file.doc.is_object()) return save_progress_file(file.path, file.doc);
    const auto found = file.doc.find(section);
    if (found == file.doc.end() || !found->is_object()) return save_from_cache(file);
    Json& members = *found;
    const auto index = section_index(section);
    if (!index) {
        members[std::string(item_key)] = std::move(record);
        return save_progress_file(file.path, file.doc);
    }
    auto& cached = file.cache.sections[*index];
    if (!cache_fits(cached, members)) rebuild_section(cached, members);

    const std::string key(item_key);
    std::string text = entry_text(key, record);
    Members& vector = members_of(members);
    const StateCache::Slot* slot = cached.find(key);
    std::size_t position = 0;
    if (slot != nullptr) {
        position = slot->position;
        vector[position].second = std::move(record);
    } else {
        append_member(members, key, std::move(record));
        position = vector.size() - 1;
    }
    cached.set(key, position, text);
    auto saved = save_from_cache(file);
    if (saved) util::crash_point("progress-saved");
    return saved;
}

bool is_item_done(const ProgressFile& file, std::string_view section, std::string_view item_key) {
    const Json* entry = entry_of(file, section, item_key);
    if (entry == nullptr || !entry->is_object()) return false;
    const Json* status = member(*entry, "status");
    if (status == nullptr || !status->is_string()) return false;
    const auto& text = status->get_ref<const std::string&>();
    return text == "done" || text == "already-present";
}

std::optional<Json> find_item_record(const ProgressFile& file, std::string_view section, std::string_view source_id) {
    const Json* members = member(file.doc, section);
    if (members == nullptr || !members->is_object() || members->empty()) return std::nullopt;
    const Json* bare = entry_of(file, section, source_id);
    if (bare != nullptr && bare->is_object() && !bare->empty()) return *bare;
    const std::size_t suffix = source_id.size() + 1;
    for (const auto& [key, value] : members->get_ref<const Json::object_t&>()) {
        if (key.size() >= suffix && key[key.size() - suffix] == '\n' &&
            std::string_view(key).substr(key.size() - source_id.size()) == source_id) {
            if (value.is_object()) return value;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

Json sort_json_keys(const Json& value) {
    if (value.is_object()) {
        std::vector<const Members::value_type*> members;
        members.reserve(value.size());
        for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        Json sorted = Json::object();
        members_of(sorted).reserve(members.size());
        for (const auto* member : members) append_member(sorted, member->first, sort_json_keys(member->second));
        return sorted;
    }
    if (value.is_array()) {
        Json sorted = Json::array();
        sorted.get_ref<Json::array_t&>().reserve(value.size());
        for (const auto& element : value) sorted.push_back(sort_json_keys(element));
        return sorted;
    }
    return value;
}

Result<PartsState, StateError> open_parts_state(const fs::path& path, std::string_view target) {
    PartsState state{path, Json::object()};
    append_member(state.doc, "target", Json(std::string(target)));
    append_member(state.doc, "parts", Json::object());
    switch (look_at(path)) {
        case Found::Missing:
            return state;
        case Found::Unreadable:
            return fail(state_unreadable(path));
        case Found::Present:
            break;
    }
    Json read = VD_TRY(read_state_object(path));
    const auto parts = read.find("parts");
    if (parts != read.end() && !parts->is_object()) return fail(state_unreadable(path));
    const Json* found_target = member(read, "target");
    if (found_target == nullptr || !found_target->is_string() ||
        found_target->get_ref<const std::string&>() != target) {
        return fail(state_foreign(path));
    }
    if (parts != read.end()) state.doc["parts"] = std::move(*parts);
    return state;
}

bool is_part_done(const PartsState& state, std::string_view part_key) {
    const Json* parts = member(state.doc, "parts");
    const Json* entry = parts == nullptr ? nullptr : member(*parts, part_key);
    const Json* status = entry == nullptr ? nullptr : member(*entry, "status");
    return status != nullptr && status->is_string() && status->get_ref<const std::string&>() == "done";
}

}  // namespace vd::upload
