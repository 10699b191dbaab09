// End to end: a folder of products, and an Etsy listings file, found and fixed in the real
// window. The twin answers its file dialogs from a file the test writes (VD_E2E_DIALOG_ANSWERS)
// and logs what each dialog was asked for (VD_E2E_DIALOG_LOG); the fake marketplace and a
// picture host listen on 127.0.0.1. Screenshots of the products screen go to
// e2e-artifacts/products/ in the working folder (the build folder).
#include "tests/support/e2e_session.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/fake_picture_host.hpp"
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

constexpr const char* ANSWERS_FILE = "dialog-answers.jsonl";
constexpr const char* LOG_FILE = "dialog-log.jsonl";

// The program's home and data folder, the fake as its marketplace, the dialog files in its
// home; the driver and the program inherit them.
void set_program_env(ScopedEnv& env, const TempFolder& home, const TempFolder& data, const FakeMarketplace& fake) {
    env.set("HOME", home.path().native());
    env.set("XDG_DATA_HOME", data.path().native());
    env.set("VELDRAMART_GATEWAY_URL", fake.base_url());
    env.set("VD_E2E_DIALOG_ANSWERS", (home.path() / ANSWERS_FILE).native());
    env.set("VD_E2E_DIALOG_LOG", (home.path() / LOG_FILE).native());
}

// From the welcome screen to the source screen, signed in with the fake's key.
void sign_in(E2eSession& page) {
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
}

// The source card with that title, as a script expression.
std::string source_card(const std::string& title) {
    return "[...document.querySelectorAll('button.source')].find((b) =>"
           "  b.querySelector('.source-title').textContent === " + Json(title).dump() + ")";
}

