// File: upload/imports.hpp
// The import documents of a run (store pages, resources, bundles, reviews, question groups)
// built from the run's own rows, and `upload_item`, which carries one resource or bundle
// through its bulk import: skip when done, find its store, send, drop a standard the
// marketplace's catalog refuses and send again, then record the outcome. `list_pending_work`
// lists every document a run would send, done or not.
//
// Threads: the run's thread only; the standards pattern is compiled once, safely.
#pragma once

#include "vd-core/format/set.hpp"
#include "vd-core/upload/run.hpp"
#include "vd-core/util/regex.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vd::upload {

// store_key -> store id, built by the driver's stores step.
using StoreIds = std::map<std::string, std::string>;

struct PlannedRequest {
    format::ImportRow row;
    Json document;
};

struct PlannedStep {
    std::string kind;  // the progress section
    std::string file;  // the table's file label
    std::vector<PlannedRequest> requests;
};

using QuestionGroup = std::pair<std::string, std::vector<format::ImportRow>>;

// The row's source, a line feed and its source_id (a text as it is, another value as compact
// JSON, absent or null as nothing).
[[nodiscard]] std::string item_key(const Json& cells);

// The source_id of a row as a text; absent or not a text gives "".
[[nodiscard]] std::string source_id_text(const Json& cells);

[[nodiscard]] bool store_page_has_content(const Json& cells);

[[nodiscard]] Json build_import_document(const std::vector<Json>& resources, const std::optional<Json>& bundle,
                                         const std::optional<Json>& review, const std::optional<Json>& store,
                                         const std::vector<Json>& questions);

[[nodiscard]] std::optional<Json> find_row_by_source_id(const format::ImportSet& set, std::string_view table,
                                                        std::string_view source_id);

[[nodiscard]] Json item_document(const format::ImportSet& set, std::string_view table, std::size_t index);
[[nodiscard]] Json bundle_document(const format::ImportSet& set, const Json& bundle);
[[nodiscard]] Json review_document(const format::ImportSet& set, const Json& review);
[[nodiscard]] Json question_document(const format::ImportSet& set, std::string_view source_id,
                                     const std::vector<format::ImportRow>& rows);

// Groups in the order of each source_id's first row; rows in table order.
[[nodiscard]] std::vector<QuestionGroup> group_questions_by_item(const std::vector<format::ImportRow>& rows);

// The stores rows with page content, each with its store page document.
[[nodiscard]] std::vector<std::pair<format::ImportRow, Json>> store_page_documents(
    const std::vector<format::ImportRow>& rows);

// The rows of one table of the set, or null when the set has no such table.
[[nodiscard]] const std::vector<format::ImportRow>* rows_of_table(const format::ImportSet& set, std::string_view table);

// A copy of one table's rows; "reviews" is empty when the run does not allow reviews.
[[nodiscard]] std::vector<format::ImportRow> table_rows(const UploadRun& run, std::string_view table);

[[nodiscard]] std::vector<std::string> collect_json_texts(const Json& list);
[[nodiscard]] std::optional<std::string> join_slot_failures(const Json& answer, std::string_view source_id);
[[nodiscard]] std::string read_import_status(const Json& answer);

[[nodiscard]] const util::Regex& standards_not_in_catalog_regex();

// One resource or bundle (`table` "resources" or "bundles", `index` a valid row position).
[[nodiscard]] Result<void, RunError> upload_item(UploadRun& run, std::string_view table, std::size_t index,
                                                 const StoreIds& store_ids);

// Five steps: "store pages", "resources", "reviews", "bundles", "q-and-a".
[[nodiscard]] std::vector<PlannedStep> list_pending_work(const UploadRun& run);

}  // namespace vd::upload
