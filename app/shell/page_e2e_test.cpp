// End-to-end tests of the page in the real window: its first screens, the light and the
// dark theme the desktop asks for, and the embedded fonts. With VD_SCREENSHOT_DIR set, the
// screens are kept there as PNG files for review.
#include "tests/support/e2e_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace vd::test {
namespace {

struct Theme {
    const char* name;
    const char* gtk_theme;
    const char* background;
};

class PageEndToEnd : public ::testing::TestWithParam<Theme> {};

Json value_of(const Result<Json, std::string>& result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? *result : Json();
}

void keep_screenshot(E2eSession& page, const std::string& name) {
    const auto png = page.screenshot_png();
    ASSERT_TRUE(png.has_value()) << png.error();
    if (const char* folder = std::getenv("VD_SCREENSHOT_DIR")) {
        std::ofstream(std::string(folder) + "/" + name + ".png", std::ios::binary) << *png;
    }
}

std::string heading_is(const std::string& text) {
    return "document.querySelector('h1') && document.querySelector('h1').textContent === " + Json(text).dump();
}

TEST_P(PageEndToEnd, FirstScreensThemeAndFonts) {
    const Theme theme = GetParam();
    // The twin's WebDriver and program inherit this process's environment.
    ::setenv("GTK_THEME", theme.gtk_theme, 1);
    auto started = E2eSession::start(VD_E2E_PROGRAM);
    ::unsetenv("GTK_THEME");
    if (!started.session) {
        if (started.skip) {
            GTEST_SKIP() << started.reason;
        }
        FAIL() << started.reason;
    }
    E2eSession& page = *started.session;
    const std::string name = theme.name;

    ASSERT_TRUE(page.wait_until(heading_is("Bring Your Products to Veldramart")));
    EXPECT_EQ(value_of(page.execute("return getComputedStyle(document.body).backgroundColor;")), theme.background);

    const Json faces = value_of(page.execute_async(
        "const done = arguments[arguments.length - 1];"
        "document.fonts.ready.then(() => done([...document.fonts]"
        "  .filter((face) => face.status === 'loaded')"
        "  .map((face) => face.family.replace(/[\"']/g, '') + ' ' + face.weight)));"));
    std::set<std::string> loaded;
    for (const auto& face : faces) {
        loaded.insert(face.get<std::string>());
    }
    EXPECT_EQ(loaded, (std::set<std::string>{"IBM Plex Serif 600", "Inter 400", "Inter 600"}));
    keep_screenshot(page, "welcome-" + name);

    (void)value_of(page.execute("document.querySelector('button.primary').click();"));
    ASSERT_TRUE(page.wait_until(heading_is("Sign In With Your Veldramart API Key")));
    EXPECT_EQ(value_of(page.execute("return document.activeElement === document.querySelector('h1');")), true);
    keep_screenshot(page, "signin-" + name);

    // Enter in the blank key field reaches the program, and its error text shows in the alert line.
    (void)value_of(page.execute(
        "document.querySelector('input').dispatchEvent("
        "  new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));"));
    ASSERT_TRUE(page.wait_until("document.querySelector('[role=alert]')"));
    EXPECT_EQ(value_of(page.execute("return document.querySelector('[role=alert]').textContent;")),
              "Paste your API key first.");
    keep_screenshot(page, "signin-alert-" + name);
}

INSTANTIATE_TEST_SUITE_P(Themes, PageEndToEnd,
                         ::testing::Values(Theme{"light", "Adwaita", "rgb(255, 255, 255)"},
                                           Theme{"dark", "Adwaita:dark", "rgb(18, 24, 38)"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vd::test
