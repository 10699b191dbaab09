// vd-bench shopify-read [--products N]: reads a store of N products (default 2,000; 25 a
// page) from the fake Shopify store on loopback with `read_shopify_products`, and fetches the
// same pages with one `curl` process, best of 7 alternating rounds each. Prints both times and, on its last
// line, "ratio vd/curl = R".
#include "bench/bench.hpp"

#include "tests/support/fake_shopify.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/stores/shopify.hpp"
#include "vd-core/util/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace vd::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* TOKEN = "shpat-bench";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(const std::vector<std::string>& args) {
    std::size_t count = 2000;
    if (args.size() == 2 && args[0] == "--products") {
        count = static_cast<std::size_t>(std::stoul(args[1]));
    } else if (!args.empty()) {
        std::fprintf(stderr, "usage: vd-bench shopify-read [--products N]\n");
        return 2;
    }
    test::FakeShopify shop(TOKEN);
    std::vector<Json> nodes;
    for (std::size_t i = 1; i <= count; ++i) {
        nodes.push_back(test::shopify_product_node(
            static_cast<int>(i), fmt::format("Product {} with a title of ordinary length", i),
            {fmt::format("https://cdn.shopify.com/s/files/{}/a.jpg", i), fmt::format("https://cdn.shopify.com/s/files/{}/b.jpg", i)}));
    }
    shop.set_products(nodes);
    const std::size_t pages = std::max<std::size_t>(1, (count + 24) / 25);

    test::TempFolder temp("vd-bench-shopify");
    const std::string url = shop.base_url() + "/admin/api/" + std::string(stores::SHOPIFY_API_VERSION) + "/graphql.json";
    std::ofstream config(temp.path() / "curl.conf");
    for (std::size_t page = 0; page < pages; ++page) {
        Json body = {{"query", std::string(stores::SHOPIFY_PRODUCTS_QUERY)},
                     {"variables", {{"after", page == 0 ? Json(nullptr) : Json("c" + std::to_string(page))}}}};
        const auto body_path = temp.path() / fmt::format("page-{}.json", page);
        std::ofstream(body_path) << util::dump_compact(body);
        config << "url = \"" << url << "\"\n"
               << "header = \"X-Shopify-Access-Token: " << TOKEN << "\"\n"
               << "header = \"Content-Type: application/json\"\n"
               << "header = \"Accept: application/json\"\n"
               << "data-binary = \"@" << body_path.string() << "\"\n"
               << "output = \"/dev/null\"\n"
               << (page + 1 < pages ? "next\n" : "");
    }
    config.close();
    const std::string command = "curl -s -S -K '" + (temp.path() / "curl.conf").string() + "'";
    stores::StoreReadEnv env;
    env.allow_loopback_store = true;
    // Rounds alternate between the two, so both meet the same load on a shared machine.
    double best_vd = 1e9;
    double best_curl = 1e9;
    for (int round = 0; round < 7; ++round) {
        auto start = Clock::now();
        const auto catalog = stores::read_shopify_products(shop.base_url(), TOKEN, {}, env);
        best_vd = std::min(best_vd, seconds_since(start));
        if (!catalog || catalog->products.size() != count) {
            std::fprintf(stderr, "shopify-read: the read failed\n");
            return 1;
        }
        start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "shopify-read: curl failed\n");
            return 1;
        }
        best_curl = std::min(best_curl, seconds_since(start));
    }
    std::printf("products %zu, pages %zu\n", count, pages);
    std::printf("vd read: %.1f ms\n", best_vd * 1000);
    std::printf("curl:    %.1f ms\n", best_curl * 1000);
    std::printf("ratio vd/curl = %.2f\n", best_vd / best_curl);
    return 0;
}

VD_BENCH_COMMAND("shopify-read", "[--products N]", run);

}  // namespace
}  // namespace vd::bench
