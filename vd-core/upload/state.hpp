// File: upload/state.hpp
// Progress files: beside the data being uploaded, one JSON object per set and marketplace
// target that records every item the marketplace accepted ("target" and six sections of item
// key -> record). Every recorded item rewrites and flushes the whole file through a temporary
// file in the same folder, keys in byte order at every level. A file that cannot be read is
// never taken for a fresh start. Also here: the parts state of an export folder.
//
// Saving stays cheap for large files: an opened file keeps the rendered text of each entry
// (in key order) and the position of each key, so a save re-renders only the changed entry.
// Change `doc` only through `save_item_record` once a file is open.
//
// Threads: a `ProgressFile` belongs to one thread; const calls never change it.
#pragma once

#include "vd-core/util/json.hpp"
#include "vd-core/util/result.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vd::upload {

inline constexpr std::string_view STATE_FILE_NAME = ".vdbulk-state.json";
inline constexpr std::string_view PART_STATE_FILE_PATTERN = ".vdbulk-state-{}.json";
inline constexpr std::string_view PARTS_STATE_FILE_NAME = ".vdbulk-parts-state.json";
inline constexpr std::string_view NEVER_WRITTEN_FILE_NAME = "vd-never-written.json";
inline constexpr std::string_view STATE_TEMP_PREFIX = ".vdbulk-state-";

// The six sections in document order.
inline constexpr std::array<std::string_view, 6> STATE_SECTIONS = {
    "stores", "store pages", "resources", "reviews", "bundles", "q-and-a"};

struct StateError {
    std::string message;  // shown to the seller unchanged
    bool operator==(const StateError&) const = default;
};

// Debug form: StateError("…").
std::ostream& operator<<(std::ostream& out, const StateError& error);

[[nodiscard]] StateError state_unreadable(const std::filesystem::path& path);
[[nodiscard]] StateError state_foreign(const std::filesystem::path& path);
[[nodiscard]] StateError state_unsaved(const std::filesystem::path& path, std::string_view reason);

// What a save keeps of an open file, private to this module: per section, the rendered
// entries in key order in one contiguous text, so a save copies it instead of walking a tree.
struct StateCache {
    struct Slot {
        std::string key;
        std::size_t position = 0;  // in the section's member order
        std::size_t offset = 0;    // of the entry's text (with its ",\n") in `body`
        std::size_t length = 0;
    };
    struct Section {
        bool valid = false;
        std::vector<Slot> slots;  // byte order of the key, as the file lists them
        std::string body;         // every entry's text followed by ",\n", in slot order

        [[nodiscard]] const Slot* find(std::string_view key) const;
        // Inserts or replaces the entry's text (without the ",\n").
        void set(std::string_view key, std::size_t position, std::string_view text);
    };
    std::array<Section, STATE_SECTIONS.size()> sections;
    std::string buffer;  // the last saved text, kept so its memory is reused
};

struct ProgressFile {
    std::filesystem::path path;
    Json doc = Json::object();
    StateCache cache;
};

struct PartsState {
    std::filesystem::path path;
    Json doc = Json::object();  // always "target" and "parts"
};

// ".vdbulk-state-{key}.json".
[[nodiscard]] std::string part_state_file_name(std::string_view part_key);

// "vd-never-written-{pid}.json" in the system's temporary folder.
[[nodiscard]] std::filesystem::path never_written_state_path();

// A missing path (ENOENT, ENOTDIR) gives the default document and writes nothing. A file that
// cannot be read, is not a JSON object or holds a section that is not an object is
// "could not be read"; a target other than `target` (or `target` + "|…") is "belongs to a
// different Veldramart address".
[[nodiscard]] Result<ProgressFile, StateError> open_progress_file(const std::filesystem::path& path,
                                                                  std::string_view target);

// The document `open_progress_file` gives for a missing file, with an empty path; opens nothing.
[[nodiscard]] ProgressFile fresh_progress_file(std::string_view target);

// Writes sort_json_keys(doc), pretty, atomically and flushed.
[[nodiscard]] Result<void, StateError> save_progress_file(const std::filesystem::path& path, const Json& doc);

// Sets the record (replaced in place, or appended) and saves the whole file. A section that
// is missing or not an object drops the record; the file is still saved.
[[nodiscard]] Result<void, StateError> save_item_record(ProgressFile& file, std::string_view section,
                                                        std::string_view item_key, Json record);

// True when the entry is an object whose "status" is "done" or "already-present".
[[nodiscard]] bool is_item_done(const ProgressFile& file, std::string_view section, std::string_view item_key);

// The record of the resource or bundle with this source id: a non-empty object under the id
// itself, else the first entry (member order) whose key ends with "\n" + id, when an object.
[[nodiscard]] std::optional<Json> find_item_record(const ProgressFile& file, std::string_view section,
                                                   std::string_view source_id);

// A copy with every object's keys in byte order, recursively.
[[nodiscard]] Json sort_json_keys(const Json& value);

// The parts state: "parts" absent starts empty, not an object is "could not be read" (checked
// before the target, which must equal `target` exactly).
[[nodiscard]] Result<PartsState, StateError> open_parts_state(const std::filesystem::path& path,
                                                              std::string_view target);

// True when the part's entry is an object whose "status" is exactly "done".
[[nodiscard]] bool is_part_done(const PartsState& state, std::string_view part_key);

}  // namespace vd::upload
