// File: app/config/context.hpp
// The application context: everything the desktop shell needs that is fixed when the program
// is built (configuration with the one window and the content security policy, package
// information, the embedded interface files, the default window icon, the window's
// permission set). Built once at start-up on its own thread, then only read.
#pragma once

#include "app/config/assets.hpp"
#include "app/config/permissions.hpp"
#include "vd-core/util/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vd::app::config {

inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data: asset:; style-src 'self' 'unsafe-inline'; font-src 'self' data:";

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    double width = 0;
    double height = 0;
    double min_width = 0;
    double min_height = 0;
    bool center = false;
    bool create = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool incognito = false;
    bool scripts_enabled = true;
};

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::string dev_url;       // parsed absolute URL, normalised
    std::string frontend_dist;
    std::vector<std::string> icons;
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

inline constexpr std::size_t ICON_SIDE = 32;

// 32 x 32 RGBA, rows from the top; constant data, never freed.
struct Icon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = ICON_SIDE;
    std::uint32_t height = ICON_SIDE;
};

[[nodiscard]] Icon default_window_icon();

struct AppContext {
    ShellConfig config;
    PackageInfo package;
    std::unique_ptr<AssetTable> assets;
    Icon icon;
    PermissionSet permissions;
};

// "MAJOR.MINOR.PATCH" of decimal numbers only; none otherwise.
[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// "http://localhost:1420/" style absolute URL check; the normalised text or none.
[[nodiscard]] std::optional<std::string> parse_absolute_url(std::string_view text);

// Builds the context into `slot`; an error names the parse that failed (never expected).
[[nodiscard]] Result<void, std::string> build_app_context(AssetTable assets, std::optional<AppContext>& slot);

[[nodiscard]] Result<AppContext, std::string> make_app_context(AssetTable assets);

}  // namespace vd::app::config
