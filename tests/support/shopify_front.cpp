#include "tests/support/shopify_front.hpp"

#include "vd-core/stores/shopify.hpp"

#include <thread>

namespace vd::test {

ShopifyFront::ShopifyFront(const std::string& shop, const FakeShopify& store, std::chrono::milliseconds wait)
    : m_peer({shop}, [url = store.base_url(), wait](const httplib::Request& req, httplib::Response& res) {
          if (wait.count() > 0) std::this_thread::sleep_for(wait);
          httplib::Client client(url);
          httplib::Headers headers;
          const std::string token_header(stores::SHOPIFY_TOKEN_HEADER);
          if (req.has_header(token_header.c_str())) {
              headers.emplace(token_header, req.get_header_value(token_header.c_str()));
          }
          const auto answer = client.Post(req.path, headers, req.body, req.get_header_value("Content-Type"));
          if (!answer) {
              res.status = 502;
              return;
          }
          res.status = answer->status;
          for (const auto& [name, value] : answer->headers) {
              if (name == "Location" || name == "Retry-After") res.set_header(name, value);
          }
          res.set_content(answer->body, answer->get_header_value("Content-Type"));
      }) {}

stores::StoreReadEnv ShopifyFront::env() const {
    stores::StoreReadEnv env = stores::release();
    env.ca_file = m_peer.ca_file();
    env.connect_to = m_peer.connect_to();
    return env;
}

}  // namespace vd::test
