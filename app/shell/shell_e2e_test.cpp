// End-to-end tests of the desktop program: its twin driven through WebKitWebDriver under
// Xvfb, and the shipped program started directly.
#include "tests/support/e2e_session.hpp"

#include "vd-core/format/tables.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace vd::test {
namespace {

#define START_E2E(page)                                \
    auto started_ = E2eSession::start(VD_E2E_PROGRAM); \
    if (!started_.session) {                           \
        if (started_.skip) {                           \
            GTEST_SKIP() << started_.reason;           \
        }                                              \
        FAIL() << started_.reason;                     \
    }                                                  \
    E2eSession& page = *started_.session

Json value_of(const Result<Json, std::string>& result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? *result : Json();
}

TEST(ShellEndToEnd, WindowShowsOwnPageAtItsSizes) {
    START_E2E(page);
    EXPECT_EQ(value_of(page.execute("return location.href;")), "veldramart://localhost/index.html");
    EXPECT_EQ(value_of(page.execute("return document.title;")), "Veldramart Uploader");

    const Json rect = value_of(page.window_rect());
    EXPECT_EQ(rect["width"], 980);
    EXPECT_EQ(rect["height"], 720);
    const Json resized = value_of(page.set_window_size(600, 400));
    EXPECT_EQ(resized["width"], 720);
    EXPECT_EQ(resized["height"], 560);

    const auto png = page.screenshot_png();
    ASSERT_TRUE(png.has_value()) << png.error();
    EXPECT_EQ(png->substr(1, 3), "PNG");
    if (const char* folder = std::getenv("VD_SCREENSHOT_DIR")) {
        std::ofstream(std::string(folder) + "/main-window.png", std::ios::binary) << *png;
    }
}

TEST(ShellEndToEnd, BridgeAnswersCommandsFeaturesAndEvents) {
    START_E2E(page);
    Json expected = Json::array();
    for (const auto name : format::SUBJECT_NAMES) {
        expected.push_back(std::string(name));
    }
    EXPECT_EQ(value_of(page.invoke("subject_list")), expected);

    const auto wrong_case = page.invoke("Subject_list");
    ASSERT_FALSE(wrong_case.has_value());
    EXPECT_EQ(wrong_case.error(), "Command Subject_list not found");

    const auto missing = page.invoke("check_folder");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "invalid args `path` for command `check_folder`: command check_folder missing required key path");

    EXPECT_EQ(value_of(page.invoke("plugin:app|name")), "Veldramart Uploader");
    EXPECT_EQ(value_of(page.invoke("plugin:app|version")), "0.2.2");
    const struct {
        const char* command;
        const char* error;
    } refused[] = {
        {"plugin:dialog|save", "Not allowed: plugin:dialog|save"},
        {"plugin:window|set_size", "Not allowed: plugin:window|set_size"},
        {"plugin:window|title", "Not available: plugin:window|title"},
    };
    for (const auto& c : refused) {
        const auto answer = page.invoke(c.command);
        ASSERT_FALSE(answer.has_value()) << c.command;
        EXPECT_EQ(answer.error(), c.error);
    }
    const auto file_url = page.invoke("plugin:opener|open_url", Json{{"url", "file:///etc/hosts"}});
    ASSERT_FALSE(file_url.has_value());
    EXPECT_EQ(file_url.error(), "Not allowed to open url file:///etc/hosts");

    // An event sent from a pool thread reaches the page's listener unchanged, before the
    // answer of the task that sent it.
    const std::string payload = "quote \" backslash \\ line\nfeed \u2028 </script> end";
    const auto heard = page.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const seen = [];"
        "window.vd.listen('e2e-check', (p) => seen.push({ heard: p }))"
        "  .then(() => window.vd.invoke('e2e_emit', { name: 'e2e-check', payload: arguments[0] }))"
        "  .then((answer) => { seen.push({ answer }); done(seen); })"
        "  .catch((e) => done({ error: String(e) }));",
        Json::array({payload}));
    EXPECT_EQ(value_of(heard), Json::array({Json{{"heard", payload}}, Json{{"answer", nullptr}}}));

    // A burst larger than the page takes at once still reaches it whole before the answer.
    const auto burst = page.execute_async(
        "const done = arguments[arguments.length - 1];"
        "let count = 0;"
        "const payloads = Array.from({ length: 3000 }, (_, i) => i);"
        "window.vd.listen('e2e-burst', () => { count += 1; })"
        "  .then(() => window.vd.invoke('e2e_emit_many', { name: 'e2e-burst', payloads }))"
        "  .then(() => done(count))"
        "  .catch((e) => done({ error: String(e) }));");
    EXPECT_EQ(value_of(burst), 3000);
    const auto bad_name = page.invoke("e2e_emit", Json{{"name", "bad name"}, {"payload", 1}});
    ASSERT_FALSE(bad_name.has_value());
    EXPECT_EQ(bad_name.error(), "invalid event name \"bad name\"");
}

