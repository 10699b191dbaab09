// End to end: the store sign-ins through the real program (its twin fetching the connect
// pages as the browser would), the fake marketplace on 127.0.0.1 and the keyring of the
// test's own session bus (scripts/secret-service-session).
#include "app/password_store_libsecret.hpp"
#include "app/service.hpp"
#include "app/store_sign_ins.hpp"
#include "tests/support/e2e_session.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/util/files.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <thread>

namespace vd::test {
namespace {

constexpr const char* KEY = "vd-e2e-key-Store9Kd";

// The twin with its fetching browser, everything it writes kept in `output`.
std::unique_ptr<E2eSession> start_twin(const std::filesystem::path& output) {
    auto started = E2eSession::start(VD_E2E_PROGRAM, E2eOptions{output.string(), {"--fetch-browser"}});
    EXPECT_TRUE(started.session) << started.reason;
    return std::move(started.session);
}

// Every label, attribute name and attribute value of every item in the session's keyring.
std::vector<std::string> keyring_names() {
    std::vector<std::string> out;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) {
        ADD_FAILURE() << (error != nullptr ? error->message : "no Secret Service");
        g_clear_error(&error);
        return out;
    }
    GHashTable* none = g_hash_table_new(g_str_hash, g_str_equal);
    GList* items = secret_service_search_sync(service, nullptr, none, SECRET_SEARCH_ALL, nullptr, &error);
    g_clear_error(&error);
    for (GList* at = items; at != nullptr; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        gchar* label = secret_item_get_label(item);
        out.emplace_back(label != nullptr ? label : "");
        g_free(label);
        GHashTable* attributes = secret_item_get_attributes(item);
        GHashTableIter iter;
        gpointer key = nullptr;
        gpointer value = nullptr;
        g_hash_table_iter_init(&iter, attributes);
        while (g_hash_table_iter_next(&iter, &key, &value)) {
            out.emplace_back(static_cast<const char*>(key));
            out.emplace_back(static_cast<const char*>(value));
        }
        g_hash_table_unref(attributes);
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(none);
    g_object_unref(service);
    return out;
}

// Objects compared whatever the order of their members (the driver sorts them).
nlohmann::json unordered(const Result<Json, std::string>& value) {
    return value ? nlohmann::json::parse(value->dump()) : nlohmann::json("failed: " + value.error());
}

nlohmann::json parsed(const char* text) {
    return nlohmann::json::parse(text);
}

std::optional<std::string> keyring_entry(std::string_view account) {
    app::PasswordStore keyring(app::new_libsecret_store());
    auto entry = app::password_entry(keyring, account);
    if (!entry) {
        return std::nullopt;
    }
    auto text = entry->read();
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

TEST(StoreConnectE2E, ConnectStopAndForgetTheStoreSignIns) {
    FakeMarketplace fake;
    fake.add_key(KEY);
    ScopedEnv env;
    env.set(std::string(app::GATEWAY_URL_VARIABLE), fake.base_url());
    env.set("G_MESSAGES_DEBUG", "all");
    TempFolder folder("vd-store-connect-e2e");
    const auto first_output = folder.path() / "first-run.txt";
    const auto second_output = folder.path() / "second-run.txt";
    std::vector<std::string> rejections;
    std::vector<std::string> secrets;

    {
        auto page = start_twin(first_output);
        ASSERT_TRUE(page);
        EXPECT_EQ(unordered(page->invoke("sources_ready")), parsed(R"({"shopify":true,"etsy":true})"));
        ASSERT_TRUE(page->invoke("sign_in", Json{{"apiKey", KEY}}));

        fake.clear_log();
        const auto connected = page->invoke("shopify_connect", Json{{"shop", "  My-Store  "}});
        ASSERT_TRUE(connected) << connected.error();
        EXPECT_EQ(*connected, Json("my-store.myshopify.com"));
        EXPECT_EQ(fake.requests("GET", "/shopify/connect").size(), 1U);
        const auto redeems = fake.requests("POST", "/shopify/redeem");
        ASSERT_EQ(redeems.size(), 1U);
        secrets.push_back(redeems[0].json_body->value("grant", ""));
        secrets.push_back(redeems[0].json_body->value("verifier", ""));
        EXPECT_EQ(unordered(page->invoke("shopify_status")), parsed(R"({"shop":"my-store.myshopify.com"})"));

        const auto saved = keyring_entry(app::SHOPIFY_SIGN_IN_ACCOUNT);
        ASSERT_TRUE(saved);
        const auto tokens = app::read_stored_shopify_tokens(*saved);
        ASSERT_TRUE(tokens);
        EXPECT_EQ(*saved, app::shopify_tokens_json(*tokens));
        EXPECT_EQ(tokens->shop, "my-store.myshopify.com");
        secrets.push_back(tokens->access_token);
        if (tokens->refresh_token) {
            secrets.push_back(*tokens->refresh_token);
        }

        // A connect page that never sends the browser back: the connect waits until stopped.
        fake.override_route("GET", "/shopify/connect", FakeAnswer(200, "<html></html>", "text/html"));
        ASSERT_TRUE(page->execute("window.__connect = window.vd.invoke('shopify_connect', {shop: 'other-store'})"
                                  "  .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fake.requests("GET", "/shopify/connect").size() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(page->invoke("shopify_cancel").value_or(Json("not answered")), Json(nullptr));
        const auto stopped = page->execute_async("const done = arguments[arguments.length - 1];"
                                                 "window.__connect.then(done);");
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(stopped->value("ok", true), false);
        EXPECT_EQ(stopped->value("e", ""), "Connecting to Shopify was stopped.");
        rejections.push_back(stopped->value("e", ""));
        fake.clear_scripts();
        EXPECT_EQ(unordered(page->invoke("shopify_status")), parsed(R"({"shop":"my-store.myshopify.com"})"));

        const auto etsy = page->invoke("etsy_connect");
        ASSERT_TRUE(etsy) << etsy.error();
        EXPECT_EQ(*etsy, Json(nullptr));
        for (const auto& redeem : fake.requests("POST", "/etsy/redeem")) {
            secrets.push_back(redeem.json_body->value("grant", ""));
            secrets.push_back(redeem.json_body->value("verifier", ""));
        }
        EXPECT_EQ(unordered(page->invoke("etsy_status")), parsed(R"({"connected":true,"shop":null})"));
        const auto names = keyring_names();
        EXPECT_GE(names.size(), 3U);  // the key and the two sign-ins, each with its label
        const auto etsy_saved = keyring_entry(app::ETSY_SIGN_IN_ACCOUNT);
        ASSERT_TRUE(etsy_saved);
        const auto etsy_tokens = app::read_stored_etsy_tokens(*etsy_saved);
        ASSERT_TRUE(etsy_tokens);
        secrets.push_back(etsy_tokens->access_token);
        if (etsy_tokens->refresh_token) {
            secrets.push_back(*etsy_tokens->refresh_token);
        }

        for (const auto& name : names) {
            for (const auto& secret : secrets) {
                EXPECT_EQ(name.find(secret), std::string::npos) << name;
            }
        }
        EXPECT_EQ(page->invoke("shopify_disconnect").value_or(Json("not answered")), Json(nullptr));
        EXPECT_EQ(unordered(page->invoke("shopify_status")), parsed(R"({"shop":null})"));
        EXPECT_FALSE(keyring_entry(app::SHOPIFY_SIGN_IN_ACCOUNT));
    }
    {
        auto page = start_twin(second_output);
        ASSERT_TRUE(page);
        EXPECT_EQ(unordered(page->invoke("etsy_status")), parsed(R"({"connected":true,"shop":null})"));
    }

    for (const auto& output : {first_output, second_output}) {
        const std::string text = util::read_whole_file(output).value_or("");
        EXPECT_NE(text.find("veldramart-uploader-e2e"), std::string::npos) << output << " holds nothing of the program";
        for (const auto& secret : secrets) {
            ASSERT_FALSE(secret.empty());
            EXPECT_EQ(text.find(secret), std::string::npos) << output;
        }
    }
    for (const auto& rejection : rejections) {
        for (const auto& secret : secrets) {
            EXPECT_EQ(rejection.find(secret), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace vd::test
