// File: tests/support/fake_marketplace_sign_in.hpp
// The store sign-in routes of the fake marketplace (connect, redeem, refresh), kept apart
// from its upload routes. Used only by fake_marketplace.cpp.
//
// Threads: none of its own; the fake calls it with its lock held.
#pragma once

#include "tests/support/fake_marketplace.hpp"
#include "vd-core/util/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vd::test {

struct SignInReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class FakeSignIn {
public:
    // `path_parts`: the request's path split at "/", empty pieces left out.
    // GET "/{store}/connect" with every query key it needs; nullopt for anything else (the
    // fake then answers 400 as its availability probe expects).
    [[nodiscard]] std::optional<SignInReply> connect(const FakeRequest& request,
                                                     const std::vector<std::string>& path_parts);
    // POST "/{store}/redeem" and "/{store}/refresh" after the key was checked; nullopt for
    // other requests.
    [[nodiscard]] std::optional<SignInReply> keyed(const FakeRequest& request,
                                                   const std::vector<std::string>& path_parts);

    void set_error(const std::string& store, std::optional<std::string> code);
    void set_tokens(const std::string& store, std::optional<Json> tokens);

private:
    struct Grant {
        std::string store;
        std::string challenge;
        std::string shop;
        bool used = false;
    };
    struct Issued {
        std::string store;
        std::string shop;
    };

    Json new_tokens(const std::string& store, const std::string& shop);

    std::map<std::string, std::string> m_errors;  // store -> code
    std::map<std::string, Json> m_tokens;         // store -> scripted redeem answer
    std::map<std::string, Grant> m_grants;
    std::map<std::string, Issued> m_refresh_tokens;
    std::uint64_t m_next = 1;
};

}  // namespace vd::test
