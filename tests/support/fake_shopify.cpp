#include "tests/support/fake_shopify.hpp"

#include "vd-core/stores/shopify.hpp"

#include "tests/support/local_server.hpp"

#include <httplib.h>

#include <deque>
#include <mutex>

namespace vd::test {

struct FakeShopify::Impl {
    httplib::Server server;
    std::unique_ptr<LocalServer> local;
    int port = -1;
    std::string token;
    mutable std::mutex mutex;
    std::string shop_name = "Test Shop";
    std::string currency = "USD";
    std::vector<Json> products;
    std::deque<ShopifyAnswer> scripted;
    std::vector<ShopifyRequest> requests;

    ShopifyAnswer page(const ShopifyRequest& request) const {
        if (request.path != "/admin/api/" + std::string(stores::SHOPIFY_API_VERSION) + "/graphql.json") {
            return {404, R"({"errors":"Not Found"})", {}};
        }
        if (request.token != token) {
            return {401, R"({"errors":"[API] Invalid API key or access token"})", {}};
        }
        const auto body = util::parse_json(request.body);
        const bool query_ok = body && body->is_object() && body->contains("query") &&
                              (*body)["query"] == std::string(stores::SHOPIFY_PRODUCTS_QUERY);
        if (!query_ok || !request.after) {
            return {400, R"({"errors":[{"message":"unexpected query"}]})", {}};
        }
        std::size_t start = 0;
        if (request.after->is_string()) {
            const std::string cursor = request.after->get<std::string>();
            start = cursor.size() > 1 && cursor[0] == 'c' ? std::stoul(cursor.substr(1)) * 25 : products.size();
        }
        Json nodes = Json::array();
        for (std::size_t i = start; i < products.size() && i < start + 25; ++i) {
            nodes.push_back(products[i]);
        }
        const bool more = start + 25 < products.size();
        Json answer = {{"data",
                        {{"shop", {{"name", shop_name}, {"currencyCode", currency}}},
                         {"products",
                          {{"pageInfo", {{"hasNextPage", more}, {"endCursor", "c" + std::to_string(start / 25 + 1)}}},
                           {"nodes", nodes}}}}}};
        return {200, util::dump_compact(answer), {}};
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        ShopifyRequest request;
        request.path = req.path;
        if (req.has_header(std::string(stores::SHOPIFY_TOKEN_HEADER).c_str())) {
            request.token = req.get_header_value(std::string(stores::SHOPIFY_TOKEN_HEADER).c_str());
        }
        request.body = req.body;
        if (auto body = util::parse_json(req.body); body && body->is_object()) {
            const auto variables = body->find("variables");
            if (variables != body->end() && variables->is_object() && variables->contains("after")) {
                request.after = (*variables)["after"];
            }
        }
        ShopifyAnswer answer;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            if (!scripted.empty()) {
                answer = scripted.front();
                scripted.pop_front();
            } else {
                answer = page(request);
            }
        }
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers) {
            res.set_header(name, value);
        }
        res.set_content(answer.body, "application/json");
    }
};

FakeShopify::FakeShopify(std::string token) : m_impl(std::make_unique<Impl>()) {
    Impl& impl = *m_impl;
    impl.token = std::move(token);
    impl.server.Post(".*", [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle(req, res); });
    impl.local = std::make_unique<LocalServer>(impl.server);
    impl.port = impl.local->port();
}

FakeShopify::~FakeShopify() = default;

std::string FakeShopify::base_url() const { return "http://127.0.0.1:" + std::to_string(m_impl->port); }

void FakeShopify::set_shop(std::string name, std::string currency) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->shop_name = std::move(name);
    m_impl->currency = std::move(currency);
}

void FakeShopify::set_products(std::vector<Json> nodes) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->products = std::move(nodes);
}

void FakeShopify::script(ShopifyAnswer answer, int times) {
    std::lock_guard lock(m_impl->mutex);
    for (int i = 0; i < times; ++i) {
        m_impl->scripted.push_back(answer);
    }
}

std::vector<ShopifyRequest> FakeShopify::log() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

Json shopify_product_node(int number, const std::string& title, const std::vector<std::string>& images) {
    Json media = Json::array();
    for (const std::string& url : images) {
        media.push_back(Json{{"image", {{"url", url}}}});
    }
    return Json{{"id", "gid://shopify/Product/" + std::to_string(number)},
                {"handle", "product-" + std::to_string(number)},
                {"title", title},
                {"descriptionHtml", "<p>" + title + "</p>"},
                {"productType", "Worksheets"},
                {"tags", Json::array({"Math", "3rd Grade"})},
                {"status", "ACTIVE"},
                {"onlineStoreUrl", nullptr},
                {"isGiftCard", false},
                {"media", {{"nodes", media}}},
                {"variants", {{"nodes", Json::array({Json{{"price", "4.50"}, {"inventoryItem", {{"requiresShipping", false}}}}})}}}};
}

}  // namespace vd::test
