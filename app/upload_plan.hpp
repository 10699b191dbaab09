// File: app/upload_plan.hpp
// The two steps before anything is uploaded: the planning pass, which counts the distinct
// files and bytes of the upload and those already done (sending nothing, writing nothing,
// opening no planning file on disk), and the marketplace check, which sends each request
// document not yet done to "/bulk-import/validate" and gathers the problems it reports.
//
// Threads: the upload thread, while it holds the checked folder.
#pragma once

#include "app/state.hpp"
#include "app/upload_reporter.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/upload/run.hpp"
#include "vd-core/upload/state.hpp"
#include "vd-core/util/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::app {

using PlanTotals = ReporterCounts;

inline constexpr std::string_view CHECKING_TEXT = "Checking your products with Veldramart";

[[nodiscard]] PlanTotals plan_upload_totals(const CheckedFolder& folder, const upload::PartsState* parts_state,
                                            std::string_view target);

// Problem lines "{file} row {n} [{field}]: {message} (server)"; an empty list is clean.
[[nodiscard]] Result<std::vector<std::string>, upload::RunError> check_with_marketplace(
    const CheckedFolder& folder, std::string_view target, const upload::ApiClient& client, UploadReporter& reporter,
    bool reviews_allowed);

// A JSON text gives its text, another value its compact JSON, none "None".
[[nodiscard]] std::string problem_text(const Json* value);

[[nodiscard]] std::string problems_message(const std::vector<std::string>& lines);

// The parts state path of an export folder.
[[nodiscard]] std::filesystem::path parts_state_path(const CheckedFolder& folder);

}  // namespace vd::app
