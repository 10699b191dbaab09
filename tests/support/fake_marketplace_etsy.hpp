// File: tests/support/fake_marketplace_etsy.hpp
// The Etsy proxy routes of the fake marketplace ("/etsy/api/v3/application/..."), kept apart
// from its upload routes: users/me, the shop, listings per state paged by limit and offset,
// a listing's files and the shop's reviews, answered from one JSON data set (a small shop by
// default). A missing or unknown key gets 401 with "invalid_api_key", a free-plan key 403, a
// wrong "X-Etsy-Token" 401 without it. Used only by fake_marketplace.cpp.
//
// Data set: {"me": {...}, "shop": {...}, "listings": {"active": [...], "draft": [...],
// "inactive": [...], "expired": [...]}, "files": {"<listing_id>": [...]}, "reviews": [...]}.
//
// Threads: none of its own; the fake calls it with its lock held.
#pragma once

#include "tests/support/fake_marketplace.hpp"
#include "tests/support/fake_marketplace_sign_in.hpp"
#include "vd-core/util/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vd::test {

inline constexpr const char* FAKE_ETSY_TOKEN = "etsy-token";

class FakeEtsyProxy {
public:
    FakeEtsyProxy();
    // `path_parts`: the path split at "/", empty pieces left out; `key`: the kind of the
    // request's key, none when missing or unknown. Nullopt for paths outside the proxy.
    [[nodiscard]] std::optional<SignInReply> route(const FakeRequest& request,
                                                   const std::vector<std::string>& path_parts,
                                                   std::optional<KeyKind> key) const;
    void set_data(Json data) { m_data = std::move(data); }
    void set_token(std::string token) { m_token = std::move(token); }

private:
    Json m_data;
    std::string m_token = FAKE_ETSY_TOKEN;
};

// The default data set: shop 12345 with two digital listings (one also expired), a physical
// one, their files and two reviews.
[[nodiscard]] Json default_etsy_data();

}  // namespace vd::test
