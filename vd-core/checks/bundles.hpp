// File: checks/bundles.hpp
// Bundles across the parts of an export. A bundle names its items by (source, source_id)
// wherever they lie; before the parts are validated, every bundle keeps only the items the
// export holds and records the others in its name_values, and a bundle left with too few
// items is left out with its reviews and questions. Each change becomes a note for the seller.
// Runs on the caller's thread and touches only the parts handed to it.
#pragma once

#include "vd-core/checks/checked_folder.hpp"
#include "vd-core/format/other_parts.hpp"
#include "vd-core/format/validate.hpp"
#include "vd-core/util/json.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace vd::checks {

// A bundle with fewer present items than this is left out.
inline constexpr std::size_t MIN_BUNDLE_ITEMS = 2;

// The items of the "resources" and then "bundles" rows of every part but the one at
// `position` (parts without a set are passed over); the first row that gives a pair wins.
[[nodiscard]] format::OtherParts index_other_parts(const std::vector<ExportPart>& parts, std::size_t position);

// Copies of the entries of a "bundle_items" list that count as present, in list order: those
// whose pair is an own pair or in `other_parts`, and those with an empty source or source_id
// (left for the validation). Not a list: none.
[[nodiscard]] std::vector<Json> next_bundle_item_key(const Json& entries, const format::ItemPairSet& own_pairs,
                                                     const format::OtherParts& other_parts);

// Trims or leaves out, part by part in list order, the bundles whose items lie nowhere in the
// export, and drops the reviews and questions of left-out bundles. Returns the notes in the
// order made. Never fails.
[[nodiscard]] std::vector<std::string> reconcile_bundle_items(std::vector<ExportPart>& parts);

}  // namespace vd::checks
