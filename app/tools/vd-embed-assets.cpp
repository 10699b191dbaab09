// vd-embed-assets INPUT_FOLDER OUTPUT_CPP FUNCTION_NAME
//
// Build tool: compresses every file of the interface build folder into one Brotli stream
// (quality 11, window 22), lays the paths out in perfect-hash maps, hashes the script files
// and the inline scripts of each page for the content security policy, and writes a C++
// source that defines `vd::app::config::FUNCTION_NAME()` returning the AssetTable.
#include "app/config/assets.hpp"
#include "vd-core/util/digest.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vd::app::config::asset_hash;
using vd::app::config::asset_slot;

namespace {

struct Asset {
    std::string path;  // "/" + path inside the folder
    std::string content;
    std::string stored;
};

using Pair = std::pair<std::uint32_t, std::uint32_t>;

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string compress(const std::string& content) {
    std::string out(BrotliEncoderMaxCompressedSize(content.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, content.size(),
                               reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("Brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string script_hash(std::string_view content) {
    const auto digest = vd::util::sha256_bytes(content);
    return "'sha256-" + vd::util::base64_encode(digest) + "'";
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Contents of the page's inline scripts (script elements without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    std::string lower = html;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t pos = 0;
    while ((pos = lower.find("<script", pos)) != std::string::npos) {
        const std::size_t tag_end = lower.find('>', pos);
        if (tag_end == std::string::npos) {
            break;
        }
        const std::string tag = lower.substr(pos, tag_end - pos);
        const std::size_t close = lower.find("</script", tag_end);
        if (close == std::string::npos) {
            break;
        }
        if (tag.find(" src") == std::string::npos) {
            out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        }
        pos = close;
    }
    return out;
}

// Displacements placing every path in its own slot, or none for this key.
std::optional<std::vector<Pair>> place(const std::vector<std::string>& paths, std::uint64_t key) {
    const std::size_t n = paths.size();
    const std::size_t bucket_count = (n + 2) / 3;
    std::vector<vd::app::config::AssetHashes> hashes;
    for (const auto& path : paths) {
        hashes.push_back(asset_hash(path, key));
    }
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
        buckets[hashes[i].g % bucket_count].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
    std::vector<Pair> displacements(bucket_count, {0, 0});
    std::vector<bool> taken(n, false);
    for (std::size_t b : order) {
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                displacements[b] = {d1, d2};
                std::vector<std::size_t> slots;
                bool ok = true;
                for (std::size_t i : buckets[b]) {
                    const std::size_t slot = asset_slot(hashes[i], displacements, n);
                    if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
                        ok = false;
                        break;
                    }
                    slots.push_back(slot);
                }
                if (ok) {
                    for (std::size_t s : slots) {
                        taken[s] = true;
                    }
                    placed = true;
                }
            }
        }
        if (!placed) {
            return std::nullopt;
        }
    }
    return displacements;
}

// A C++ string literal of `bytes`: printable ASCII as it is, everything else as 3-digit octal.
std::string literal(std::string_view bytes) {
    std::string out = "\"";
    std::size_t column = 0;
    for (unsigned char c : bytes) {
        if (column >= 100) {
            out += "\"\n\"";
            column = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
            column += 1;
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
            column += 4;
        }
    }
    out += "\"";
    return out;
}

std::string view_of(const std::string& name_or_literal, std::size_t size) {
    return "std::string_view(" + name_or_literal + ", " + std::to_string(size) + ")";
}

std::string pairs_text(const std::vector<Pair>& pairs) {
    std::string out;
    for (const auto& [a, b] : pairs) {
        out += "{" + std::to_string(a) + "u, " + std::to_string(b) + "u},";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: vd-embed-assets INPUT_FOLDER OUTPUT_CPP FUNCTION_NAME\n";
        return 2;
    }
    const fs::path input = argv[1];
    const fs::path output = argv[2];
    const std::string function = argv[3];
    try {
        std::vector<Asset> assets;
        for (const auto& entry : fs::recursive_directory_iterator(input)) {
            if (!entry.is_regular_file()) {
                continue;
            }
            Asset asset;
            asset.path = "/" + fs::relative(entry.path(), input).generic_string();
            asset.content = read_file(entry.path());
            assets.push_back(std::move(asset));
        }
        std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
        for (auto& asset : assets) {
            asset.stored = compress(asset.content);
        }

        std::vector<std::string> global_hashes;
        std::vector<std::pair<std::string, std::vector<std::string>>> pages;
        for (const auto& asset : assets) {
            if (ends_with(asset.path, ".js") || ends_with(asset.path, ".mjs")) {
                global_hashes.push_back(script_hash(asset.content));
            }
            if (ends_with(asset.path, ".html")) {
                std::vector<std::string> hashes;
                for (const auto& script : inline_scripts(asset.content)) {
                    hashes.push_back(script_hash(script));
                }
                pages.emplace_back(asset.path, std::move(hashes));
            }
        }

        std::vector<std::string> file_paths;
        for (const auto& asset : assets) {
            file_paths.push_back(asset.path);
        }
        std::vector<std::string> page_paths;
        for (const auto& page : pages) {
            page_paths.push_back(page.first);
        }
        // One key for both maps, found by counting up from a fixed start (reproducible builds).
        std::uint64_t key = 0x76646173736574ULL;
        std::vector<Pair> file_displacements;
        std::vector<Pair> page_displacements;
        for (;; ++key) {
            auto files = place(file_paths, key);
            auto page_map = place(page_paths, key);
            if (files && page_map) {
                file_displacements = std::move(*files);
                page_displacements = std::move(*page_map);
                break;
            }
        }
        // Entries in slot order, so a lookup's slot is the entry's index.
        std::vector<std::size_t> file_order(assets.size());
        for (std::size_t i = 0; i < assets.size(); ++i) {
            file_order[asset_slot(asset_hash(assets[i].path, key), file_displacements, assets.size())] = i;
        }
        std::vector<std::size_t> page_order(pages.size());
        for (std::size_t i = 0; i < pages.size(); ++i) {
            page_order[asset_slot(asset_hash(pages[i].first, key), page_displacements, pages.size())] = i;
        }

        std::string out;
        out += "// Generated by vd-embed-assets from the interface build folder; do not edit.\n";
        out += "#include \"app/config/assets.hpp\"\n\n#include <cstdint>\n#include <span>\n#include <string_view>\n"
               "#include <utility>\n\nnamespace vd::app::config {\nnamespace {\n\n";
        for (std::size_t i = 0; i < assets.size(); ++i) {
            out += "constexpr char stored_" + std::to_string(i) + "[] =\n" + literal(assets[i].stored) + ";\n\n";
        }
        const std::string pair_type = "std::pair<std::uint32_t, std::uint32_t>";
        if (!assets.empty()) {
            out += "constexpr " + pair_type + " file_displacements[] = {" + pairs_text(file_displacements) + "};\n";
            out += "constexpr std::pair<std::string_view, std::string_view> file_entries[] = {\n";
            for (std::size_t slot : file_order) {
                const auto& asset = assets[slot];
                out += "    {" + view_of(literal(asset.path), asset.path.size()) + ", " +
                       view_of("stored_" + std::to_string(slot), asset.stored.size()) + "},\n";
            }
            out += "};\n";
        }
        if (!global_hashes.empty()) {
            out += "constexpr ScriptHash global_hashes[] = {\n";
            for (const auto& hash : global_hashes) {
                out += "    {ScriptHash::Kind::script, " + literal(hash) + "},\n";
            }
            out += "};\n";
        }
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (!pages[i].second.empty()) {
                out += "constexpr ScriptHash page_hashes_" + std::to_string(i) + "[] = {\n";
                for (const auto& hash : pages[i].second) {
                    out += "    {ScriptHash::Kind::script, " + literal(hash) + "},\n";
                }
                out += "};\n";
            }
        }
        if (!pages.empty()) {
            out += "constexpr " + pair_type + " page_displacements[] = {" + pairs_text(page_displacements) + "};\n";
            out += "constexpr std::pair<std::string_view, std::span<const ScriptHash>> page_entries[] = {\n";
            for (std::size_t slot : page_order) {
                const auto& page = pages[slot];
                const std::string hashes =
                    page.second.empty() ? "std::span<const ScriptHash>{}" : "page_hashes_" + std::to_string(slot);
                out += "    {" + view_of(literal(page.first), page.first.size()) + ", " + hashes + "},\n";
            }
            out += "};\n";
        }
        const std::string key_text = std::to_string(key) + "ULL";
        out += "\n}  // namespace\n\nAssetTable " + function + "() {\n    AssetTable table;\n";
        if (!assets.empty()) {
            out += "    table.files = {file_displacements, file_entries, " + key_text + "};\n";
        }
        if (!global_hashes.empty()) {
            out += "    table.global_script_hashes = global_hashes;\n";
        }
        if (!pages.empty()) {
            out += "    table.page_script_hashes = {page_displacements, page_entries, " + key_text + "};\n";
        }
        out += "    return table;\n}\n\n}  // namespace vd::app::config\n";

        const fs::path temp = output.string() + ".tmp";
        {
            std::ofstream file(temp, std::ios::binary | std::ios::trunc);
            file << out;
            if (!file) {
                throw std::runtime_error("cannot write " + temp.string());
            }
        }
        fs::rename(temp, output);
    } catch (const std::exception& e) {
        std::cerr << "vd-embed-assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
