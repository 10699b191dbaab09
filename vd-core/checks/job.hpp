// File: checks/job.hpp
// The check job: turns a checked folder into the report of the check screen. It applies the
// seller's saved subjects when no part has a finding, then, when no product waits for a
// subject, plans the whole upload without sending anything and schema-checks every planned
// document; it places every finding in the seller's words and totals what the upload would
// carry. The dry plans talk to a client that is never contacted and a progress file held only
// in memory, so nothing is sent and nothing is written. Runs on the caller's thread, which
// holds the folder for the whole job.
#pragma once

#include "vd-core/checks/checked_folder.hpp"
#include "vd-core/checks/subjects.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::checks {

// The address of the dry plans' client: plain HTTP to a port nothing listens on.
inline constexpr std::string_view DRY_RUN_BASE_URL = "http://127.0.0.1:9";

struct CheckTotals {
    std::uint64_t stores = 0;
    std::uint64_t products = 0;
    std::uint64_t bundles = 0;
    std::uint64_t reviews = 0;
    std::uint64_t questions = 0;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;

    friend bool operator==(const CheckTotals&, const CheckTotals&) = default;
};

struct CheckIssue {
    std::string place;
    std::string message;
    std::string detail;

    friend bool operator==(const CheckIssue&, const CheckIssue&) = default;
};

struct CheckReport {
    std::string kind;  // "parts", "set" (or "plain", made by the caller)
    std::uint64_t parts = 0;
    CheckTotals totals;
    std::vector<CheckIssue> issues;
    std::vector<std::string> notes;
    std::vector<SubjectToChoose> subjects;
};

// Where a finding is, in the seller's words ("Part 2, product 5", "Your store", ...), from
// its file label and row.
[[nodiscard]] std::string place_of_issue(std::string_view file, std::optional<std::uint64_t> row);

// Never fails. Changes the folder only by applying saved subjects and appending schema
// findings to its parts. `dry_run_base` is the never-contacted client's address.
[[nodiscard]] CheckReport run_check_job(CheckedFolder& folder, std::string_view dry_run_base = DRY_RUN_BASE_URL);

// One compact JSON object, members in the report's field order; a missing suggestion is null.
[[nodiscard]] std::string serialize_check_report(CheckReport report);

}  // namespace vd::checks
