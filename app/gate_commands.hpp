// File: app/gate_commands.hpp
// The reviews gate: whether the reviews of the checked folder may go up with the next upload
// (`reviews_gate` asks the marketplace; `agree` records the seller's typed agreement), and
// the `Gate` answer that both give the page.
//
// Thread rules: the bodies run on a pool thread and hold the slot's lock for their whole
// run, requests included. `settle_gate` runs after the body has returned (the slot unlocked)
// and is the only code here that touches `reviews_allowed`; the two locks are never held
// together.
#pragma once

#include "app/password_store.hpp"
#include "app/state.hpp"
#include "vd-core/util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vd::app {

struct GateKind {
    enum class Name : std::uint8_t { no_reviews, accepted, must_ask, skipped };
    Name name = Name::no_reviews;
    std::string reason;  // skipped only: a short code

    bool operator==(const GateKind&) const = default;
};

struct Gate {
    GateKind gate;
    std::uint64_t reviews = 0;
    std::string text;
    std::optional<std::string> why;
};

// What a gate body worked out: the kind and the number of reviews still to upload.
struct GateFinding {
    GateKind kind;
    std::uint64_t reviews = 0;
};

[[nodiscard]] Result<GateFinding, std::string> reviews_gate(PasswordStore& passwords, CheckedFolderSlot& slot);

[[nodiscard]] Result<GateFinding, std::string> agree(PasswordStore& passwords, CheckedFolderSlot& slot,
                                                     std::string_view typed);

// Stores whether the reviews may go up, and builds the answer.
[[nodiscard]] Gate settle_gate(const GateFinding& finding, ReviewsAllowed& reviews_allowed);

// Compact JSON: gate, reviews, text, why (null when absent).
[[nodiscard]] std::string write_gate(const Gate& gate);

}  // namespace vd::app