void choose_source(E2eSession& page, const std::string& title) {
    ASSERT_TRUE(page.execute(source_card(title) + ".click();"));
    ASSERT_TRUE(page.wait_until("!document.querySelector('button.primary').disabled"));
    ASSERT_TRUE(page.execute("document.querySelector('button.primary').click();"));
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
    const fs::path answers = home.path() / ANSWERS_FILE;
    const fs::path log = home.path() / LOG_FILE;
    std::ofstream(answers) << Json(root.native()).dump() << '\n'
                           << Json((root / "Math/Decimals/art.png").native()).dump() << '\n';

    FakeMarketplace fake;
    fake.add_store("Maple Math");
    ScopedEnv env;
    set_program_env(env, home, data, fake);
    env.set("GTK_THEME", theme.gtk_theme);
    auto started = E2eSession::start(VD_E2E_PROGRAM);
    if (!started.session) {
        if (started.skip) GTEST_SKIP() << started.reason;
        FAIL() << started.reason;
    }
    E2eSession& page = *started.session;
    ASSERT_TRUE(page.set_window_size(1280, 1000));

    // Signed in with the fake's key, then "A folder of my files".
    ASSERT_NO_FATAL_FAILURE(sign_in(page));
    ASSERT_NO_FATAL_FAILURE(choose_source(page, "A folder of my files"));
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
    // Lists take the sans font of the page, typed fields the mono one.
    EXPECT_EQ(value_of(page.execute("return getComputedStyle(document.querySelector('select.field')).fontFamily === "
                                    "getComputedStyle(document.body).fontFamily;")),
              true);
    EXPECT_EQ(value_of(page.execute("return getComputedStyle(document.querySelector('input.field:not(.title-field)'))"
                                    ".fontFamily.includes('monospace');")),
              true);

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

// With no Etsy sign-in offered, "My Etsy shop" takes the listings file. Its pictures sit on
// this computer: the plain "http://" one is never asked for (the file's addresses must be
// "https://"), the "https://" one is refused as not Etsy's, and the answer says so.
TEST(ProductsEditorEtsy, AListingsFileWithoutSkusAndAFolder) {
    TempFolder home{"vd-e2e-home"};
    TempFolder data{"vd-e2e-data"};
    TempFolder files{"vd-e2e-files"};
    files.write("Worksheets/fractions-worksheet.pdf", "%PDF-1.4 fractions");
    files.write("Worksheets/decimals-practice.pdf", "%PDF-1.4 decimals");
    FakePictureHost pictures;
    pictures.serve("/one.jpg", PictureRoute::bytes("JPEG"));
    pictures.serve("/two.jpg", PictureRoute::bytes("JPEG"));
    const std::string secure_loopback = "https://127.0.0.1:" + std::to_string(pictures.port()) + "/two.jpg";
    const fs::path listings = home.path() / "EtsyListingsDownload.csv";
    std::ofstream(listings, std::ios::binary)
        << "TITLE,DESCRIPTION,PRICE,CURRENCY_CODE,QUANTITY,TAGS,IMAGE1,SKU\r\n"
        << "Fractions Worksheet,\"Halves, thirds and \"\"quarters\"\"\",4.00,USD,999,\"math,fractions\","
        << pictures.base_url() << "/one.jpg,\r\n"
        << "Decimals Practice,Tenths and hundredths,3.50,USD,999,math," << secure_loopback << ",\r\n";
    const fs::path answers = home.path() / ANSWERS_FILE;
    const fs::path log = home.path() / LOG_FILE;
    std::ofstream(answers) << Json(listings.native()).dump() << '\n' << Json(files.path().native()).dump() << '\n';

    FakeMarketplace fake;
    fake.add_store("Maple Math");
    fake.override_route("GET", "/etsy/connect", FakeAnswer(404, R"({"error":"not_found"})"));
    ScopedEnv env;
    set_program_env(env, home, data, fake);
    auto started = E2eSession::start(VD_E2E_PROGRAM);
    if (!started.session) {
        if (started.skip) GTEST_SKIP() << started.reason;
        FAIL() << started.reason;
    }
    E2eSession& page = *started.session;
    ASSERT_TRUE(page.set_window_size(1280, 1000));

    ASSERT_NO_FATAL_FAILURE(sign_in(page));
    // The card offers the listings file once the program has found no Etsy sign-in.
    ASSERT_TRUE(page.wait_until(source_card("My Etsy shop") + ".querySelector('.source-text').textContent.startsWith("
                                "'Download your listings file from Etsy')"));
    ASSERT_NO_FATAL_FAILURE(choose_source(page, "My Etsy shop"));
    ASSERT_TRUE(page.wait_until(heading_is("Bring Your Etsy Listings")));
    ASSERT_TRUE(page.execute(button_with_text("Choose listings file") + ".click();"));
    ASSERT_TRUE(page.wait_until("document.querySelector('.screen').textContent.includes("
                                "'Listings file: EtsyListingsDownload.csv')"));
    ASSERT_TRUE(page.execute(button_with_text("Choose folder") + ".click();"));

    ASSERT_TRUE(page.wait_until(heading_is("Look Over Your Products"))) << alert_text(page);
    EXPECT_EQ(value_of(page.execute("return document.querySelector('.lead').textContent;")),
              "We found 2 products in your Etsy shop and matched them to the files in " + files.path().native() +
                  ". Check each one and fix anything marked in red. Your files stay where they are.");
    EXPECT_EQ(value_of(page.execute("return [...document.querySelectorAll('.folder-line')]"
                                    "  .map((p) => p.textContent);")),
              Json::array({"On Etsy: row 1 of your listings file", "On Etsy: row 2 of your listings file"}));
    EXPECT_EQ(value_of(page.execute("return [...document.querySelectorAll('section.screen > .note-line')]"
                                    "  .map((p) => p.textContent);")),
              Json::array({"Etsy's listings file doesn't include reviews or your file names, so we matched each "
                           "listing by its title. Check each file below.",
                           "1 picture couldn't be downloaded from Etsy. Choose another picture where a cover is "
                           "missing."}));
    EXPECT_EQ(pictures.total_hits(), 0u);

    const auto asked = json_lines(log);
    ASSERT_EQ(asked.size(), 2u) << util::read_whole_file(log).value_or("");
    EXPECT_EQ(asked[0].value("directory", true), false);
    ASSERT_EQ(asked[0]["filters"].size(), 1u);
    EXPECT_EQ(asked[0]["filters"][0]["name"], "Etsy listings file");
    EXPECT_EQ(asked[0]["filters"][0]["extensions"], Json::array({"csv"}));
    EXPECT_EQ(asked[1].value("directory", false), true);

    // The draft is kept under the listings file's set folder, each file matched by its title.
    drafts::FolderDraft where;
    where.source = "etsy";
    where.origin = "listings-file";
    const auto saved =
        drafts::load_folder_draft(drafts::draft_set_folder(data.path() / "com.veldramart.uploader", where));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->store_name, "Maple Math");
    ASSERT_NE(product_in(*saved, "row-1"), nullptr);
    ASSERT_NE(product_in(*saved, "row-2"), nullptr);
    EXPECT_EQ(product_in(*saved, "row-1")->sold_file, std::optional<std::string>("Worksheets/fractions-worksheet.pdf"));
    EXPECT_EQ(product_in(*saved, "row-2")->sold_file, std::optional<std::string>("Worksheets/decimals-practice.pdf"));
    EXPECT_EQ(product_in(*saved, "row-1")->cover, std::nullopt);
}

}  // namespace
}  // namespace vd::test
