// File: stores/store_http.hpp
// What the store readers and the picture download share: `StoreReadEnv` (the sleeper, the
// limits, and the switches that only tests turn on) and our own redirect loop over the HTTP
// agent, which follows no redirect itself. The loop re-sends the method and body on every
// hop, checks each hop, and sends the headers named "bound" only to the first URL's origin
// (scheme, host, port), so a store token never travels to another host.
//
// Threads: an env is a plain value; the functions may run on any thread.
#pragma once

#include "vd-core/upload/http_agent.hpp"
#include "vd-core/util/clock.hpp"
#include "vd-core/util/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::stores {

struct StoreReadEnv {
    util::Sleeper* sleeper = &util::system_sleeper();
    std::chrono::milliseconds request_limit{std::chrono::seconds(120)};
    std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
    std::size_t picture_limit = 26'214'400;      // 25 MiB
    std::size_t shopify_body_limit = 33'554'432;  // 32 MiB
    std::size_t etsy_body_limit = 16'777'216;     // 16 MiB
    // Tests only (no setting or variable reaches them): plain HTTP to a store on this
    // computer, a certificate to trust and names sent to other addresses.
    bool allow_loopback_store = false;
    std::string ca_file;
    std::vector<std::string> connect_to;
};

// The program's own env: the system sleeper and the real limits.
[[nodiscard]] StoreReadEnv release();

// Agent settings of one store read or download under `env`.
[[nodiscard]] upload::AgentSettings store_agent_settings(const StoreReadEnv& env, bool allow_plain_http);

struct RedirectPolicy {
    int most_hops = 3;
    // May the request go on from `from` to `to`? By default: only to HTTPS, or from a
    // loopback HTTP address to another.
    std::function<bool(std::string_view from, std::string_view to)> hop_allowed;
    // Header names sent only while the URL has the first URL's origin.
    std::vector<std::string> bound_headers;
};

// "https://", or loopback HTTP to loopback HTTP.
[[nodiscard]] bool default_hop_allowed(std::string_view from, std::string_view to);
// "scheme://host:port" in lower case, the port filled in for http and https.
[[nodiscard]] std::string url_origin(std::string_view url);

// GET or POST, following redirects (301, 302, 303, 307, 308 with a Location) by the policy.
// A hop the policy refuses, or one hop too many, is a Transport failure.
[[nodiscard]] Result<upload::HttpAnswer, upload::HttpFailure> follow_get(const upload::HttpAgent& agent,
                                                                         std::string_view url,
                                                                         const upload::HttpHeaders& headers,
                                                                         std::size_t body_cap,
                                                                         const RedirectPolicy& policy);
[[nodiscard]] Result<upload::HttpAnswer, upload::HttpFailure> follow_post(const upload::HttpAgent& agent,
                                                                          std::string_view url,
                                                                          const upload::HttpHeaders& headers,
                                                                          std::string_view body, std::size_t body_cap,
                                                                          const RedirectPolicy& policy);

}  // namespace vd::stores
