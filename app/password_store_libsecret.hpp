// File: app/password_store_libsecret.hpp
// The desktop's Secret Service (over D-Bus, through libsecret) as a `SecretStore`. Entries
// are items of the schema SECRET_SCHEMA_NAME with the string attributes "service" and
// "account", written to the default collection under the label "Veldramart Uploader
// ({account})"; the secret is never part of a label or an attribute.
//
// The adapter never prompts: a store that would have to ask the seller (to unlock a
// collection, to make a default one) fails with its text instead, so no thread ever waits on
// a dialog. Every error text is the store's own description, made one line.
//
// Threads: the store may be used from any thread; its calls are made one at a time.
#pragma once

#include "app/password_store.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vd::app {

inline constexpr std::string_view SECRET_SCHEMA_NAME = "com.veldramart.uploader";

// "Veldramart Uploader ({account})".
[[nodiscard]] std::string entry_label(std::string_view account);

// A store that connects to the session bus's Secret Service when opened.
[[nodiscard]] std::shared_ptr<SecretStore> new_libsecret_store();

}  // namespace vd::app
