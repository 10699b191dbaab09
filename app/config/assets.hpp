// File: app/config/assets.hpp
// The interface files carried inside the program: each file one Brotli stream in fixed
// perfect-hash maps (laid out by the vd-embed-assets build tool), decompressed anew on every
// request, plus the policy's script hashes, and the pure serving rule the shell's scheme
// handler applies (path -> table key, bytes, MIME type, policy header).
//
// Thread rules: a table is constant data; every operation may run on any thread, several at
// once. Lookups never allocate; `get` allocates only its output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vd::app::config {

struct ScriptHash {
    enum class Kind { script, style };
    Kind kind = Kind::script;
    std::string_view text;  // "'sha256-" + 44 Base64 characters + "'"
};

struct AssetHashes {
    std::uint32_t g = 0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
};

// The hash both the build tool and the lookup use; `key` is chosen by the tool.
[[nodiscard]] AssetHashes asset_hash(std::string_view path, std::uint64_t key);

// Index of `hashes` in a map with these displacement pairs and `entry_count` entries.
[[nodiscard]] std::size_t asset_slot(const AssetHashes& hashes,
                                     std::span<const std::pair<std::uint32_t, std::uint32_t>> displacements,
                                     std::size_t entry_count);

template <typename V>
struct PerfectMap {
    std::span<const std::pair<std::uint32_t, std::uint32_t>> displacements;
    std::span<const std::pair<std::string_view, V>> entries;
    std::uint64_t key = 0;

    // The entry whose path has exactly these bytes, or null.
    [[nodiscard]] const std::pair<std::string_view, V>* find(std::string_view path) const {
        if (entries.empty() || displacements.empty()) {
            return nullptr;
        }
        const auto& entry = entries[asset_slot(asset_hash(path, key), displacements, entries.size())];
        return entry.first == path ? &entry : nullptr;
    }
};

struct AssetTable {
    PerfectMap<std::string_view> files;  // path -> one complete Brotli stream
    std::span<const ScriptHash> global_script_hashes;
    PerfectMap<std::span<const ScriptHash>> page_script_hashes;

    // Does nothing; kept for the shell's start-up order.
    void setup() const {}

    // Decompressed bytes of the file at `path`; none when absent or when its stream is
    // damaged or cut short.
    [[nodiscard]] std::optional<std::string> get(std::string_view path) const;

    // Every entry as (path, stored bytes), in entry order.
    [[nodiscard]] std::span<const std::pair<std::string_view, std::string_view>> iterate() const {
        return files.entries;
    }

    // The global hashes, then those the page map holds for `page_path`.
    [[nodiscard]] std::vector<ScriptHash> script_hashes(std::string_view page_path) const;
};

// Decompresses one complete Brotli stream (4,096-byte pieces); none when it is damaged, cut
// short or followed by more bytes.
[[nodiscard]] std::optional<std::string> brotli_decompress(std::string_view stored);

struct ServedAsset {
    std::string key;        // the table path that was served
    std::string bytes;      // decompressed
    std::string mime_type;  // from the key's extension
    std::optional<std::string> policy;  // "Content-Security-Policy" value, on ".html" only
};

// MIME type by the path's extension (letter case ignored); "application/octet-stream" else.
[[nodiscard]] std::string_view mime_type_of(std::string_view path);

// The page policy: `policy` + "; script-src 'self'" + " " + each hash of `hashes`.
[[nodiscard]] std::string page_policy(std::string_view policy, const std::vector<ScriptHash>& hashes);

// Serves a request of the page: the path as given, then with ".html", then with
// "/index.html", then "index.html" (each with one leading "/"); none when no candidate is in
// the table. `policy` is the configured content security policy.
[[nodiscard]] std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                                     std::string_view policy);

// The table compiled into the program from the interface build.
[[nodiscard]] AssetTable embedded_assets();

}  // namespace vd::app::config
