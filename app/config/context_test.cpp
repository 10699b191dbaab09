#include "app/config/context.hpp"

#include <gtest/gtest.h>

namespace vd::app::config {
namespace {

TEST(Context, BuiltInConfiguration) {
    auto built = make_app_context(AssetTable{});
    ASSERT_TRUE(built.has_value()) << built.error();
    const AppContext& context = *built;
    const ShellConfig& config = context.config;
    EXPECT_EQ(config.product_name, "Veldramart Uploader");
    EXPECT_EQ(config.version, "0.2.2");
    EXPECT_EQ(config.identifier, "com.veldramart.uploader");
    EXPECT_EQ(config.content_security_policy,
              "default-src 'self'; img-src 'self' data: asset:; style-src 'self' 'unsafe-inline'; font-src 'self' data:");
    EXPECT_EQ(config.content_security_policy.size(), 104u);
    EXPECT_EQ(config.dev_url, "http://localhost:1420/");
    EXPECT_EQ(config.frontend_dist, "../dist");
    EXPECT_EQ(config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));

    ASSERT_EQ(config.windows.size(), 1u);
    const WindowConfig& window = config.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Veldramart Uploader");
    EXPECT_EQ(window.width, 980.0);
    EXPECT_EQ(window.height, 720.0);
    EXPECT_EQ(window.min_width, 720.0);
    EXPECT_EQ(window.min_height, 560.0);
    EXPECT_TRUE(window.resizable && window.maximizable && window.minimizable && window.closable);
    EXPECT_TRUE(window.visible && window.focus && window.decorations && window.create && window.scripts_enabled);
    EXPECT_FALSE(window.fullscreen || window.maximized || window.transparent || window.always_on_top ||
                 window.center || window.zoom_hotkeys_enabled || window.incognito);

    EXPECT_EQ(context.package.name, "Veldramart Uploader");
    EXPECT_EQ(context.package.version, (SemanticVersion{0, 2, 2}));
    EXPECT_EQ(context.package.authors, "Veldramart");
    EXPECT_EQ(context.package.description, "Veldramart Uploader: bring your teaching products to Veldramart");
    EXPECT_EQ(context.package.package_name, "veldramart-uploader");

    ASSERT_NE(context.assets, nullptr);
    EXPECT_EQ(context.icon.width, 32u);
    EXPECT_EQ(context.icon.height, 32u);
    EXPECT_EQ(context.icon.rgba.size(), 4096u);
    EXPECT_EQ(context.icon.rgba[3], 0u);               // a transparent corner
    EXPECT_EQ(context.icon.rgba[(16 * 32 + 4) * 4 + 3], 0xffu);  // an opaque middle
}

TEST(Context, VersionAndAddressParses) {
    EXPECT_EQ(parse_semantic_version("0.2.2"), (SemanticVersion{0, 2, 2}));
    EXPECT_EQ(parse_semantic_version("10.20.30"), (SemanticVersion{10, 20, 30}));
    for (const char* bad : {"", "0.2", "0.2.2-beta", "0.2.2+build", "01.2.2", "a.b.c", "0..2", "0.2.2."}) {
        EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
    }
    EXPECT_EQ(parse_absolute_url("http://localhost:1420"), "http://localhost:1420/");
    EXPECT_FALSE(parse_absolute_url("localhost:1420").has_value());
    EXPECT_FALSE(parse_absolute_url("http:///x").has_value());
}

TEST(Permissions, TheWindowHoldsOneGrantPerKey) {
    const PermissionSet set = main_window_permissions();
    EXPECT_EQ(set.allowed_commands.size(), 100u);
    for (const auto& [key, grants] : set.allowed_commands) {
        EXPECT_TRUE(key.starts_with("plugin:")) << key;
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
        EXPECT_TRUE(grants[0].local_only);
        EXPECT_TRUE(grants[0].webviews.empty());
        EXPECT_FALSE(grants[0].has_scope);
    }
    EXPECT_TRUE(set.denied_commands.empty());
    EXPECT_EQ(set.global_scopes.size(), 1u);

    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open",
                            "plugin:opener|open_url", "plugin:app|name", "plugin:app|version",
                            "plugin:window|internal_toggle_maximize", "plugin:window|inner_size"}) {
        EXPECT_TRUE(set.allows(key, "main", true)) << key;
        EXPECT_FALSE(set.allows(key, "other", true)) << key;
        EXPECT_FALSE(set.allows(key, "main", false)) << key;  // a remote page
    }
    for (const char* key : {"plugin:dialog|save", "plugin:dialog|message", "plugin:opener|open_path",
                            "plugin:window|set_size", "plugin:window|close", "plugin:window|hide",
                            "plugin:webview|create_webview", "sign_in", "plugin:dialog|open "}) {
        EXPECT_FALSE(set.allows(key, "main", true)) << key;
    }
}

TEST(Permissions, OpenerScope) {
    const PermissionSet set = main_window_permissions();
    for (const char* url : {"https://veldramart.example/help", "http://example.com", "mailto:help@example.com",
                            "tel:+15550100", "https://"}) {
        EXPECT_TRUE(set.opener_allows(url)) << url;
    }
    for (const char* url : {"file:///etc/hosts", "javascript:alert(1)", "ftp://example.com/x", "HTTPS://example.com",
                            " https://example.com", "javascript:alert(1)//https://x", "data:text/html,x", ""}) {
        EXPECT_FALSE(set.opener_allows(url)) << url;
    }
}

TEST(Permissions, GlobMatching) {
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
    EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "mainx"));
    // Time stays small on a long text that almost matches.
    EXPECT_FALSE(glob_match("*a*a*a*a*b", std::string(100000, 'a')));
}

}  // namespace
}  // namespace vd::app::config
