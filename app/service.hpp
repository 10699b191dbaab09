// File: app/service.hpp
// Which marketplace service the program talks to, and the client that carries the seller's
// saved API key: the one place every command that talks to the marketplace with the key
// gets its client from. `VELDRAMART_GATEWAY_URL` points the whole program at another
// address; otherwise the address built in (the CMake cache setting VD_GATEWAY_URL) is used.
//
// Threads: both functions may be called from any thread. `gateway_url` reads the
// environment on every call (nothing is cached); nothing in the program changes it.
#pragma once

#include "app/password_store.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/util/result.hpp"

#include <string>
#include <string_view>

namespace vd::app {

inline constexpr std::string_view GATEWAY_URL_VARIABLE = "VELDRAMART_GATEWAY_URL";

inline constexpr std::string_view NO_SAVED_KEY_TEXT = "Sign in again: your API key is not saved on this computer.";

// The address built into the program: HTTPS, scheme and host only.
[[nodiscard]] std::string built_in_gateway_url();

// VELDRAMART_GATEWAY_URL when it is valid UTF-8 with a character that is not white space
// (used untrimmed), else the built-in address.
[[nodiscard]] std::string gateway_url();

// A client for `gateway_url` with the saved API key; NO_SAVED_KEY_TEXT when no key can be
// read (none saved, or the store cannot be opened or read). Sends nothing.
[[nodiscard]] Result<upload::ApiClient, std::string> client_from_saved_key(PasswordStore& store);

}  // namespace vd::app
