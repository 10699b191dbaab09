// File: tests/support/fake_shopify.hpp
// A fake of a Shopify store's Admin GraphQL endpoint on 127.0.0.1 (random port). POST
// "/admin/api/2026-10/graphql.json" with the right token and the exact products query
// answers one page of 25 products by cursor ("after": null, then "c1", "c2", ...); a wrong
// or missing token gets 401, another path 404, another query 400. Scripted answers (any
// status, body and headers, redirects included) are served first, in order. Every request
// is logged.
//
// Threads: every member may be called from any thread.
#pragma once

#include "vd-core/util/json.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vd::test {

struct ShopifyRequest {
    std::string path;
    std::optional<std::string> token;  // the "X-Shopify-Access-Token" header
    std::string body;
    std::optional<Json> after;  // "variables"."after" when the body was read
};

struct ShopifyAnswer {
    ShopifyAnswer() = default;
    ShopifyAnswer(int status_, std::string body_, std::vector<std::pair<std::string, std::string>> headers_ = {})
        : status(status_), body(std::move(body_)), headers(std::move(headers_)) {}

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class FakeShopify {
public:
    explicit FakeShopify(std::string token = "shpat-test");
    ~FakeShopify();
    FakeShopify(const FakeShopify&) = delete;
    FakeShopify& operator=(const FakeShopify&) = delete;

    [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:PORT"
    void set_shop(std::string name, std::string currency);
    // Product nodes as Shopify sends them; paged 25 at a time.
    void set_products(std::vector<Json> nodes);
    // Answers the next `times` requests with this, before any page.
    void script(ShopifyAnswer answer, int times = 1);
    [[nodiscard]] std::vector<ShopifyRequest> log() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// A product node with the given number, title and picture URLs.
[[nodiscard]] Json shopify_product_node(int number, const std::string& title, const std::vector<std::string>& images = {});

}  // namespace vd::test
