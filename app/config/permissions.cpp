#include "app/config/permissions.hpp"

#include <array>

namespace vd::app::config {

namespace {

struct Feature {
    std::string_view name;
    std::vector<std::string_view> commands;
};

std::vector<Feature> granted_features() {
    return {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
          "resolve_external_bin"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
          "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
          "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
          "show_menu"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
        {"dialog", {"open"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
    };
}

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
    for (const auto& pattern : patterns) {
        if (glob_match(pattern, text)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    // Greedy match with one back-track point: time grows with pattern length times text length.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

PermissionSet main_window_permissions() {
    PermissionSet set;
    for (const auto& feature : granted_features()) {
        for (const auto command : feature.commands) {
            std::string key = "plugin:";
            key += feature.name;
            key += '|';
            key += command;
            set.allowed_commands[key] = {CommandGrant{}};
        }
    }
    set.global_scopes["opener"] = ScopeEntries{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
    return set;
}

bool PermissionSet::allows(std::string_view key, std::string_view window_label, bool local_page) const {
    const auto denied = denied_commands.find(std::string(key));
    if (denied != denied_commands.end()) {
        for (const auto& grant : denied->second) {
            if (any_match(grant.windows, window_label)) {
                return false;
            }
        }
    }
    const auto found = allowed_commands.find(std::string(key));
    if (found == allowed_commands.end()) {
        return false;
    }
    for (const auto& grant : found->second) {
        if ((local_page || !grant.local_only) && any_match(grant.windows, window_label)) {
            return true;
        }
    }
    return false;
}

bool PermissionSet::opener_allows(std::string_view url) const {
    const auto scope = global_scopes.find("opener");
    if (scope == global_scopes.end()) {
        return false;
    }
    return any_match(scope->second.allowed, url) && !any_match(scope->second.denied, url);
}

}  // namespace vd::app::config
