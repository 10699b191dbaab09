#include "app/config/assets.hpp"

#include "vd-core/util/text.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vd::app::config {

namespace {

std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

constexpr std::size_t PIECE = 4096;

struct DecoderFree {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

AssetHashes asset_hash(std::string_view path, std::uint64_t key) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ mix64(key);
    for (unsigned char c : path) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    const std::uint64_t a = mix64(h ^ key);
    const std::uint64_t b = mix64(a + 0x9e3779b97f4a7c15ULL);
    return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

std::size_t asset_slot(const AssetHashes& hashes,
                       std::span<const std::pair<std::uint32_t, std::uint32_t>> displacements,
                       std::size_t entry_count) {
    const auto& [d1, d2] = displacements[hashes.g % displacements.size()];
    // Wrapping 32-bit arithmetic, the same in the tool and here.
    const std::uint32_t mixed = d2 + hashes.f1 * d1 + hashes.f2;
    return mixed % entry_count;
}

std::optional<std::string> brotli_decompress(std::string_view stored) {
    std::unique_ptr<BrotliDecoderState, DecoderFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(stored.size());
    std::array<std::uint8_t, PIECE> piece{};
    const auto* data = reinterpret_cast<const std::uint8_t*>(stored.data());
    std::size_t fed = 0;
    const std::uint8_t* next_in = data;
    std::size_t avail_in = 0;
    for (;;) {
        if (avail_in == 0 && fed < stored.size()) {
            next_in = data + fed;
            avail_in = std::min(PIECE, stored.size() - fed);
            fed += avail_in;
        }
        std::uint8_t* next_out = piece.data();
        std::size_t avail_out = piece.size();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                                         &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(piece.data()), static_cast<std::size_t>(next_out - piece.data()));
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            break;
        }
        if (result == BROTLI_DECODER_RESULT_ERROR) {
            return std::nullopt;
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && fed >= stored.size()) {
            return std::nullopt;  // cut short
        }
    }
    if (avail_in != 0 || fed < stored.size()) {
        return std::nullopt;  // bytes after the stream's end
    }
    return out;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
    const auto* entry = files.find(path);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return brotli_decompress(entry->second);
}

std::vector<ScriptHash> AssetTable::script_hashes(std::string_view page_path) const {
    std::vector<ScriptHash> out(global_script_hashes.begin(), global_script_hashes.end());
    if (const auto* entry = page_script_hashes.find(page_path)) {
        out.insert(out.end(), entry->second.begin(), entry->second.end());
    }
    return out;
}

std::string_view mime_type_of(std::string_view path) {
    struct Kind {
        std::string_view extension;
        std::string_view mime;
    };
    static constexpr std::array<Kind, 15> KINDS{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
    }};
    const std::string lower = util::ascii_lower(path);
    for (const auto& kind : KINDS) {
        if (ends_with(lower, kind.extension)) {
            return kind.mime;
        }
    }
    return "application/octet-stream";
}

std::string page_policy(std::string_view policy, const std::vector<ScriptHash>& hashes) {
    std::string out(policy);
    out += "; script-src 'self'";
    for (const auto& hash : hashes) {
        out += ' ';
        out += hash.text;
    }
    return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view policy) {
    std::string path;
    if (request_path.empty()) {
        path = "index.html";
    } else {
        path = request_path.front() == '/' ? request_path.substr(1) : request_path;
    }
    const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html", "index.html"};
    for (const auto& candidate : candidates) {
        std::string key = candidate.starts_with('/') ? candidate : "/" + candidate;
        auto bytes = table.get(key);
        if (!bytes) {
            continue;
        }
        ServedAsset served;
        served.mime_type = std::string(mime_type_of(key));
        if (ends_with(key, ".html")) {
            served.policy = page_policy(policy, table.script_hashes(key));
        }
        served.key = std::move(key);
        served.bytes = std::move(*bytes);
        return served;
    }
    return std::nullopt;
}

}  // namespace vd::app::config
