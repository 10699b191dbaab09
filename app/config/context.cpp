#include "app/config/context.hpp"

#include <cctype>
#include <charconv>

namespace vd::app::config {

namespace {

constexpr std::size_t ICON_BYTES = ICON_SIDE * ICON_SIDE * 4;

// A rounded green tile with a light upward arrow, drawn at compile time.
constexpr std::array<std::uint8_t, ICON_BYTES> draw_icon() {
    std::array<std::uint8_t, ICON_BYTES> px{};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const std::size_t i = static_cast<std::size_t>((y * 32 + x) * 4);
            const int dx = x < 6 ? 6 - x : (x > 25 ? x - 25 : 0);
            const int dy = y < 6 ? 6 - y : (y > 25 ? y - 25 : 0);
            if (x < 1 || y < 1 || x > 30 || y > 30 || dx * dx + dy * dy > 30) {
                continue;  // transparent corner
            }
            const bool shaft = x >= 14 && x <= 17 && y >= 12 && y <= 25;
            const int head = y - 6;
            const bool arrow_head = y >= 6 && y < 14 && x >= 15 - head && x <= 16 + head;
            const bool arrow = shaft || arrow_head;
            px[i] = arrow ? 0xf6 : 0x2f;
            px[i + 1] = arrow ? 0xf4 : 0x6f;
            px[i + 2] = arrow ? 0xef : 0x5e;
            px[i + 3] = 0xff;
        }
    }
    return px;
}

constexpr std::array<std::uint8_t, ICON_BYTES> ICON_PIXELS = draw_icon();

WindowConfig main_window() {
    WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "Veldramart Uploader";
    w.width = 980;
    w.height = 720;
    w.min_width = 720;
    w.min_height = 560;
    return w;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

Icon default_window_icon() {
    return Icon{ICON_PIXELS, ICON_SIDE, ICON_SIDE};
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    std::uint64_t* parts[3] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = i < 2 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) {
            return std::nullopt;
        }
        const auto number = parse_number(text.substr(0, dot));
        if (!number) {
            return std::nullopt;
        }
        *parts[i] = *number;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return version;
}

std::optional<std::string> parse_absolute_url(std::string_view text) {
    const std::size_t colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    for (char c : text.substr(0, colon)) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
            return std::nullopt;
        }
    }
    std::string_view rest = text.substr(colon + 3);
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (authority.empty()) {
        return std::nullopt;
    }
    std::string out(text);
    if (slash == std::string_view::npos) {
        out += '/';
    }
    return out;
}

Result<void, std::string> build_app_context(AssetTable assets, std::optional<AppContext>& slot) {
    AppContext context;
    ShellConfig& config = context.config;
    config.product_name = "Veldramart Uploader";
    config.version = "0.2.2";
    config.identifier = "com.veldramart.uploader";
    config.windows.push_back(main_window());
    config.content_security_policy = std::string(CONTENT_SECURITY_POLICY);
    auto dev_url = parse_absolute_url("http://localhost:1420/");
    if (!dev_url) {
        return fail(std::string("the development address is not an absolute URL"));
    }
    config.dev_url = std::move(*dev_url);
    config.frontend_dist = "../dist";
    config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};

    context.assets = std::make_unique<AssetTable>(assets);

    PackageInfo& package = context.package;
    package.name = "Veldramart Uploader";
    const auto version = parse_semantic_version(config.version);
    if (!version) {
        return fail(std::string("the version is not a semantic version"));
    }
    package.version = *version;
    package.authors = "Veldramart";
    package.description = "Veldramart Uploader: bring your teaching products to Veldramart";
    package.package_name = "veldramart-uploader";

    context.permissions = main_window_permissions();
    if (!context.permissions.allows("plugin:event|listen", config.windows.front().label, true)) {
        return fail(std::string("the window pattern does not match the window"));
    }
    context.icon = default_window_icon();
    slot.emplace(std::move(context));
    return {};
}

Result<AppContext, std::string> make_app_context(AssetTable assets) {
    std::optional<AppContext> slot;
    auto built = build_app_context(assets, slot);
    if (!built) {
        return fail(std::move(built).error());
    }
    return std::move(*slot);
}

}  // namespace vd::app::config
