// File: app/account.hpp
// The seller's marketplace API key: `sign_in` checks a key with the marketplace and then
// keeps it in the password store, `account` answers who is signed in (asking the marketplace
// anew each time), `sign_out` forgets the key on this computer. A failed sign-in never
// removes or changes a key saved before: the key is written only after the marketplace
// accepted it.
//
// The key is a secret: it reaches no log line, event or error text; the marketplace's texts
// come already redacted from the client.
//
// Threads: `sign_out` runs on the main thread, `sign_in` and `account` on a pool thread
// (their marketplace call blocks). No lock of ours guards the entry: two sign-ins at once
// each write their key, and the store orders the writes.
#pragma once

#include "app/password_store.hpp"
#include "vd-core/util/json.hpp"
#include "vd-core/util/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::app {

inline constexpr std::string_view API_KEY_ACCOUNT = "veldramart-api-key";

struct Account {
    bool signed_in = false;
    std::vector<std::string> stores;

    bool operator==(const Account&) const = default;
};

// {"signed_in":…,"stores":[…]}, compact.
[[nodiscard]] std::string account_json(const Account& account);

// The saved key exactly as stored; none on any failure (no store, no key, a read error).
[[nodiscard]] std::optional<std::string> read_api_key(PasswordStore& store);

// One name per item: its "store_name" member, else its "name" member, when the member
// taken is a text (also an empty one); otherwise "Your store".
[[nodiscard]] std::vector<std::string> store_names(const std::vector<Json>& items);

// Trims the key (Unicode white space), checks it with GET "/stores" at `gateway_url`, then
// saves it. Error texts are the seller's sentences. An exception from the marketplace step
// is let through for the task runner to answer.
[[nodiscard]] Result<Account, std::string> sign_in(PasswordStore& store, std::string_view api_key);

// Deletes the saved key; nothing saved is a success too.
[[nodiscard]] Result<void, std::string> sign_out(PasswordStore& store);

// Signed in with the store names when the saved key (as read, not trimmed again) is
// accepted by the marketplace; signed out on every failure. Never changes the saved key.
[[nodiscard]] Account account(PasswordStore& store);

}  // namespace vd::app
