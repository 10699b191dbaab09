#include "app/password_store_libsecret.hpp"

#include "vd-core/upload/client.hpp"
#include "vd-core/util/text.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <mutex>

namespace vd::app {

namespace {

constexpr const char* LOCKED_TEXT = "The password store is locked. Unlock it, then try again.";

// ---- a Secret Service that refuses every prompt

struct NoPromptService {
    SecretService parent;
};
struct NoPromptServiceClass {
    SecretServiceClass parent_class;
};

constexpr const char* NO_PROMPT_TEXT = "The password store asked to be unlocked here. Unlock it, then try again.";

}  // namespace

G_DEFINE_TYPE(NoPromptService, no_prompt_service, SECRET_TYPE_SERVICE)

namespace {

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, NO_PROMPT_TEXT);
    return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
    g_task_report_new_error(self, callback, user_data, reinterpret_cast<gpointer>(&refuse_prompt_async), G_IO_ERROR,
                            G_IO_ERROR_PERMISSION_DENIED, "%s", NO_PROMPT_TEXT);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

}  // namespace

static void no_prompt_service_class_init(NoPromptServiceClass* klass) {
    SecretServiceClass* service = &klass->parent_class;
    service->prompt_sync = refuse_prompt_sync;
    service->prompt_async = refuse_prompt_async;
    service->prompt_finish = refuse_prompt_finish;
}

static void no_prompt_service_init(NoPromptService*) {}

namespace {

// ---- helpers

const SecretSchema* entry_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = SECRET_SCHEMA_NAME.data();  // a literal: NUL-terminated
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Owns a GError and takes its one-line message.
std::string take_error_text(GError* error, std::string_view fallback) {
    std::string text = error != nullptr && error->message != nullptr ? util::one_line(error->message) : std::string();
    if (error != nullptr) {
        g_error_free(error);
    }
    return text.empty() ? std::string(fallback) : text;
}

struct Attributes {
    GHashTable* table;
    Attributes(std::string_view service, std::string_view account)
        : table(secret_attributes_build(entry_schema(), "service", std::string(service).c_str(), "account",
                                        std::string(account).c_str(), nullptr)) {}
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

class LibsecretStore final : public SecretStore {
public:
    ~LibsecretStore() override {
        if (m_service != nullptr) {
            g_object_unref(m_service);
        }
    }

    Result<void, std::string> open() override {
        std::lock_guard lock(m_mutex);
        GError* error = nullptr;
        SecretService* service = secret_service_open_sync(no_prompt_service_get_type(), nullptr,
                                                          SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (service == nullptr) {
            return fail(take_error_text(error, "The password store could not be opened."));
        }
        if (error != nullptr) {
            g_error_free(error);
        }
        m_service = service;
        return {};
    }

    Result<std::string, StoreError> read(std::string_view service, std::string_view account) override {
        std::lock_guard lock(m_mutex);
        const Attributes attributes(service, account);
        GError* error = nullptr;
        ItemList found;
        found.items = secret_service_search_sync(m_service, entry_schema(), attributes.table,
                                                 static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                                 nullptr, &error);
        if (error != nullptr) {
            return fail(StoreError::other(take_error_text(error, "The password store could not be read.")));
        }
        bool locked = false;
        for (GList* node = found.items; node != nullptr; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            if (secret_item_get_locked(item)) {
                locked = true;
                continue;
            }
            SecretValue* value = secret_item_get_secret(item);
            if (value == nullptr) {
                continue;
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            std::string secret(bytes, length);
            secret_value_unref(value);
            return secret;
        }
        if (locked) {
            return fail(StoreError::other(LOCKED_TEXT));
        }
        return fail(StoreError::no_such_entry());
    }

    Result<void, StoreError> write(std::string_view service, std::string_view account,
                                   std::string_view secret) override {
        std::lock_guard lock(m_mutex);
        GError* error = nullptr;
        SecretCollection* collection =
            secret_collection_for_alias_sync(m_service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        if (collection == nullptr) {
            const std::string text = take_error_text(error, "The password store has no default keyring.");
            return fail(StoreError::other(upload::redact_api_key(text, secret)));
        }
        if (secret_collection_get_locked(collection)) {
            g_object_unref(collection);
            return fail(StoreError::other(LOCKED_TEXT));
        }
        const Attributes attributes(service, account);
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        const std::string label = entry_label(account);
        SecretItem* item = secret_item_create_sync(collection, entry_schema(), attributes.table, label.c_str(), value,
                                                   SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
        secret_value_unref(value);
        g_object_unref(collection);
        if (item == nullptr) {
            // The store's text should never echo the secret; make sure of it.
            const std::string text = take_error_text(error, "The password store did not keep the entry.");
            return fail(StoreError::other(upload::redact_api_key(text, secret)));
        }
        g_object_unref(item);
        if (error != nullptr) {
            g_error_free(error);
        }
        return {};
    }

    Result<void, StoreError> remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(m_mutex);
        const Attributes attributes(service, account);
        GError* error = nullptr;
        ItemList found;
        found.items = secret_service_search_sync(m_service, entry_schema(), attributes.table, SECRET_SEARCH_ALL,
                                                 nullptr, &error);
        if (error != nullptr) {
            return fail(StoreError::other(take_error_text(error, "The password store could not be read.")));
        }
        if (found.items == nullptr) {
            return fail(StoreError::no_such_entry());
        }
        for (GList* node = found.items; node != nullptr; node = node->next) {
            if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &error)) {
                return fail(StoreError::other(take_error_text(error, "The password store did not delete the entry.")));
            }
        }
        return {};
    }

private:
    std::mutex m_mutex;
    SecretService* m_service = nullptr;
};

}  // namespace

std::string entry_label(std::string_view account) {
    return fmt::format("Veldramart Uploader ({})", account);
}

std::shared_ptr<SecretStore> new_libsecret_store() {
    return std::make_shared<LibsecretStore>();
}

}  // namespace vd::app
