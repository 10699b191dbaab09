// File: format/validate.hpp
// Checks one loaded import set against the field rules and cross references of format
// version 1 before anything is sent: stores, resources and bundles (product digests
// included), bundle items within a set and across the parts of an export, reviews,
// questions, and review columns put into a product's name_values by mistake. It never stops
// at the first fault and never changes the set; every fault is one SetIssue, in the order
// the checks made them. Everything here runs on the caller's thread, keeps no state between
// calls, and may be called from several threads at once on different (or the same) sets.
#pragma once

#include "vd-core/format/other_parts.hpp"
#include "vd-core/format/set.hpp"
#include "vd-core/format/set_files.hpp"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vd::format {

using ItemPairSet = std::unordered_set<ItemPair, ItemPairHash>;

// Only the validator's own findings, in order; the caller appends them after the loader's.
// Reads the product files named by file_path to compare digests; read errors are dropped.
[[nodiscard]] std::vector<SetIssue> validate_set(const ImportSet& set,
                                                 const std::unordered_set<std::string>& uploaded_ids,
                                                 const OtherParts& other_parts);

// For each listed column the row does not give, appends "required value is empty", unless
// `findings` already holds a finding with the same file, row and column (any message).
void check_required_values(const ImportRow& row, std::string_view file_label,
                           const std::vector<std::string_view>& columns,
                           std::vector<SetIssue>& findings);

// The source_id texts of a table's rows (non-text values add nothing); empty for an absent
// table.
[[nodiscard]] std::unordered_set<std::string> collect_source_ids(const ImportSet& set,
                                                                 std::string_view table);

// One (source, source_id) pair per row of a table; a missing source or a source_id that is
// not a text gives "" in its place. Empty for an absent table.
[[nodiscard]] ItemPairSet collect_source_pairs(const ImportSet& set, std::string_view table);

}  // namespace vd::format
