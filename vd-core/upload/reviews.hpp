// File: upload/reviews.hpp
// The reviews step: each review of a resource (or, in the second pass, of a bundle) goes up
// as a bulk import of its own once its item is on the marketplace, and is recorded only when
// the item's review list read back from the marketplace shows it.
//
// Threads: the run's thread only.
#pragma once

#include "vd-core/upload/run.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vd::upload {

// source_id "#" review_source_id (when a non-empty text), else the row number.
[[nodiscard]] std::string review_key(const format::ImportRow& review);

// GET "/resources/{id}/reviews": a JSON list or object, else BadAnswer.
[[nodiscard]] Result<Json, ApiError> fetch_item_reviews(const ApiClient& client, std::string_view resource_id);

// `table` "resources" or "bundles": which reviews this pass handles.
[[nodiscard]] Result<void, RunError> record_reviews(UploadRun& run, std::string_view table);

// The progress record of the resource or bundle with this source id ("resources" first).
[[nodiscard]] std::optional<Json> find_parent_record(const ProgressFile& progress, std::string_view source_id);

// The resource id of an item record when it is a non-empty text, and the record's store id.
struct ParentItem {
    std::string resource_id;
    std::string store_id;
};
[[nodiscard]] std::optional<ParentItem> uploaded_parent(const ProgressFile& progress, std::string_view source_id);

// An id from the marketplace that goes into a request path: no blank, control byte, "/",
// "?" or "#".
[[nodiscard]] bool is_path_safe_id(std::string_view id);

// The source ids of the set's bundles, and whether a pass over `table` handles an item:
// bundles' own in the "bundles" pass, every other one in the "resources" pass.
[[nodiscard]] std::set<std::string> handled_bundle_ids(const format::ImportSet& set);
[[nodiscard]] bool handled_in_pass(const std::set<std::string>& bundle_ids, std::string_view table,
                                   const std::string& source_id);

// The message of a rejected answer, one line, the key redacted.
[[nodiscard]] std::string rejected_answer_text(const UploadRun& run, const Json& answer);

}  // namespace vd::upload
