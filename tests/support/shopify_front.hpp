// File: tests/support/shopify_front.hpp
// A Shopify store under its real name: an HTTPS peer on 127.0.0.1 for "{shop}" that hands
// each POST (its path, body, content type and access token header) to a FakeShopify and
// sends its answer back, after an optional wait per request. `env()` is the store read env
// that reaches it.
//
// Threads: the forwarding runs on the peer's threads; every member may be called from any
// thread.
#pragma once

#include "tests/support/fake_shopify.hpp"
#include "tests/support/tls_peer.hpp"
#include "vd-core/stores/store_http.hpp"

#include <chrono>
#include <string>

namespace vd::test {

class ShopifyFront {
public:
    ShopifyFront(const std::string& shop, const FakeShopify& store,
                 std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    [[nodiscard]] const TlsPeer& peer() const { return m_peer; }
    [[nodiscard]] stores::StoreReadEnv env() const;

private:
    TlsPeer m_peer;
};

}  // namespace vd::test