TEST(ShellEndToEnd, PolicyHoldsInThePage) {
    httplib::Server server;
    std::atomic<int> requests{0};
    server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("not really a picture", "image/png");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    {
        START_E2E(page);
        // Navigation away from the program's own page is refused.
        const std::string away = "http://127.0.0.1:" + std::to_string(port) + "/away";
        EXPECT_TRUE(page.execute("window.location.assign(arguments[0]); return true;", Json::array({away})));
        const auto eval = page.execute("try { eval('1'); return 'ran'; } catch (e) { return e.name; }");
        EXPECT_EQ(value_of(eval), "EvalError");

        const std::string load_image =
            "const done = arguments[arguments.length - 1];"
            "const img = new Image();"
            "img.onload = () => done('loaded');"
            "img.onerror = () => done('blocked');"
            "img.src = arguments[0];";
        const std::string data_png =
            "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
        EXPECT_EQ(value_of(page.execute_async(load_image, Json::array({data_png}))), "loaded");
        const std::string remote = "http://127.0.0.1:" + std::to_string(port) + "/pixel.png";
        EXPECT_EQ(value_of(page.execute_async(load_image, Json::array({remote}))), "blocked");

        // A timer given as text is refused; the one after it (a function) still runs.
        const auto timer = page.execute_async(
            "const done = arguments[arguments.length - 1];"
            "setTimeout('window.ran = 1', 0);"
            "setTimeout(() => done(window.ran === undefined), 20);");
        EXPECT_EQ(value_of(timer), true);
        EXPECT_EQ(value_of(page.execute("return location.href;")), "veldramart://localhost/index.html");
    }
    server.stop();
    serving.join();
    EXPECT_EQ(requests.load(), 0);
}

TEST(ShellProgram, ExitsWithTheShellLineWithoutADisplay) {
    const std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + VD_SHELL_PROGRAM + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        output += buf;
    }
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_TRUE(output.starts_with("error while running the desktop application: ")) << output;
}

// True once the process catches SIGTERM (its handler is in place).
bool catches_sigterm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("SigCgt:")) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask & (1ULL << (SIGTERM - 1))) != 0;
        }
    }
    return false;
}

// The shipped program on a display of its own.
class ShellOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = TestDisplay::start();
        if (!started.display) {
            if (started.skip) {
                GTEST_SKIP() << started.reason;
            }
            FAIL() << started.reason;
        }
        m_display = std::move(started.display);
        auto program = start_process({VD_SHELL_PROGRAM}, {"DISPLAY=" + m_display->name(), "NO_AT_BRIDGE=1"});
        ASSERT_TRUE(program.has_value()) << program.error();
        m_program = std::move(*program);
    }

    std::unique_ptr<TestDisplay> m_display;
    ChildProcess m_program;
};

TEST_F(ShellOnDisplay, TerminationIsACloseRequestThatExitsZero) {
    ChildProcess* program = &m_program;
    for (int i = 0; i < 400 && !catches_sigterm(program->pid()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(catches_sigterm(program->pid()));
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait_exit(), 0);
}

// The top-level window titled `title` on `display`, or 0.
Window find_window(Display* display, Window parent, const std::string& title) {
    Window root_return = 0;
    Window parent_return = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count) == 0) {
        return 0;
    }
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
            if (title == name) {
                found = children[i];
            }
            XFree(name);
        }
        if (found == 0) {
            found = find_window(display, children[i], title);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// A window that goes away while the tree is walked is an error of that request only; Xlib's
// default handler would end the test.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

TEST_F(ShellOnDisplay, ClosingTheWindowExitsZero) {
    ChildProcess* program = &m_program;
    Display* x = XOpenDisplay(m_display->name().c_str());
    ASSERT_NE(x, nullptr);
    XSetErrorHandler(&ignore_x_error);
    Window window = 0;
    for (int i = 0; i < 400 && window == 0; ++i) {
        window = find_window(x, DefaultRootWindow(x), "Veldramart Uploader");
        if (window == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_NE(window, 0u);
    // What a window manager sends when the seller closes the window.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // A busy machine may start the program's main loop late; the close is sent again until
    // the program ends, as a seller would click again.
    std::optional<int> status;
    for (int attempt = 0; attempt < 20 && !status; ++attempt) {
        XSendEvent(x, window, False, NoEventMask, &event);
        XFlush(x);
        for (int i = 0; i < 30 && !(status = program->try_exit()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    XCloseDisplay(x);
    ASSERT_TRUE(status.has_value()) << "the program did not close";
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace vd::test
