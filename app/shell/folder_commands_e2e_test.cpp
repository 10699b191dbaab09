// End-to-end run of the folder, draft, picture and agreement commands through the real
// window: the page invokes them, the program answers over the bridge, and the test looks at
// what they wrote on disk and sent to the fake marketplace on 127.0.0.1.
#include "tests/support/e2e_session.hpp"
#include "tests/support/export_fixture.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/drafts/draft_file.hpp"
#include "vd-core/drafts/records.hpp"
#include "vd-core/util/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vd::test {
namespace {

namespace fs = std::filesystem;

Json value_of(const Result<Json, std::string>& result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? *result : Json();
}

std::string trimmed_file(const fs::path& path) {
    std::string text = util::read_whole_file(path).value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

TEST(FolderCommandsEndToEnd, FoldersDraftsPicturesAndAgreement) {
    TempFolder data{"vd-e2e-data"};
    FakeMarketplace fake;
    ScopedEnv env;
    env.set("XDG_DATA_HOME", data.path().native());
    env.set("VELDRAMART_GATEWAY_URL", fake.base_url());
    auto started = E2eSession::start(VD_E2E_PROGRAM);
    if (!started.session) {
        if (started.skip) GTEST_SKIP() << started.reason;
        FAIL() << started.reason;
    }
    E2eSession& page = *started.session;

    // The three-part export: the report as the page receives it, then a subject for R4.
    TempFolder exported{"vd-e2e-export"};
    ASSERT_EQ(write_export_fixture(exported.path()), "");
    const Json stringified = value_of(page.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.vd.invoke('check_folder', { path: arguments[0] }).then((a) => done(JSON.stringify(a)), (e) => done('error ' + e));",
        Json::array({exported.path().native()})));
    EXPECT_EQ(stringified, trimmed_file(fs::path(VD_FIXTURES_DIR) / "checks/three-part-report.json"));
    const Json report = util::parse_json(stringified.get<std::string>()).value_or(Json());
    ASSERT_EQ(report["subjects"].size(), 1u);
    const Json chosen = value_of(page.invoke("choose_subjects", Json{{"chosen", Json{{report["subjects"][0]["key"], "Music"}}}}));
    EXPECT_TRUE(chosen["subjects"].empty());
    struct stat info {};
    ASSERT_EQ(::stat((exported.path() / ".vdbulk-subjects.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A folder of two products.
    TempFolder shop{"vd-e2e-shop"};
    shop.write("Fractions/fractions.pdf", "%PDF-1.4 fractions");
    shop.write("Decimals/decimals.pdf", "%PDF-1.4 decimals");
    write_noise_picture(shop.path() / "Fractions/cover.png", {});
    write_noise_picture(shop.path() / "Decimals/cover.png", {});
    const Json scanned = value_of(page.invoke("scan_folder", Json{{"path", shop.path().native()}, {"store", nullptr}}));
    EXPECT_EQ(scanned["draft"]["products"].size(), 2u);
    EXPECT_EQ(scanned["grades"].size(), 22u);
    EXPECT_EQ(scanned["types"].size(), 13u);
    EXPECT_TRUE(scanned["currency"].is_null());
    const fs::path set_folder = drafts::folder_set_name(data.path() / "com.veldramart.uploader", shop.path());
    EXPECT_EQ(set_folder.parent_path().filename(), "folder-sets");
    ASSERT_TRUE(fs::exists(set_folder / drafts::DRAFT_FILE_NAME));

    // The products screen saving every 400 ms for 10 s, and a build at 2 s, while the test
    // reads the draft file every 50 ms.
    Json draft = scanned["draft"];
    for (auto& product : draft["products"]) {
        product["subject"] = "Math";
        product["include"] = true;
    }
    std::atomic<bool> editing{true};
    std::atomic<int> loads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (editing.load()) {
            if (!drafts::load_folder_draft(set_folder)) ++torn;
            ++loads;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const Json edited = value_of(page.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const draft = arguments[0];"
        "let build = null; let last = null; const saves = [];"
        "let n = 0;"
        "const timer = setInterval(() => {"
        "  n += 1;"
        "  const copy = JSON.parse(JSON.stringify(draft));"
        "  copy.products[0].title = 'Fractions edit ' + n;"
        "  last = copy;"
        "  saves.push(window.vd.invoke('save_folder', { draft: copy }));"
        "  if (n === 5) build = window.vd.invoke('build_folder', { draft: copy });"
        "  if (n === 25) {"
        "    clearInterval(timer);"
        "    Promise.all([build, ...saves]).then((all) => done({ build: all[0], last }), (e) => done({ error: String(e) }));"
        "  }"
        "}, 400);",
        Json::array({draft})));
    editing = false;
    reader.join();
    ASSERT_FALSE(edited.contains("error")) << edited.dump();
    EXPECT_EQ(edited["build"]["kind"], "set");
    EXPECT_GT(loads.load(), 100);
    EXPECT_EQ(torn.load(), 0);
    const auto last = drafts::load_folder_draft(set_folder);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last, drafts::read_folder_draft(edited["last"]).value());

    // A 24-megapixel cover.
    NoiseOptions big;
    big.width = 6000;
    big.height = 4000;
    big.blur = 3;
    write_noise_picture(shop.path() / "big.jpg", big);
    const Json shown = value_of(page.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.vd.invoke('picture', { root: arguments[0], path: 'big.jpg' }).then((url) => {"
        "  const image = new Image();"
        "  image.onload = () => done({ length: url.length, width: image.naturalWidth, height: image.naturalHeight });"
        "  image.onerror = () => done({ error: 'not shown' });"
        "  image.src = url;"
        "}, (e) => done({ error: String(e) }));",
        Json::array({shop.path().native()})));
    ASSERT_FALSE(shown.contains("error")) << shown.dump();
    EXPECT_LT(shown["length"].get<std::size_t>(), 64u * 1024);
    EXPECT_EQ(shown["width"], 320);
    EXPECT_EQ(shown["height"], 213);

    // The agreement, with a key saved by signing in.
    ASSERT_TRUE(page.invoke("sign_in", Json{{"apiKey", FAKE_PAID_KEY}}).has_value());
    fake.clear_log();
    const Json gate = value_of(page.invoke("agree", Json{{"typed", "I agree"}}));
    EXPECT_EQ(gate["gate"]["kind"], "accepted");
    EXPECT_EQ(fake.requests("POST", "/v1/vdbulk/agreements").size(), 1u);
}

}  // namespace
}  // namespace vd::test
