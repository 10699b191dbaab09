// Runs inside scripts/secret-service-session: a session bus and an unlocked keyring of its
// own, never the desktop's.
#include "app/password_store_libsecret.hpp"

#include "app/account.hpp"
#include "app/service.hpp"
#include "tests/support/fake_marketplace.hpp"

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unistd.h>

namespace vd::app {
namespace {

struct KeyringItem {
    std::string label;
    std::map<std::string, std::string> attributes;
};

// Every item in every collection of the session's Secret Service, read without the adapter
// (through a service object of its own: a shared one would answer from its cache).
std::vector<KeyringItem> keyring_items() {
    std::vector<KeyringItem> out;
    GError* error = nullptr;
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (service == nullptr) {
        ADD_FAILURE() << (error != nullptr ? error->message : "no service");
        g_clear_error(&error);
        return out;
    }
    GList* collections = secret_service_get_collections(service);
    for (GList* c = collections; c != nullptr; c = c->next) {
        auto* collection = static_cast<SecretCollection*>(c->data);
        if (!secret_collection_load_items_sync(collection, nullptr, &error)) {
            ADD_FAILURE() << error->message;
            g_clear_error(&error);
            continue;
        }
        GList* items = secret_collection_get_items(collection);
        for (GList* i = items; i != nullptr; i = i->next) {
            auto* item = static_cast<SecretItem*>(i->data);
            KeyringItem entry;
            gchar* label = secret_item_get_label(item);
            entry.label = label != nullptr ? label : "";
            g_free(label);
            GHashTable* attributes = secret_item_get_attributes(item);
            GHashTableIter iter;
            gpointer key = nullptr;
            gpointer value = nullptr;
            g_hash_table_iter_init(&iter, attributes);
            while (g_hash_table_iter_next(&iter, &key, &value)) {
                entry.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
            }
            g_hash_table_unref(attributes);
            out.push_back(std::move(entry));
        }
        g_list_free_full(items, g_object_unref);
    }
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    return out;
}

TEST(Keyring, ASignedInKeyIsSavedTrimmedAndReadBackExactly) {
    const std::string key = "vd-keyring-key-4f9Q";
    test::FakeMarketplace fake;
    fake.add_key(key);
    fake.add_store("Maple Math");
    test::ScopedEnv env;
    env.set(std::string(GATEWAY_URL_VARIABLE), fake.base_url());

    PasswordStore store(new_libsecret_store());
    auto signed_in = sign_in(store, "  " + key + "\n");
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(*signed_in, (Account{true, {"Maple Math"}}));
    EXPECT_EQ(read_api_key(store), key);

    PasswordStore next_run(new_libsecret_store());
    EXPECT_EQ(read_api_key(next_run), key);
    EXPECT_EQ(account(next_run), (Account{true, {"Maple Math"}}));

    auto entry = password_entry(next_run, API_KEY_ACCOUNT);
    ASSERT_TRUE(entry) << entry.error();
    const std::string odd = " second \xc3\xa9\t{}\n";
    ASSERT_TRUE(entry->write(odd));
    EXPECT_EQ(*entry->read(), odd);
    EXPECT_EQ(read_api_key(store), odd);
    EXPECT_EQ(keyring_items().size(), 1u);

    EXPECT_TRUE(entry->remove());
    auto again = entry->remove();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_no_such_entry()) << again.error().text;
    EXPECT_TRUE(entry->read().error().is_no_such_entry());
    EXPECT_TRUE(sign_out(store));
    EXPECT_EQ(account(store), (Account{false, {}}));
}

TEST(Keyring, LabelAndAttributesHoldNoPartOfTheSecret) {
    PasswordStore store(new_libsecret_store());
    for (const char* account : {"veldramart-api-key", "etsy-sign-in"}) {
        auto entry = password_entry(store, account);
        ASSERT_TRUE(entry) << entry.error();
        ASSERT_TRUE(entry->write(std::string("vd-Secret-Label-Check-93-") + account));
    }
    auto items = keyring_items();
    ASSERT_EQ(items.size(), 2u);
    std::map<std::string, KeyringItem> by_label;
    for (auto& item : items) {
        by_label[item.label] = item;
    }
    for (const char* account : {"veldramart-api-key", "etsy-sign-in"}) {
        const std::string label = std::string("Veldramart Uploader (") + account + ")";
        ASSERT_TRUE(by_label.contains(label)) << label;
        EXPECT_EQ(by_label[label].attributes, (std::map<std::string, std::string>{
                                                  {"account", account},
                                                  {"service", "com.veldramart.uploader"},
                                                  {"xdg:schema", "com.veldramart.uploader"},
                                              }));
    }
    for (const auto& item : items) {
        EXPECT_EQ(item.label.find("Secret"), std::string::npos);
        for (const auto& [name, value] : item.attributes) {
            EXPECT_EQ(value.find("Secret"), std::string::npos) << name;
        }
    }
    // The two entries are apart: deleting one leaves the other.
    ASSERT_TRUE(password_entry(store, "etsy-sign-in")->remove());
    EXPECT_EQ(*password_entry(store, "veldramart-api-key")->read(), "vd-Secret-Label-Check-93-veldramart-api-key");
}

// Locks the default collection of the session's keyring (locking asks nobody).
void lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << error->message;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    ASSERT_EQ(locked, 1) << (error != nullptr ? error->message : "");
}

TEST(Keyring, ALockedKeyringIsAnErrorNeverAPrompt) {
    const std::string key = "vd-locked-key-8Kp";
    test::FakeMarketplace fake;
    fake.add_key(key);
    test::ScopedEnv env;
    env.set(std::string(GATEWAY_URL_VARIABLE), fake.base_url());
    PasswordStore store(new_libsecret_store());
    ASSERT_TRUE(sign_in(store, key));
    lock_default_collection();

    const std::string locked = "The password store is locked. Unlock it, then try again.";
    EXPECT_EQ(sign_in(store, key).error(), "Could not save your key on this computer: " + locked);
    EXPECT_EQ(password_entry(store, API_KEY_ACCOUNT)->read().error().text, locked);
    EXPECT_EQ(read_api_key(store), std::nullopt);
    EXPECT_EQ(account(store), (Account{false, {}}));
    auto signed_out = sign_out(store);
    ASSERT_FALSE(signed_out);
    EXPECT_TRUE(signed_out.error().starts_with("Could not remove your key: ")) << signed_out.error();
    EXPECT_EQ(signed_out.error().find(key), std::string::npos);
}

// A process of its own, so that no session bus is open yet when the store is opened.
TEST(NoBusDeathTest, OpeningFailsAtOnceWithTheStoresOwnText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
            setenv("DISPLAY", ":99", 1);
            PasswordStore store(new_libsecret_store());
            const auto start = std::chrono::steady_clock::now();
            auto entry = password_entry(store, API_KEY_ACCOUNT);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (entry) {
                std::fprintf(stderr, "the store opened\n");
                std::_Exit(1);
            }
            std::fprintf(stderr, "failed after %lld ms: %s\n", static_cast<long long>(ms.count()),
                         entry.error().c_str());
            const bool same_again = password_entry(store, "shopify-sign-in").error() == entry.error();
            const bool own_text = entry.error() != "The password store did not answer in time.";
            std::_Exit(same_again && own_text ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "failed after [0-9]+ ms: .+");
}

}  // namespace
}  // namespace vd::app
