// End to end: a Shopify store and an Etsy listings file read into drafts through the real
// window. The store and Etsy's picture host are local TLS peers under their real names (the
// twin's --store-ca and --store-connect-to); the marketplace is the fake on 127.0.0.1 and the
// password store the keyring of the test's own session bus.
#include "app/account.hpp"
#include "app/app_data.hpp"
#include "app/password_store_libsecret.hpp"
#include "app/service.hpp"
#include "app/store_sign_ins.hpp"
#include "tests/support/e2e_session.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/fake_picture_host.hpp"
#include "tests/support/fake_shopify.hpp"
#include "tests/support/fake_store_sign_in.hpp"
#include "tests/support/shopify_front.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/tls_peer.hpp"
#include "vd-core/drafts/draft_file.hpp"
#include "vd-core/stores/sign_in.hpp"
#include "vd-core/util/clock.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vd::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* SHOP = "e2e-shop.myshopify.com";

// Starts the read in the page with a listener on `event` and waits for its answer: every
// payload heard, then {"answer": ...} or {"error": ...}, in the order the page saw them.
Json read_in_page(E2eSession& page, const std::string& event, const std::string& command, const Json& args) {
    const auto started = page.execute(
        "window.__seen = []; window.__done = false;"
        "window.vd.listen(arguments[0], (p) => window.__seen.push(p))"
        "  .then(() => window.vd.invoke(arguments[1], arguments[2]))"
        "  .then((answer) => window.__seen.push({ answer }), (e) => window.__seen.push({ error: String(e) }))"
        "  .then(() => { window.__done = true; });",
        Json::array({event, command, args}));
    EXPECT_TRUE(started) << started.error();
    // A bound on the wait only, so a hung read fails instead of holding the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto done = page.execute("return window.__done;");
        if (!done) return Json("the page stopped answering: " + done.error());
        if (*done == Json(true)) return page.execute("return window.__seen;").value_or(Json());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Json("the read did not finish");
}

std::unique_ptr<E2eSession> start_twin(const fs::path& output, const std::string& ca,
                                       const std::string& name, int port) {
    auto started = E2eSession::start(
        VD_E2E_PROGRAM,
        E2eOptions{output.string(), {"--store-ca", ca, "--store-connect-to", fmt::format("{}:{}", name, port)}});
    EXPECT_TRUE(started.session) << started.reason;
    return std::move(started.session);
}

Json progress(const char* step, std::uint64_t done, std::uint64_t total) {
    return Json{{"step", step}, {"done", done}, {"total", total}};
}

TEST(StoreReadsE2E, AShopifyStoreIsReadWithARenewedSignIn) {
    TempFolder home{"vd-e2e-home"};
    TempFolder data{"vd-e2e-data"};
    TempFolder files{"vd-e2e-files"};
    files.write("product-7.pdf", "%PDF-1.4 seven");
    FakeMarketplace fake;
    ScopedEnv env;
    env.set("HOME", home.path().native());
    env.set("XDG_DATA_HOME", data.path().native());
    env.set(std::string(app::GATEWAY_URL_VARIABLE), fake.base_url());

    // 300 products, 310 pictures of which 3 are missing on the picture host.
    FakePictureHost pictures;
    std::vector<Json> nodes;
    int picture = 0;
    for (int n = 1; n <= 300; ++n) {
        std::vector<std::string> urls;
        for (int i = 0; i < (n % 30 == 0 ? 2 : 1); ++i) {
            const std::string path = fmt::format("/p/{}.jpg", ++picture);
            if (picture % 100 != 0) pictures.serve(path, PictureRoute::bytes("JPEG " + path));
            urls.push_back(pictures.base_url() + path);
        }
        nodes.push_back(shopify_product_node(n, fmt::format("Product {}", n), urls));
    }
    ASSERT_EQ(picture, 310);
    // The grant redeemed below is token 2; the renewal hands out token 3, the only one the
    // store takes.
    FakeShopify store("shopify-access-3");
    store.set_shop("E2E Shop", "CAD");
    store.set_products(nodes);
    const ShopifyFront front(SHOP, store);

    TempFolder output{"vd-e2e-out"};
    auto page = start_twin(output.path() / "twin.txt", front.peer().ca_file(), SHOP, front.peer().port());
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->invoke("sign_in", Json{{"apiKey", FAKE_PAID_KEY}}));

    // A sign-in from the fake's connect and redeem, saved as already run out.
    auto tokens = fake_shopify_sign_in(fake, SHOP).value();
    ASSERT_EQ(tokens.access_token, "shopify-access-2");
    tokens.expires_at = util::system_clock().unix_seconds() - 60;
    app::PasswordStore keyring(app::new_libsecret_store());
    ASSERT_TRUE(app::save_shopify_tokens(keyring, tokens));

    const Json seen = read_in_page(*page, "shopify-progress", "shopify_read",
                                   Json{{"files", files.path().native()}, {"store", nullptr}});
    ASSERT_TRUE(seen.is_array()) << seen.dump();
    ASSERT_EQ(seen.size(), 12u + 310u + 1u) << seen.back().dump();
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(seen[i], progress("products", 25 * (i + 1), 0)) << i;
    for (std::size_t i = 0; i < 310; ++i) EXPECT_EQ(seen[12 + i], progress("pictures", i + 1, 310)) << i;
    const Json& last = seen.back();
    ASSERT_TRUE(last.contains("answer")) << last.dump();
    const Json& answer = last["answer"];
    EXPECT_EQ(answer["draft"]["products"].size(), 300u);
    EXPECT_EQ(answer["currency"], "CAD");
    EXPECT_EQ(answer["notes"],
              Json::array({"3 pictures couldn't be downloaded from Shopify. Choose another picture where a cover "
                           "is missing."}));

    EXPECT_EQ(fake.requests("POST", "/shopify/refresh").size(), 1u);
    const auto log = store.log();
    EXPECT_EQ(log.size(), 12u);
    for (const auto& request : log) EXPECT_EQ(request.token, "shopify-access-3");
    const auto kept = app::load_shopify_tokens(keyring);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->access_token, "shopify-access-3");
    const fs::path set_folder =
        data.path() / std::string(app::APP_IDENTIFIER) / "shopify-sets" / "e2e-shop-myshopify-com";
    const auto saved = drafts::load_folder_draft(set_folder);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->products.size(), 300u);
    EXPECT_TRUE(fs::is_directory(set_folder / "pictures"));

    for (const std::string& secret : {tokens.access_token, *tokens.refresh_token, std::string("shopify-access-3"),
                                      std::string(FAKE_PAID_KEY)}) {
        EXPECT_EQ(seen.dump().find(secret), std::string::npos) << secret;
    }
}

