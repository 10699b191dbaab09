// vd-bench store-read-command [--products N]: the whole `shopify_read` command, dispatched as
// the page calls it, against the store reader alone. The store is the fake Shopify store of N
// products (default 2,000, 25 a page) behind a TLS front under its own name that answers each
// page after 20 ms, as no real store is on this computer; each product has one picture on a
// local host and `files` holds 20 PDFs. A warm-up fills the pictures and the draft, so the
// timed commands merge and download nothing. Best of 3, alternating. The last line is "ratio
// command/reader = R; events E of A allowed" (A: one event per page and per address).
#include "bench/bench.hpp"

#include "app/account.hpp"
#include "app/dispatcher.hpp"
#include "app/store_sign_ins.hpp"
#include "tests/support/fake_picture_host.hpp"
#include "tests/support/fake_shopify.hpp"
#include "tests/support/shopify_front.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/stores/shopify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace vd::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* SHOP = "bench-shop.myshopify.com";
constexpr const char* TOKEN = "shpat-bench-read";

class CountingEvents final : public app::EventSink {
public:
    std::atomic<std::uint64_t> count{0};

protected:
    Result<void, std::string> deliver(std::string_view, std::string) override {
        ++count;
        return {};
    }
};

// Titles as a teacher's store has them: a topic, a kind of resource and a grade (2,000 different
// ones, then numbered).
std::string title(std::size_t n) {
    static const std::vector<std::string> topics = {
        "Fractions", "Decimals", "Multiplication", "Division", "Place Value", "Telling Time", "Money", "Geometry",
        "Measurement", "Graphing", "Addition", "Subtraction", "Sight Words", "Phonics", "Vowels", "Blends",
        "Digraphs", "Rhyming", "Syllables", "Grammar", "Punctuation", "Nouns", "Verbs", "Adjectives",
        "Reading Comprehension", "Main Idea", "Narrative Writing", "Opinion Writing", "Plants", "Animals",
        "Weather", "Seasons", "Solar System", "Rocks", "Magnets", "Maps", "Communities", "Holidays",
        "Presidents", "Black History"};
    static const std::vector<std::string> kinds = {"Worksheets", "Task Cards", "Centers", "Bundle",
                                                   "Unit", "Games", "Posters", "Assessments",
                                                   "Interactive Notebook", "Bingo"};
    static const std::vector<std::string> grades = {"Kindergarten", "1st Grade", "2nd Grade", "3rd Grade",
                                                    "4th Grade"};
    const std::size_t i = n - 1;
    std::string out = fmt::format("{} {} {}", topics[i % topics.size()], kinds[i / topics.size() % kinds.size()],
                                  grades[i / (topics.size() * kinds.size()) % grades.size()]);
    if (i >= topics.size() * kinds.size() * grades.size()) out += fmt::format(" {}", n);
    return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int store_read_command(const std::vector<std::string>& args) {
    std::size_t count = 2000;
    if (args.size() == 2 && args[0] == "--products") {
        count = static_cast<std::size_t>(std::stoul(args[1]));
    } else if (!args.empty()) {
        std::fprintf(stderr, "usage: vd-bench store-read-command [--products N]\n");
        return 2;
    }
    test::TempFolder temp("vd-bench-store-read");
    test::FakePictureHost pictures;
    test::FakeShopify store(TOKEN);
    std::vector<Json> nodes;
    for (std::size_t i = 1; i <= count; ++i) {
        const std::string path = fmt::format("/p/{}.jpg", i);
        pictures.serve(path, test::PictureRoute::bytes("JPEG " + path));
        nodes.push_back(test::shopify_product_node(static_cast<int>(i), title(i), {pictures.base_url() + path}));
    }
    store.set_shop("Bench Shop", "CAD");
    store.set_products(nodes);
    const test::ShopifyFront front(SHOP, store, std::chrono::milliseconds(20));
    const stores::StoreReadEnv env = front.env();
    const std::size_t pages = std::max<std::size_t>(1, (count + 24) / 25);
    const std::uint64_t allowed = pages + count;

    const fs::path files = temp.path() / "files";
    // The seller's files are named after 20 of the products, as sellers name them.
    for (std::size_t i = 1; i <= 20; ++i) temp.write(fmt::format("files/{}.pdf", title(i * 97 % count + 1)), "%PDF-1.4");
    auto memory = std::make_shared<app::MemorySecretStore>();
    memory->put(app::API_KEY_ACCOUNT, "vdk_bench_key");
    auto passwords = std::make_shared<app::PasswordStore>(memory);
    stores::ShopifyTokens tokens;
    tokens.shop = SHOP;
    tokens.access_token = TOKEN;
    if (!app::save_shopify_tokens(*passwords, tokens)) return 1;

    app::AppState state;
    app::TaskPool pool;
    auto events = std::make_shared<CountingEvents>();
    app::AppHandle handle;
    handle.events = events;
    handle.passwords = passwords;
    const fs::path data = temp.path() / "data";
    handle.data_folder = [data]() -> Result<fs::path, std::string> { return data; };
    handle.store_reads = std::make_shared<const stores::StoreReadEnv>(env);

    const auto command = [&]() -> std::optional<std::string> {
        std::promise<app::Answer> answered;
        auto answer = answered.get_future();
        app::Call call{"shopify_read", Json{{"files", files.string()}, {"store", nullptr}}, handle,
                       app::Reply([&answered](app::Answer a) { answered.set_value(std::move(a)); })};
        if (!app::dispatch_command(call, state, pool)) return "no such command";
        const app::Answer got = answer.get();
        if (!got.ok) return got.text;
        return std::nullopt;
    };
    if (const auto failed = command()) {
        std::fprintf(stderr, "store-read-command: the warm-up failed: %s\n", failed->c_str());
        return 1;
    }
    double best_command = 1e9;
    double best_reader = 1e9;
    std::uint64_t most_events = 0;
    for (int round = 0; round < 3; ++round) {
        events->count = 0;
        auto start = Clock::now();
        if (const auto failed = command()) {
            std::fprintf(stderr, "store-read-command: the command failed: %s\n", failed->c_str());
            return 1;
        }
        best_command = std::min(best_command, seconds_since(start));
        most_events = std::max<std::uint64_t>(most_events, events->count);

        start = Clock::now();
        const auto catalog = stores::read_shopify_products(std::string("https://") + SHOP, TOKEN, {}, env);
        best_reader = std::min(best_reader, seconds_since(start));
        if (!catalog || catalog->products.size() != count) {
            std::fprintf(stderr, "store-read-command: the reader failed\n");
            return 1;
        }
    }
    std::printf("products %zu, pages %zu (each after 20 ms), pictures %zu, files 20\n", count, pages, count);
    std::printf("shopify_read command: %.1f ms\n", best_command * 1000);
    std::printf("read_shopify_products: %.1f ms\n", best_reader * 1000);
    std::printf("ratio command/reader = %.3f; events %llu of %llu allowed\n", best_command / best_reader,
                static_cast<unsigned long long>(most_events), static_cast<unsigned long long>(allowed));
    return 0;
}

}  // namespace

VD_BENCH_COMMAND("store-read-command", "[--products N]", store_read_command);

}  // namespace vd::bench
