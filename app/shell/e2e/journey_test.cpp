// End to end: the seller's whole way with a two-part export, in the real window: sign in,
// choose the export, pick a missing subject, agree to bring the reviews, upload, open the
// marketplace's website; a restart sends nothing again. In the dark theme also a burst of
// progress events and a pause with a file in flight. The twin answers its file dialogs from
// VD_E2E_DIALOG_ANSWERS; the desktop's https handler is a script that notes each address;
// the fake marketplace listens on 127.0.0.1. Screenshots go to e2e-artifacts/journey/{light,dark}/
// in the working folder (the build folder), or under VD_E2E_ARTIFACTS when it is set.
#include "app/account.hpp"
#include "app/password_store_libsecret.hpp"
#include "tests/support/e2e_session.hpp"
#include "tests/support/export_fixture.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/temp_folder.hpp"
#include "vd-core/checks/agreement.hpp"
#include "vd-core/util/digest.hpp"
#include "vd-core/util/files.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace vd::test {
namespace {

namespace fs = std::filesystem;

// Runs `script` in the page: what it returns, or null after a test failure.
Json run(E2eSession& page, std::string_view script, const Json& args = Json::array()) {
    auto result = page.execute(script, args);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? *result : Json();
}

std::string quoted(const std::string& text) { return Json(text).dump(); }

std::string heading_is(const std::string& text) {
    return "document.querySelector('h1') && document.querySelector('h1').textContent === " + quoted(text);
}

std::string button(const std::string& text) {
    return "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === " + quoted(text) + ")";
}

std::string enabled_button(const std::string& text) {
    return "(" + button(text) + " && !" + button(text) + ".disabled)";
}

// The text of the whole page, for failure messages.
std::string page_text(E2eSession& page) {
    return run(page, "return document.body.textContent;").dump();
}

// The number shown over a count's label on the check screen ("" when there is none).
std::string count_over(E2eSession& page, const std::string& label) {
    const Json shown = run(page,
        "const label = [...document.querySelectorAll('main *, section *')].find((e) =>"
        "  e.children.length === 0 && e.textContent.trim() === arguments[0]);"
        "return label ? label.parentElement.textContent.replace(arguments[0], '').trim() : '';",
        Json::array({label}));
    return shown.is_string() ? shown.get<std::string>() : "";
}

// A paragraph that holds `part`, whole ("" when there is none).
std::string paragraph_with(E2eSession& page, const std::string& part) {
    const Json shown = run(page,
        "const p = [...document.querySelectorAll('p')].find((e) => e.textContent.includes(arguments[0]));"
        "return p ? p.textContent : '';",
        Json::array({part}));
    return shown.is_string() ? shown.get<std::string>() : "";
}

void press(E2eSession& page, const std::string& text) {
    ASSERT_TRUE(page.wait_until(enabled_button(text))) << "no enabled \"" << text << "\": " << page_text(page);
    ASSERT_TRUE(page.execute(button(text) + ".click();"));
}

// Sets the value of the field `selector` names as the seller would (React sees the event).
void type_into(E2eSession& page, const std::string& selector, const std::string& text) {
    ASSERT_TRUE(page.execute("const field = document.querySelector(arguments[0]);"
                             "const kind = field instanceof HTMLSelectElement ? HTMLSelectElement : HTMLInputElement;"
                             "Object.getOwnPropertyDescriptor(kind.prototype, 'value').set.call(field, arguments[1]);"
                             "field.dispatchEvent(new Event(field instanceof HTMLSelectElement ? 'change' : 'input',"
                             "  { bubbles: true }));",
                             Json::array({selector, text})));
}

fs::path artifacts_folder(const std::string& theme) {
    const char* root = std::getenv("VD_E2E_ARTIFACTS");
    const fs::path base = root != nullptr && *root != '\0' ? fs::path(root) : fs::current_path() / "e2e-artifacts";
    return base / "journey" / theme;
}

void keep_screenshot(E2eSession& page, const std::string& theme, const std::string& name) {
    // Painted before the picture is taken.
    (void)page.execute_async("const done = arguments[arguments.length - 1];"
                             "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    const auto png = page.screenshot_png();
    ASSERT_TRUE(png.has_value()) << png.error();
    const fs::path folder = artifacts_folder(theme);
    fs::create_directories(folder);
    std::ofstream(folder / (name + ".png"), std::ios::binary) << *png;
}

// Holds the PUT of one number (from 1) in the middle of its body until released. The fake
// keeps the callback, so its state outlives this object.
class PutHold {
public:
    PutHold(FakeMarketplace& fake, int number) {
        fake.on_put_bytes(1, [state = m_state, number](const FakeRequest&) {
            std::unique_lock lock(state->mutex);
            if (++state->seen != number) return;
            state->holding = true;
            state->changed.notify_all();
            // Never longer than a minute, so a failed test cannot hang the fake.
            state->changed.wait_for(lock, std::chrono::minutes(1), [&] { return state->released; });
            state->holding = false;
        });
    }
    ~PutHold() { release(); }
    PutHold(const PutHold&) = delete;
    PutHold& operator=(const PutHold&) = delete;

    bool wait_holding() {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_state->holding; });
    }
    void release() {
        std::lock_guard lock(m_state->mutex);
        m_state->released = true;
        m_state->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int seen = 0;
        bool holding = false;
        bool released = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// One seller's computer: no key in the session's keyring, its own HOME with the https
// handler, a fresh copy of the export, the dialog answers, and a fresh fake marketplace
// without stores.
struct Computer {
    Computer() {
        app::PasswordStore keyring(app::new_libsecret_store());
        EXPECT_TRUE(app::sign_out(keyring).has_value());
        const fs::path applications = home.path() / ".local/share/applications";
        fs::create_directories(applications);
        fs::create_directories(home.path() / ".config");
        const fs::path script = home.path() / "open-url.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.native() << "'\n";
        ::chmod(script.c_str(), 0755);
        std::ofstream(applications / "vd-journey-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Journey browser\nNoDisplay=true\n"
            << "MimeType=x-scheme-handler/https;\nExec=" << script.native() << " %u\n";
        std::ofstream(home.path() / ".config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=vd-journey-browser.desktop\n";
        EXPECT_EQ(write_two_part_export(exported.path()), "");
        std::ofstream out(answers);
        for (int i = 0; i < 4; ++i) out << Json(exported.path().native()).dump() << '\n';
    }

    void set_env(ScopedEnv& env, const std::string& gtk_theme) const {
        env.set("HOME", home.path().native());
        env.set("XDG_CONFIG_HOME", (home.path() / ".config").native());
        env.set("XDG_DATA_HOME", (home.path() / ".local/share").native());
        env.set("XDG_CACHE_HOME", (home.path() / ".cache").native());
        env.set("VELDRAMART_GATEWAY_URL", fake.base_url());
        env.set("VD_E2E_DIALOG_ANSWERS", answers.native());
        env.set("VD_E2E_DIALOG_LOG", dialog_log.native());
        env.set("GTK_THEME", gtk_theme);
    }

    TempFolder home{"vd-journey-home"};
    TempFolder exported{"vd-journey-export"};
    const fs::path opened = home.path() / "opened-urls.txt";
    const fs::path answers = home.path() / "dialog-answers.jsonl";
    const fs::path dialog_log = home.path() / "dialog-log.jsonl";
    FakeMarketplace fake;
};

std::unique_ptr<E2eSession> start_program(bool& skip, std::string& reason) {
    auto started = E2eSession::start(VD_E2E_PROGRAM);
    skip = started.skip;
    reason = started.reason;
    if (started.session && !started.session->set_window_size(1280, 1000)) {
        reason = "the window would not take its size";
        return nullptr;
    }
    return std::move(started.session);
}

#define START_PROGRAM(page)                                  \
    bool skip_ = false;                                      \
    std::string reason_;                                     \
    auto page = start_program(skip_, reason_);               \
    if (!page) {                                             \
        if (skip_) GTEST_SKIP() << reason_;                  \
        FAIL() << reason_;                                   \
    }

// Steps 1 to 3: signed in, the export chosen, R3's subject saved, the reviews agreed to.
void sign_in_check_and_agree(E2eSession& page, const std::string& theme, const fs::path& dialog_log) {
    ASSERT_TRUE(page.wait_until(heading_is("Bring Your Products to Veldramart")));
    keep_screenshot(page, theme, "1-welcome");
    press(page, "Get started");
    ASSERT_TRUE(page.wait_until(heading_is("Sign In With Your Veldramart API Key")));
    type_into(page, "input[type=password]", FAKE_PAID_KEY);
    keep_screenshot(page, theme, "2-signin");
    press(page, "Sign in");
    ASSERT_TRUE(page.wait_until(heading_is("Choose Where Your Products Are Now"))) << page_text(page);
    ASSERT_TRUE(page.execute("[...document.querySelectorAll('button.source')].find((b) =>"
                             "  b.querySelector('.source-title').textContent === 'My TpT export').click();"));
    keep_screenshot(page, theme, "3-source");
    press(page, "Next");
    ASSERT_TRUE(page.wait_until("document.querySelector('h1') && document.querySelector('.actions button.primary')"));
    keep_screenshot(page, theme, "4-pick");
    ASSERT_TRUE(page.execute("document.querySelector('.actions button.primary').click();"));

    // R3 has a subject the marketplace lacks, and no guess.
    ASSERT_TRUE(page.wait_until(heading_is("Choose a Few Subjects"))) << page_text(page);
    const std::string asked = util::read_whole_file(dialog_log).value_or("");
    EXPECT_EQ(util::parse_json(asked.substr(0, asked.find('\n'))).value_or(Json())["directory"], true) << asked;
    EXPECT_EQ(count_over(page, "products"), "3");
    EXPECT_EQ(count_over(page, "bundles"), "1");
    EXPECT_EQ(count_over(page, "reviews"), "2");
    EXPECT_EQ(run(page, "return document.querySelectorAll('select').length;"), 1);
    EXPECT_EQ(run(page, "return document.querySelector('select').value;"), "");
    EXPECT_EQ(run(page, "return " + button("Save subjects") + ".disabled;"), true);
    keep_screenshot(page, theme, "5-check-subjects");
    type_into(page, "select", "Math");
    press(page, "Save subjects");
    ASSERT_TRUE(page.wait_until(heading_is("Everything Checks Out"))) << page_text(page);
    EXPECT_EQ(run(page, "const summary = document.querySelector('details summary');"
                                    "return summary !== null && summary.textContent.endsWith(' about your export');"),
              true)
        << page_text(page);
    keep_screenshot(page, theme, "6-check-clean");

    press(page, "Next");
    ASSERT_TRUE(page.wait_until(heading_is("Bring Your 2 Reviews Too"))) << page_text(page);
    EXPECT_EQ(run(page, "return " + button("Agree and continue") + ".disabled;"), true);
    type_into(page, "input[placeholder=\"I agree\"]", "I agree");
    keep_screenshot(page, theme, "7-agree");
    press(page, "Agree and continue");
    ASSERT_TRUE(page.wait_until(heading_is("Start Your Upload"))) << page_text(page);
    EXPECT_TRUE(paragraph_with(page, " in all.").ends_with(" Your reviews come too.")) << page_text(page);
    keep_screenshot(page, theme, "8-upload-start");
}

const std::string DONE_SENTENCE_END = " arrived as drafts. Open your store on Veldramart to look them over and publish.";

// The items of one bulk-import body: its bundles, else its resources; none in a body of
// reviews or questions, which carries its item only as a reference.
std::vector<std::string> items_of(const Json& body) {
    std::vector<std::string> ids;
    if (!body.is_object() || body.contains("reviews") || body.contains("q-and-a")) return ids;
    const char* table = body.contains("bundles") ? "bundles" : "resources";
    if (body.contains(table) && body[table].is_array()) {
        for (const Json& row : body[table]) ids.push_back(row.value("source_id", ""));
    }
    return ids;
}

// How many bulk-import bodies carry a row of `table` about `source_id`.
int bodies_with(const std::vector<FakeRequest>& imports, const char* table, const std::string& source_id) {
    int count = 0;
    for (const FakeRequest& request : imports) {
        if (!request.json_body || !request.json_body->contains(table)) continue;
        for (const Json& row : (*request.json_body)[table]) {
            if (row.value("source_id", "") == source_id) {
                ++count;
                break;
            }
        }
    }
    return count;
}

// Step 5: the marketplace holds the export once, with the agreement on file.
void expect_export_arrived_once(FakeMarketplace& fake) {
    const auto store_posts = fake.requests("POST", "/stores");
    ASSERT_EQ(store_posts.size(), 1u);
    EXPECT_EQ(store_posts[0].json_body.value_or(Json())["store_name"], TWO_PART_STORE_NAME);

    std::map<std::string, std::string> kinds;  // source_id -> kind
    std::map<std::string, std::string> ids;    // resource_id -> source_id
    for (const Json& item : fake.resources()) {
        kinds[item["source_id"]] = item["kind"];
        ids[item["resource_id"]] = item["source_id"];
    }
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                         {"B1", "bundle"}, {"R1", "resource"}, {"R2", "resource"}, {"R3", "resource"}}));
    const auto imports = fake.requests("POST", "/stores/*/bulk-imports");
    std::map<std::string, int> sent;
    for (const FakeRequest& request : imports) {
        for (const std::string& id : items_of(request.json_body.value_or(Json()))) ++sent[id];
    }
    EXPECT_EQ(sent, (std::map<std::string, int>{{"B1", 1}, {"R1", 1}, {"R2", 1}, {"R3", 1}}));
    EXPECT_EQ(bodies_with(imports, "reviews", "R1"), 1);
    EXPECT_EQ(bodies_with(imports, "reviews", "B1"), 1);
    EXPECT_EQ(bodies_with(imports, "reviews", "R2") + bodies_with(imports, "reviews", "R3"), 0);
    EXPECT_EQ(bodies_with(imports, "q-and-a", "R3"), 1);
    for (const auto& [resource_id, source_id] : ids) {
        EXPECT_EQ(fake.reviews_of(resource_id).size(), source_id == "R1" || source_id == "B1" ? 1u : 0u) << source_id;
        EXPECT_EQ(fake.questions_of(resource_id).size(), source_id == "R3" ? 1u : 0u) << source_id;
    }

    // Every file by exactly one PUT, with the export's bytes.
    EXPECT_EQ(fake.requests("PUT", "/stores/*/bulk-imports/*/files/*").size(), 5u);
    std::multiset<std::pair<std::string, std::string>> stored;
    for (const StoredFile& file : fake.stored_files()) {
        const std::string owner = ids.contains(file.resource_id) ? ids[file.resource_id] : file.resource_id;
        stored.insert({owner, file.path});
        const std::string& bytes = two_part_export_file(file.path);
        EXPECT_EQ(file.size, bytes.size()) << owner << " " << file.path;
        EXPECT_EQ(file.sha512, util::sha512_hex(bytes)) << owner << " " << file.path;
    }
    EXPECT_EQ(stored, (std::multiset<std::pair<std::string, std::string>>{{"B1", "images/c1.png"},
                                                                          {"R1", "files/r1.pdf"},
                                                                          {"R1", "images/c1.png"},
                                                                          {"R2", "images/c2.png"},
                                                                          {"R3", "images/c1.png"}}));

    httplib::Client client("127.0.0.1", fake.port());
    const auto on_file = client.Get("/v1/vdbulk/agreements?agreement_sha256=" + checks::hash_agreement_text(),
                                    httplib::Headers{{"X-Veldramart-Api-Key", FAKE_PAID_KEY}});
    ASSERT_TRUE(on_file);
    EXPECT_EQ(util::parse_json(on_file->body).value_or(Json())["accepted"], true) << on_file->body;
}

TEST(Journey, LightFromSignInToDoneAndNothingTwice) {
    Computer computer;
    ScopedEnv env;  // the driver and the program inherit it
    computer.set_env(env, "Adwaita");
    {
        START_PROGRAM(page);
        sign_in_check_and_agree(*page, "light", computer.dialog_log);
        if (HasFatalFailure()) return;

        // Step 4: the upload, its end, and the marketplace's website.
        press(*page, "Start upload");
        ASSERT_TRUE(page->wait_until(heading_is("Your Products Are on Veldramart"))) << page_text(*page);
        EXPECT_EQ(paragraph_with(*page, DONE_SENTENCE_END), "3 products, 1 bundle and 2 reviews" + DONE_SENTENCE_END);
        keep_screenshot(*page, "light", "9-upload-done");
        press(*page, "Open Veldramart");
        std::string opened;
        for (int tries = 0; tries < 100 && opened.empty(); ++tries) {
            opened = util::read_whole_file(computer.opened).value_or("");
            if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(opened, std::string(VD_SITE_URL) + "\n");
        EXPECT_TRUE(page->wait_until(heading_is("Your Products Are on Veldramart")));

        expect_export_arrived_once(computer.fake);
        if (HasFatalFailure()) return;
    }

    // Step 6: closed and started again, the same folder sends nothing.
    computer.fake.clear_log();
    START_PROGRAM(page);
    ASSERT_TRUE(page->wait_until("document.querySelector('header') &&"
                                 "document.querySelector('header').textContent.includes(" +
                                 quoted(TWO_PART_STORE_NAME) + ")"))
        << page_text(*page);
    press(*page, "Get started");
    ASSERT_TRUE(page->wait_until(heading_is("Choose Where Your Products Are Now"))) << page_text(*page);
    ASSERT_TRUE(page->execute("[...document.querySelectorAll('button.source')].find((b) =>"
                              "  b.querySelector('.source-title').textContent === 'My TpT export').click();"));
    press(*page, "Next");
    ASSERT_TRUE(page->wait_until("document.querySelector('.actions button.primary')"));
    ASSERT_TRUE(page->execute("document.querySelector('.actions button.primary').click();"));
    ASSERT_TRUE(page->wait_until(heading_is("Everything Checks Out"))) << page_text(*page);
    press(*page, "Next");
    ASSERT_TRUE(page->wait_until(heading_is("Start Your Upload"))) << page_text(*page);
    press(*page, "Start upload");
    ASSERT_TRUE(page->wait_until(heading_is("Your Products Are on Veldramart"))) << page_text(*page);
    EXPECT_EQ(paragraph_with(*page, DONE_SENTENCE_END), "0 products, 0 bundles and 0 reviews" + DONE_SENTENCE_END);
    EXPECT_EQ(computer.fake.requests("POST", "/stores").size(), 0u);
    EXPECT_EQ(computer.fake.requests("POST", "/stores/*/bulk-imports").size(), 0u);
    EXPECT_EQ(computer.fake.requests("PUT", "/stores/*/bulk-imports/*/files/*").size(), 0u);
}

// Sends `count` "upload-progress" payloads from one task and answers, measured in the page,
// how long until the last one shows and the longest gap of a 50 ms page timer meanwhile.
Json progress_burst(E2eSession& page, int count) {
    auto measured = page.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const count = arguments[0];"
        "const payloads = [];"
        "for (let i = 1; i <= count; i += 1) {"
        "  payloads.push({ phase: 'uploading', file: '', done_bytes: i, total_bytes: count,"
        "                  done_files: i, total_files: count, message: '' });"
        "}"
        "const files = count.toLocaleString() + ' of ' + count.toLocaleString() + ' files';"
        "const shows = () => {"
        "  const bar = document.querySelector('[role=progressbar]');"
        "  return bar !== null && bar.getAttribute('aria-valuenow') === '100' &&"
        "    bar.parentElement.textContent.includes(files);"
        "};"
        "let last = performance.now();"
        "let gap = 0;"
        "const timer = setInterval(() => {"
        "  const now = performance.now(); gap = Math.max(gap, now - last); last = now;"
        "}, 50);"
        "let finished = false;"
        "const start = performance.now();"
        "const observer = new MutationObserver(() => check());"
        "function check() {"
        "  if (finished || !shows()) return;"
        "  finished = true;"
        "  const now = performance.now();"
        "  gap = Math.max(gap, now - last);"
        "  clearInterval(timer); observer.disconnect();"
        "  done({ ms: now - start, gap });"
        "}"
        "observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });"
        "window.vd.invoke('e2e_emit_many', { name: 'upload-progress', payloads }).then(check,"
        "  (e) => { finished = true; clearInterval(timer); observer.disconnect(); done({ error: String(e) }); });",
        Json::array({count}));
    return measured ? *measured : Json{{"error", measured.error()}};
}

TEST(Journey, DarkScreensProgressBurstAndPauseWithAFileInFlight) {
    Computer computer;
    ScopedEnv env;
    computer.set_env(env, "Adwaita:dark");
    START_PROGRAM(page);
    ASSERT_TRUE(page->wait_until(heading_is("Bring Your Products to Veldramart")));
    EXPECT_EQ(run(*page, "return getComputedStyle(document.body).backgroundColor;"), "rgb(18, 24, 38)");
    sign_in_check_and_agree(*page, "dark", computer.dialog_log);
    if (HasFatalFailure()) return;

    // The burst: 100, then 10,000 payloads from one task each.
    const Json small = progress_burst(*page, 100);
    const Json large = progress_burst(*page, 10'000);
    ASSERT_FALSE(small.contains("error") || large.contains("error")) << small << large;
    const double time_ratio = large["ms"].get<double>() / std::max(small["ms"].get<double>(), 1.0);
    const double gap_ratio = large["gap"].get<double>() / std::max(small["gap"].get<double>(), 50.0);
    std::printf("progress burst: time ratio %.1f, gap ratio %.2f\n", time_ratio, gap_ratio);
    std::printf("  (100: %.1f ms, longest gap %.1f ms; 10000: %.1f ms, longest gap %.1f ms)\n",
                small["ms"].get<double>(), small["gap"].get<double>(), large["ms"].get<double>(),
                large["gap"].get<double>());
    EXPECT_LE(time_ratio, 150.0);
    EXPECT_LE(gap_ratio, 4.0);
    keep_screenshot(*page, "dark", "9-upload-burst");

    // A closing "failed" shows its box.
    const std::string failed = "2 item(s) didn't upload.";
    ASSERT_TRUE(page->invoke("e2e_emit", Json{{"name", "upload-finished"},
                                              {"payload", Json{{"phase", "failed"}, {"message", failed}, {"outcome", nullptr}}}}));
    ASSERT_TRUE(page->wait_until("[...document.querySelectorAll('[role=alert]')].some((a) => a.textContent.includes(" +
                                 quoted(failed) + "))"))
        << page_text(*page);
    keep_screenshot(*page, "dark", "10-upload-failed");

    // The second file held in flight: "Pause" takes effect only after it arrived.
    PutHold hold(computer.fake, 2);
    press(*page, "Resume upload");
    ASSERT_TRUE(hold.wait_holding());
    ASSERT_TRUE(page->wait_until("(() => { const bar = document.querySelector('[role=progressbar]');"
                                 "  const value = bar ? Number(bar.getAttribute('aria-valuenow')) : 0;"
                                 "  return value > 0 && value < 100; })()"))
        << page_text(*page);
    EXPECT_TRUE(page->wait_until(heading_is("Uploading Your Products")));
    keep_screenshot(*page, "dark", "11-uploading");
    press(*page, "Pause");
    // Commands are taken in order: once this answers, the page's own pause has arrived.
    ASSERT_TRUE(page->invoke("pause_upload"));
    hold.release();
    ASSERT_TRUE(page->wait_until(heading_is("Upload Paused"))) << page_text(*page);
    EXPECT_TRUE(page->wait_until(enabled_button("Resume upload")));
    EXPECT_EQ(run(*page, "return document.querySelectorAll('[role=alert]').length;"), 0);
    keep_screenshot(*page, "dark", "12-upload-paused");
    press(*page, "Resume upload");
    ASSERT_TRUE(page->wait_until(heading_is("Your Products Are on Veldramart"))) << page_text(*page);
    keep_screenshot(*page, "dark", "13-upload-done");
    expect_export_arrived_once(computer.fake);
}

}  // namespace
}  // namespace vd::test
