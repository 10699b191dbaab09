// File: app/review_notes.hpp
// The fixed sentence for each reason why reviews stay behind in an upload, shared by the
// upload notes and the reviews gate. Pure; any thread.
#pragma once

#include <string_view>

namespace vd::app {

// Reasons are compared as exact texts; an unknown one gets the general sentence.
[[nodiscard]] std::string_view ignored_reviews_text(std::string_view reason);

}  // namespace vd::app
