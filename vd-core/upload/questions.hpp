// File: upload/questions.hpp
// The questions step: for each resource (or, in the second pass, bundle) the questions not
// yet done go up together in one bulk import; each one the marketplace reports stored is
// recorded at once.
//
// Threads: the run's thread only.
#pragma once

#include "vd-core/upload/run.hpp"

#include <string>
#include <string_view>

namespace vd::upload {

// source_id "#" the first 32 hex digits of SHA-256 of the trimmed question.
[[nodiscard]] std::string question_key(std::string_view source_id, std::string_view question);

// `table` "resources" or "bundles": which questions this pass handles.
[[nodiscard]] Result<void, RunError> record_questions(UploadRun& run, std::string_view table);

}  // namespace vd::upload
