// File: app/config/permissions.hpp
// The resolved permission set of the window "main": which feature commands of the shell
// ("plugin:{feature}|{command}") the page may invoke, each with one grant, and the link
// opener's URL scope. The application's own commands are not in it. Fixed when the program is
// built; read-only afterwards, so any thread may consult it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vd::app::config {

struct CommandGrant {
    bool local_only = true;                      // only pages the program serves itself
    std::vector<std::string> windows{"main"};    // window label patterns ("*" any run)
    std::vector<std::string> webviews;           // none
    bool has_scope = false;                      // no scope reference
};

struct ScopeEntries {
    std::vector<std::string> allowed;  // URL patterns
    std::vector<std::string> denied;
};

struct PermissionSet {
    std::map<std::string, std::vector<CommandGrant>> allowed_commands;  // sorted by key
    std::map<std::string, std::vector<CommandGrant>> denied_commands;   // none
    std::map<std::string, ScopeEntries> global_scopes;                  // "opener" only

    // Whether the page of window `window_label` may run feature command `key`; `local_page`
    // tells whether the calling page is one the program serves itself.
    [[nodiscard]] bool allows(std::string_view key, std::string_view window_label, bool local_page) const;

    // Whether the opener may open `url`: it matches an allowed pattern and no denied one.
    [[nodiscard]] bool opener_allows(std::string_view url) const;
};

[[nodiscard]] PermissionSet main_window_permissions();

// `pattern` with "*" standing for any run of characters ("/" included), else byte for byte.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace vd::app::config
