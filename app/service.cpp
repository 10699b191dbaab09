#include "app/service.hpp"

#include "app/account.hpp"
#include "vd-core/util/text.hpp"

#include <cstdlib>

#ifndef VD_GATEWAY_URL
#error "VD_GATEWAY_URL (the built-in marketplace address) comes from the build"
#endif

namespace vd::app {

std::string built_in_gateway_url() {
    return VD_GATEWAY_URL;
}

std::string gateway_url() {
    const char* value = std::getenv(std::string(GATEWAY_URL_VARIABLE).c_str());
    if (value != nullptr) {
        const std::string_view text(value);
        if (util::is_valid_utf8(text) && !util::is_blank(text)) {
            return std::string(text);
        }
    }
    return built_in_gateway_url();
}

Result<upload::ApiClient, std::string> client_from_saved_key(PasswordStore& store) {
    auto key = read_api_key(store);
    if (!key) {
        return fail(std::string(NO_SAVED_KEY_TEXT));
    }
    return upload::new_api_client(gateway_url(), *key);
}

}  // namespace vd::app
