#include "app/account.hpp"

#include "app/service.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/upload/uploader.hpp"
#include "vd-core/util/text.hpp"

#include <fmt/format.h>

namespace vd::app {

namespace {

std::string not_available_text(std::string_view store_text) {
    return fmt::format("This computer's password store is not available: {}", store_text);
}

}  // namespace

std::string account_json(const Account& account) {
    Json stores = Json::array();
    for (const auto& name : account.stores) {
        stores.push_back(name);
    }
    Json out = Json::object();
    out["signed_in"] = account.signed_in;
    out["stores"] = std::move(stores);
    return util::dump_compact(out);
}

std::optional<std::string> read_api_key(PasswordStore& store) {
    auto entry = password_entry(store, API_KEY_ACCOUNT);
    if (!entry) {
        return std::nullopt;
    }
    auto key = entry->read();
    if (!key) {
        return std::nullopt;
    }
    return std::move(*key);
}

std::vector<std::string> store_names(const std::vector<Json>& items) {
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const Json& item : items) {
        const Json* taken = nullptr;
        if (item.is_object()) {
            if (const auto it = item.find("store_name"); it != item.end()) {
                taken = &*it;
            } else if (const auto named = item.find("name"); named != item.end()) {
                taken = &*named;
            }
        }
        names.push_back(taken != nullptr && taken->is_string() ? taken->get<std::string>() : std::string("Your store"));
    }
    return names;
}

Result<Account, std::string> sign_in(PasswordStore& store, std::string_view api_key) {
    const std::string_view key = util::trim(api_key);
    if (key.empty()) {
        return fail(std::string("Paste your API key first."));
    }
    const upload::ApiClient client = upload::new_api_client(gateway_url(), key);
    auto listed = upload::list_stores(client);
    if (!listed) {
        return fail(upload::fmt_api_error(listed.error()));
    }
    auto entry = password_entry(store, API_KEY_ACCOUNT);
    if (!entry) {
        return fail(not_available_text(entry.error()));
    }
    if (auto written = entry->write(key); !written) {
        return fail(fmt::format("Could not save your key on this computer: {}", written.error().text));
    }
    return Account{true, store_names(*listed)};
}

Result<void, std::string> sign_out(PasswordStore& store) {
    auto entry = password_entry(store, API_KEY_ACCOUNT);
    if (!entry) {
        return fail(not_available_text(entry.error()));
    }
    auto removed = entry->remove();
    if (!removed && !removed.error().is_no_such_entry()) {
        return fail(fmt::format("Could not remove your key: {}", removed.error().text));
    }
    return {};
}

Account account(PasswordStore& store) {
    const auto key = read_api_key(store);
    if (!key) {
        return Account{};
    }
    try {
        const upload::ApiClient client = upload::new_api_client(gateway_url(), *key);
        auto listed = upload::list_stores(client);
        if (!listed) {
            return Account{};
        }
        return Account{true, store_names(*listed)};
    } catch (...) {
        // A failed marketplace step is "signed out" like every other failure here.
        return Account{};
    }
}

}  // namespace vd::app
