#include "app/review_notes.hpp"

#include <gtest/gtest.h>

namespace vd::app {
namespace {

TEST(IgnoredReviewsText, EveryReasonAndTheRest) {
    const std::string not_agreed =
        "You didn't agree to the import terms, so your reviews stay behind. Your products still upload.";
    const std::pair<const char*, std::string> cases[] = {
        {"declined", not_agreed},
        {"no_import_agreement", not_agreed},
        {"no_notice_record",
         "This export has no notice record (notice-acceptance.json), so its reviews can't be uploaded. Export again "
         "with the current Ondrivo to bring your reviews."},
        {"no_ondrivo_notice", "Veldramart has no Ondrivo notice on file for you, so your reviews stay behind."},
        {"agreement_check_unavailable",
         "Veldramart couldn't check or record your agreement just now, so your reviews stay behind. Try the upload "
         "again later to add them."},
        {"unknown", "Your reviews stay behind this time."},
        {"Declined", "Your reviews stay behind this time."},
        {"", "Your reviews stay behind this time."},
    };
    for (const auto& [reason, text] : cases) EXPECT_EQ(ignored_reviews_text(reason), text) << reason;
}

}  // namespace
}  // namespace vd::app
