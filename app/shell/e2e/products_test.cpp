// End to end: a folder of products found and fixed in the real window. The twin answers its
// file dialogs from a file the test writes (VD_E2E_DIALOG_ANSWERS) and logs what each dialog
// was asked for (VD_E2E_DIALOG_LOG); the fake marketplace listens on 127.0.0.1. Screenshots of
// the products screen go to e2e-artifacts/products/ in the working folder (the build folder).
#include "tests/support/e2e_session.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/drafts/draft_file.hpp"
#include "vd-core/drafts/records.hpp"
#include "vd-core/format/loader.hpp"
#include "vd-core/util/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vd::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* TITLE = "Fractions: Halves, Thirds and Quarters";

struct Theme {
    const char* name;
    const char* gtk_theme;
};

void PrintTo(const Theme& theme, std::ostream* out) { *out << theme.name; }

class ProductsEditor : public ::testing::TestWithParam<Theme> {};

Json value_of(const Result<Json, std::string>& result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? *result : Json();
}

std::string heading_is(const std::string& text) {
    return "document.querySelector('h1') && document.querySelector('h1').textContent === " + Json(text).dump();
}

// The card of the product whose folder ends in `name`, as a script expression.
std::string card(const std::string& name) {
    return "[...document.querySelectorAll('[data-folder]')].find((d) => d.getAttribute('data-folder').endsWith(" +
           Json(name).dump() + "))";
}

std::string button_with_text(const std::string& text) {
    return "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === " + Json(text).dump() + ")";
}

std::string alert_text(E2eSession& page) {
    return page.execute("const a = document.querySelector('[role=alert]'); return a ? a.textContent : '';")
        .value_or(Json("(no alert)"))
        .dump();
}

std::vector<Json> json_lines(const fs::path& path) {
    std::vector<Json> lines;
    std::istringstream in(util::read_whole_file(path).value_or(""));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(util::parse_json(line).value_or(Json("(not JSON) " + line)));
    }
    return lines;
}

const drafts::ProductDraft* product_in(const drafts::FolderDraft& draft, const std::string& name) {
    for (const auto& product : draft.products) {
        if (product.folder.ends_with(name)) return &product;
    }
    return nullptr;
}

