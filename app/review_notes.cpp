#include "app/review_notes.hpp"

#include <array>
#include <utility>

namespace vd::app {

namespace {

constexpr std::string_view NOT_AGREED =
    "You didn't agree to the import terms, so your reviews stay behind. Your products still upload.";

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> REASONS{{
    {"declined", NOT_AGREED},
    {"no_import_agreement", NOT_AGREED},
    {"no_notice_record",
     "This export has no notice record (notice-acceptance.json), so its reviews can't be uploaded. "
     "Export again with the current Ondrivo to bring your reviews."},
    {"no_ondrivo_notice", "Veldramart has no Ondrivo notice on file for you, so your reviews stay behind."},
    {"agreement_check_unavailable",
     "Veldramart couldn't check or record your agreement just now, so your reviews stay behind. "
     "Try the upload again later to add them."},
}};

}  // namespace

std::string_view ignored_reviews_text(std::string_view reason) {
    for (const auto& [code, text] : REASONS) {
        if (code == reason) return text;
    }
    return "Your reviews stay behind this time.";
}

}  // namespace vd::app
