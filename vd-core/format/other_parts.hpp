// File: format/other_parts.hpp
// For one part of an export: the items (source, source_id) of all other parts, with their
// table, whether that part comes earlier or later, and its key. Filled by the folder checks,
// read by the bundle item checks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

namespace vd::format {

struct ItemPair {
    std::string source;
    std::string source_id;
    friend bool operator==(const ItemPair&, const ItemPair&) = default;
};

struct ItemPairHash {
    std::size_t operator()(const ItemPair& pair) const noexcept {
        const std::size_t a = std::hash<std::string>{}(pair.source);
        const std::size_t b = std::hash<std::string>{}(pair.source_id);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

enum class PartPosition { earlier, later };

struct OtherPartsEntry {
    std::string table;  // "resources" or "bundles"
    PartPosition position = PartPosition::earlier;
    std::string part;   // the part's key
};

using OtherParts = std::unordered_map<ItemPair, OtherPartsEntry, ItemPairHash>;

}  // namespace vd::format
