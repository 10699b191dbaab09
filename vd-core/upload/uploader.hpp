// File: upload/uploader.hpp
// The upload driver: one run's whole set in the fixed order (digests, stores, store pages,
// resources, their reviews and questions, bundles held back until their items are up, then
// the bundles' reviews and questions). Every finished item is in the progress file the moment
// it finishes, so a run that was paused, cut off or killed is simply started again.
//
// Threads: the caller's thread, blocked through every request and wait.
#pragma once

#include "vd-core/upload/run.hpp"

#include <vector>

namespace vd::upload {

// GET "/stores": a list of objects, each with a "store_id" that is neither null nor "".
[[nodiscard]] Result<std::vector<Json>, ApiError> list_stores(const ApiClient& client);

[[nodiscard]] Result<void, RunError> upload_set(UploadRun& run);

}  // namespace vd::upload
