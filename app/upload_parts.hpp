// File: app/upload_parts.hpp
// One attempt of the upload phase: the checked folder's parts in order, each part's set
// through the uploader, what each produced gathered into an UploadOutcome, each part that
// uploaded cleanly marked done in an export's parts state, and a stop after the first part
// with failed items. A bundle may name resources of parts already passed (the lookup).
//
// Threads: the upload thread, while it holds the checked folder.
#pragma once

#include "app/events.hpp"
#include "app/state.hpp"
#include "app/upload_reporter.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/upload/run.hpp"
#include "vd-core/util/clock.hpp"
#include "vd-core/util/result.hpp"

#include <string>
#include <string_view>

namespace vd::app {

// Answers for parts this attempt has passed: their resource keys and progress files.
using EarlierPartsLookup = upload::known_items_hook;

struct AttemptSettings {
    const upload::ApiClient& client;
    bool reviews_allowed = true;
    util::Sleeper& sleeper;  // every retry wait of the runs
};

// Adds one uploaded part: ignored-review notes (reason order), the run's notes not already
// there before, its failures, and its entry.
void complete_part(UploadOutcome& outcome, const upload::UploadRun& run, const std::string& key);

[[nodiscard]] Result<UploadOutcome, upload::RunError> upload_parts(const AttemptSettings& settings,
                                                                  const CheckedFolder& folder,
                                                                  std::string_view target, UploadReporter& reporter);

}  // namespace vd::app