TEST(StoreReadsE2E, AnEtsyListingsFileIsReadWithItsPictures) {
    TempFolder home{"vd-e2e-home"};
    TempFolder data{"vd-e2e-data"};
    TempFolder files{"vd-e2e-files"};
    files.write("Telling Time Clock Puzzles.pdf", "%PDF-1.4 clocks");
    files.write("Map Skills Workbook.pdf", "%PDF-1.4 maps");
    FakeMarketplace fake;
    ScopedEnv env;
    env.set("HOME", home.path().native());
    env.set("XDG_DATA_HOME", data.path().native());
    env.set(std::string(app::GATEWAY_URL_VARIABLE), fake.base_url());
    TlsPeer host({"i.etsystatic.com"}, [](const httplib::Request& req, httplib::Response& res) {
        if (req.path.find("/5001/") != std::string::npos) {
            res.status = 404;
            return;
        }
        res.set_content("JPEG" + req.path, "image/jpeg");
    });

    TempFolder output{"vd-e2e-out"};
    auto page = start_twin(output.path() / "twin.txt", host.ca_file(), "i.etsystatic.com", host.port());
    ASSERT_TRUE(page);
    const Json seen = read_in_page(*page, "etsy-progress", "etsy_read_csv",
                                   Json{{"csv", std::string(VD_FIXTURES_DIR) + "/etsy/listings.csv"},
                                        {"files", files.path().native()},
                                        {"store", "  "}});
    ASSERT_TRUE(seen.is_array()) << seen.dump();
    // Nine https:// addresses in the file's titled rows; the http:// one is left out.
    ASSERT_EQ(seen.size(), 9u + 1u) << seen.back().dump();
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(seen[i], progress("pictures", i + 1, 9)) << i;
    const Json& last = seen.back();
    ASSERT_TRUE(last.contains("answer")) << last.dump();
    const Json& answer = last["answer"];
    EXPECT_TRUE(answer["currency"].is_null());
    EXPECT_EQ(answer["notes"],
              Json::array({"Etsy's listings file doesn't include reviews or your file names, so we matched each "
                           "listing by its title. Check each file below.",
                           "1 picture couldn't be downloaded from Etsy. Choose another picture where a cover is "
                           "missing."}));
    const Json& draft = answer["draft"];
    EXPECT_EQ(draft["store_name"], "My Etsy shop");
    EXPECT_EQ(draft["origin"], "listings-file");
    const Json& products = draft["products"];
    ASSERT_EQ(products.size(), 4u);
    EXPECT_EQ(products[0]["source_id"], "FRAC-3");
    EXPECT_EQ(products[1]["source_id"], "WORDS-K2");
    EXPECT_EQ(products[1]["price_cents"], 129950);
    EXPECT_EQ(products[2]["source_id"], "TIME-1");
    EXPECT_EQ(products[3]["source_id"], "row-5");
    EXPECT_EQ(products[0]["previews"].size(), 2u);
    EXPECT_EQ(products[1]["previews"].size(), 1u);  // the http:// picture is left out
    EXPECT_TRUE(products[3]["cover"].is_null());    // its only picture is missing
    // Matched by title: the two listings with a file of their name have it, the others none.
    EXPECT_EQ(products[2]["sold_file"], "Telling Time Clock Puzzles.pdf");
    EXPECT_EQ(products[3]["sold_file"], "Map Skills Workbook.pdf");
    EXPECT_TRUE(products[0]["sold_file"].is_null());
    EXPECT_EQ(products[0]["note"], "We couldn't find the file for this listing. Choose the file you sell.");
    // Nothing reaches the marketplace but the page's availability probe.
    for (const auto& request : fake.log()) {
        EXPECT_TRUE(request.path == "/shopify/connect" || request.path == "/etsy/connect") << request.path;
    }
    const fs::path set_folder = data.path() / std::string(app::APP_IDENTIFIER) / "etsy-sets" / "listings-file";
    EXPECT_TRUE(drafts::load_folder_draft(set_folder));
}

}  // namespace
}  // namespace vd::test