TEST_P(ProductsEditor, AFolderFoundFixedSavedBuiltAndShownAgain) {
    const Theme theme = GetParam();
    TempFolder home{"vd-e2e-home"};
    TempFolder data{"vd-e2e-data"};
    TempFolder shop{"vd-e2e-shop"};
    shop.write("Math/Fractions/fractions.pdf", "%PDF-1.4 fractions");
    fs::create_directories(shop.path() / "Math/Fractions/previews");
    write_noise_picture(shop.path() / "Math/Fractions/cover.png");
    write_noise_picture(shop.path() / "Math/Fractions/previews/p1.png", NoiseOptions{.seed = 2});
    shop.write("Math/Decimals/decimals.pdf", "%PDF-1.4 decimals");
    const fs::path root = shop.path();
    const fs::path answers = home.path() / "dialog-answers.jsonl";
    const fs::path log = home.path() / "dialog-log.jsonl";
    std::ofstream(answers) << Json(root.native()).dump() << '\n'
                           << Json((root / "Math/Decimals/art.png").native()).dump() << '\n';

    FakeMarketplace fake;
    fake.add_store("Maple Math");
    ScopedEnv env;  // the driver and the program inherit it
    env.set("HOME", home.path().native());
    env.set("XDG_DATA_HOME", data.path().native());
    env.set("VELDRAMART_GATEWAY_URL", fake.base_url());
    env.set("VD_E2E_DIALOG_ANSWERS", answers.native());
    env.set("VD_E2E_DIALOG_LOG", log.native());
    env.set("GTK_THEME", theme.gtk_theme);
    auto started = E2eSession::start(VD_E2E_PROGRAM);
    if (!started.session) {
        if (started.skip) GTEST_SKIP() << started.reason;
        FAIL() << started.reason;
    }
    E2eSession& page = *started.session;
    ASSERT_TRUE(page.set_window_size(1280, 1000));

    // Signed in with the fake's key, then "A folder of my files".
    ASSERT_TRUE(page.wait_until(heading_is("Bring Your Products to Veldramart")));
    ASSERT_TRUE(page.execute("document.querySelector('button.primary').click();"));
    ASSERT_TRUE(page.wait_until(heading_is("Sign In With Your Veldramart API Key")));
    ASSERT_TRUE(page.execute("const input = document.querySelector('input[type=password]');"
                             "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')"
                             "  .set.call(input, arguments[0]);"
                             "input.dispatchEvent(new Event('input', { bubbles: true }));",
                             Json::array({FAKE_PAID_KEY})));
    ASSERT_TRUE(page.wait_until("!document.querySelector('button.primary').disabled"));
    ASSERT_TRUE(page.execute("document.querySelector('button.primary').click();"));
    ASSERT_TRUE(page.wait_until(heading_is("Choose Where Your Products Are Now"))) << alert_text(page);
    ASSERT_TRUE(page.execute("[...document.querySelectorAll('button.source')].find((b) =>"
                             "  b.querySelector('.source-title').textContent === 'A folder of my files').click();"));
    ASSERT_TRUE(page.wait_until("!document.querySelector('button.primary').disabled"));
    ASSERT_TRUE(page.execute("document.querySelector('button.primary').click();"));
    ASSERT_TRUE(page.wait_until(heading_is("Choose the Folder With Your Products")));
    ASSERT_TRUE(page.execute("document.querySelector('button.primary').click();"));

    // Decimals has no cover: it is marked, and "Next" waits.
    ASSERT_TRUE(page.wait_until(heading_is("Look Over Your Products"))) << alert_text(page);
    ASSERT_TRUE(page.wait_until("document.querySelector('.need-count') &&"
                                "document.querySelector('.need-count').textContent === '1 product needs you'"))
        << value_of(page.execute("return document.querySelector('.toolbar').textContent;"));
    EXPECT_EQ(value_of(page.execute("return " + card("Decimals") + ".querySelector('article').classList.contains('needs');")),
              true);
    EXPECT_EQ(value_of(page.execute("return " + card("Decimals") +
                                    ".querySelector('select[aria-invalid=true]') !== null;")),
              true);
    EXPECT_EQ(value_of(page.execute("return " + card("Fractions") + ".querySelector('article').classList.contains('needs');")),
              false);
    EXPECT_EQ(value_of(page.execute("return document.querySelector('.actions.sticky button.primary').disabled;")), true);

    // "Choose a picture…" in Decimals' cover list: the dialog starts at the root, shows pictures.
    // The picture is made only now, or the folder's scan would have taken it as the cover.
    write_noise_picture(shop.path() / "Math/Decimals/art.png", NoiseOptions{.seed = 3});
    ASSERT_TRUE(page.execute("const card = " + card("Decimals") + ";"
                             "card.scrollIntoView();"
                             "const select = card.querySelector('.card-side select');"
                             "const last = [...select.options].find((o) => o.textContent === 'Choose a picture…');"
                             "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value')"
                             "  .set.call(select, last.value);"
                             "select.dispatchEvent(new Event('change', { bubbles: true }));"));
    ASSERT_TRUE(page.wait_until(card("Decimals") + ".querySelector('.thumb img') && " + card("Decimals") +
                                ".querySelector('.thumb img').src.startsWith('data:image/jpeg')"))
        << value_of(page.execute("return " + card("Decimals") + ".querySelector('.thumb').innerHTML;"));
    EXPECT_EQ(value_of(page.execute("return " + card("Decimals") + ".querySelector('.thumb img').naturalWidth > 0;")),
              true);
    const auto asked = json_lines(log);
    ASSERT_EQ(asked.size(), 2u) << util::read_whole_file(log).value_or("");
    EXPECT_EQ(asked[0].value("directory", false), true);
    EXPECT_EQ(asked[1].value("defaultPath", ""), root.native());
    ASSERT_EQ(asked[1]["filters"].size(), 1u);
    EXPECT_EQ(asked[1]["filters"][0]["name"], "Pictures");
    EXPECT_EQ(asked[1]["filters"][0]["extensions"].size(), 6u);

    // A new title for Fractions reaches the set folder's draft file.
    ASSERT_TRUE(page.execute("const input = " + card("Fractions") + ".querySelector('input.title-field');"
                             "input.focus();"
                             "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')"
                             "  .set.call(input, arguments[0]);"
                             "input.dispatchEvent(new Event('input', { bubbles: true }));",
                             Json::array({TITLE})));
    const fs::path set_folder = drafts::folder_set_name(data.path() / "com.veldramart.uploader", root);
    std::optional<drafts::FolderDraft> saved;
    for (int tries = 0; tries < 200; ++tries) {  // saved 400 ms after the last keystroke
        saved = drafts::load_folder_draft(set_folder);
        const auto* fractions = saved ? product_in(*saved, "Fractions") : nullptr;
        const auto* decimals = saved ? product_in(*saved, "Decimals") : nullptr;
        if (fractions && fractions->title == TITLE && decimals && decimals->cover.has_value()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(saved.has_value()) << set_folder;
    ASSERT_NE(product_in(*saved, "Fractions"), nullptr);
    ASSERT_NE(product_in(*saved, "Decimals"), nullptr);
    EXPECT_EQ(product_in(*saved, "Fractions")->title, TITLE);
    EXPECT_EQ(product_in(*saved, "Decimals")->cover, std::optional<std::string>("Math/Decimals/art.png"));
    ASSERT_TRUE(page.wait_until("document.querySelector('.ready-count') &&"
                                "document.querySelector('.ready-count').textContent === '2 products are ready'"))
        << value_of(page.execute("return document.querySelector('.toolbar').textContent;"));

    // "Next" builds the set; what it wrote reads without a finding.
    ASSERT_TRUE(page.wait_until("!document.querySelector('.actions.sticky button.primary').disabled"));
    ASSERT_TRUE(page.execute("document.querySelector('.actions.sticky button.primary').click();"));
    ASSERT_TRUE(page.wait_until(button_with_text("Back to your products"))) << alert_text(page);
    const auto loaded = format::load_set_folder(set_folder);
    EXPECT_TRUE(loaded.findings.empty()) << loaded.findings.size() << " findings, the first: "
                                         << (loaded.findings.empty() ? "" : loaded.findings.front().message);

    // Back on the products screen the new title shows.
    ASSERT_TRUE(page.execute(button_with_text("Back to your products") + ".click();"));
    ASSERT_TRUE(page.wait_until(heading_is("Look Over Your Products")));
    ASSERT_TRUE(page.wait_until(card("Fractions") + " && " + card("Fractions") +
                                ".querySelector('input.title-field').value === " + Json(TITLE).dump()));

    ASSERT_TRUE(page.execute("window.scrollTo(0, 0);"));
    ASSERT_TRUE(page.wait_until("(() => { const img = " + card("Decimals") +
                                ".querySelector('.thumb img'); return img && img.complete && img.naturalWidth > 0; })()"));
    // Decoded and painted before the picture is taken.
    ASSERT_TRUE(page.execute_async("const done = arguments[arguments.length - 1];" + card("Decimals") +
                                   ".querySelector('.thumb img').decode().then(() =>"
                                   "  requestAnimationFrame(() => requestAnimationFrame(() => done(true))), () => done(false));"));
    const auto png = page.screenshot_png();
    ASSERT_TRUE(png.has_value()) << png.error();
    const fs::path artifacts = fs::current_path() / "e2e-artifacts" / "products";
    fs::create_directories(artifacts);
    std::ofstream(artifacts / (std::string("products-") + theme.name + ".png"), std::ios::binary) << *png;
}

INSTANTIATE_TEST_SUITE_P(Themes, ProductsEditor,
                         ::testing::Values(Theme{"light", "Adwaita"}, Theme{"dark", "Adwaita:dark"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vd::test
