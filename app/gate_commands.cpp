#include "app/gate_commands.hpp"

#include "app/folder_commands.hpp"
#include "app/review_notes.hpp"
#include "app/service.hpp"
#include "vd-core/checks/agreement.hpp"
#include "vd-core/checks/checked_folder.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/upload/run.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/text.hpp"

namespace vd::app {

namespace {

using Name = GateKind::Name;

GateKind skipped(std::string_view reason) {
    return GateKind{Name::skipped, std::string(reason)};
}

// A recording's answer as a kind; only a refused key is an error.
Result<GateKind, std::string> recorded_kind(const Result<bool, upload::ApiError>& recorded) {
    if (!recorded) return fail(upload::fmt_api_error(recorded.error()));
    return *recorded ? GateKind{Name::accepted, {}} : skipped("agreement_check_unavailable");
}

std::string_view kind_name(Name name) {
    switch (name) {
        case Name::no_reviews:
            return "no_reviews";
        case Name::accepted:
            return "accepted";
        case Name::must_ask:
            return "must_ask";
        case Name::skipped:
            return "skipped";
    }
    return "skipped";
}

}  // namespace

namespace {

// Runs `decide` (client, facts, package id) with the slot locked, after the steps both gates
// share: the saved-key client, the held folder and the facts of its parts still to upload.
template <typename Decide>
Result<GateFinding, std::string> with_pending_facts(PasswordStore& passwords, CheckedFolderSlot& slot,
                                                    Decide decide) {
    const upload::ApiClient client = VD_TRY(client_from_saved_key(passwords));
    std::lock_guard lock(slot.mutex);
    if (!slot.folder) return fail(std::string(CHOOSE_FOLDER_AGAIN_TEXT));
    auto facts = checks::summarize_pending_parts(*slot.folder, client.base_url);
    if (!facts) return fail(upload::fmt_run_error(facts.error()));
    return decide(client, *facts, checks::export_fingerprint(*slot.folder));
}

}  // namespace

Result<GateFinding, std::string> reviews_gate(PasswordStore& passwords, CheckedFolderSlot& slot) {
    return with_pending_facts(passwords, slot,
                              [](const upload::ApiClient& client, const checks::PendingPartsSummary& facts,
                                 const std::string& package_id) -> Result<GateFinding, std::string> {
        const std::uint64_t reviews = facts.reviews;
        if (reviews == 0) return GateFinding{GateKind{Name::no_reviews, {}}, 0};
        if (!facts.notice && facts.needs_agreement) return GateFinding{skipped("no_notice_record"), reviews};

        auto answer = upload::send_api_request(client, "GET",
                                               "/v1/vdbulk/agreements?agreement_sha256=" + checks::hash_agreement_text(),
                                               std::nullopt, {200});
        Result<Json, upload::ApiError> object =
            answer ? upload::expect_json_object(answer->body) : Result<Json, upload::ApiError>(fail(answer.error()));
        if (!object) {
            if (object.error().kind == upload::ApiErrorKind::KeyRefused) {
                return fail(upload::fmt_api_error(object.error()));
            }
            return GateFinding{skipped("agreement_check_unavailable"), reviews};
        }
        const auto accepted = object->find("accepted");
        if (accepted == object->end() || !accepted->is_boolean() || !accepted->get<bool>()) {
            return GateFinding{GateKind{Name::must_ask, {}}, reviews};
        }
        if (!facts.notice) return GateFinding{GateKind{Name::accepted, {}}, reviews};
        return GateFinding{VD_TRY(recorded_kind(checks::record_agreement(client, facts.notice, package_id))), reviews};
    });
}

Result<GateFinding, std::string> agree(PasswordStore& passwords, CheckedFolderSlot& slot, std::string_view typed) {
    return with_pending_facts(passwords, slot,
                              [typed](const upload::ApiClient& client, const checks::PendingPartsSummary& facts,
                                      const std::string& package_id) -> Result<GateFinding, std::string> {
        if (util::trim(typed) != "I agree") return GateFinding{skipped("declined"), facts.reviews};
        return GateFinding{VD_TRY(recorded_kind(checks::record_agreement(client, facts.notice, package_id))),
                           facts.reviews};
    });
}

Gate settle_gate(const GateFinding& finding, ReviewsAllowed& reviews_allowed) {
    const Name name = finding.kind.name;
    reviews_allowed.set(name == Name::no_reviews || name == Name::accepted);
    Gate gate{finding.kind, finding.reviews, std::string(checks::agreement_text), std::nullopt};
    if (name == Name::skipped) gate.why = std::string(ignored_reviews_text(finding.kind.reason));
    return gate;
}

std::string write_gate(const Gate& gate) {
    Json kind = Json::object();
    kind["kind"] = std::string(kind_name(gate.gate.name));
    if (gate.gate.name == Name::skipped) kind["reason"] = gate.gate.reason;
    Json out = Json::object();
    out["gate"] = std::move(kind);
    out["reviews"] = gate.reviews;
    out["text"] = gate.text;
    out["why"] = gate.why ? Json(*gate.why) : Json(nullptr);
    return util::dump_compact(out);
}

}  // namespace vd::app
