// File: app/sources_ready.hpp
// Which store sign-ins the marketplace service offers: a bare probe of each connect page
// without the API key, so the answer is the same signed in or not. A service that cannot be
// reached offers neither; nothing here fails.
//
// Threads: `sources_ready` blocks on the network; it runs on a pool thread and touches no
// shared state.
#pragma once

#include <string>
#include <string_view>

namespace vd::app {

struct SourcesReady {
    bool shopify = false;
    bool etsy = false;
    bool operator==(const SourcesReady&) const = default;
};

// {"shopify":…,"etsy":…}, compact.
[[nodiscard]] std::string sources_ready_json(const SourcesReady& ready);

// Probes "/shopify/connect", then "/etsy/connect" at `base_url`.
[[nodiscard]] SourcesReady sources_ready(std::string_view base_url);
// The same at `gateway_url`.
[[nodiscard]] SourcesReady sources_ready();

}  // namespace vd::app
