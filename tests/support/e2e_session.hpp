// File: tests/support/e2e_session.hpp
// End-to-end harness for the desktop program: starts Xvfb (when DISPLAY is unset) and
// WebKitWebDriver, opens a WebDriver session that launches the program's end-to-end twin with
// "--automation", waits for the page of the program's own scheme, and drives it: scripts,
// `window.vd.invoke`, window size, screenshots. Everything it started is stopped when the
// object goes. Used by one test at a time; calls block until WebDriver answers.
//
// Use:
//   auto started = vd::test::E2eSession::start(VD_E2E_PROGRAM);
//   if (!started.session) {
//       if (started.skip) GTEST_SKIP() << started.reason;
//       FAIL() << started.reason;
//   }
//   auto& page = *started.session;
//   auto names = page.invoke("subject_list");
#pragma once

#include "vd-core/util/json.hpp"
#include "vd-core/util/result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vd::test {

// A program this harness started; stopped (SIGTERM, then SIGKILL) and reaped when it goes.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}
    ~ChildProcess() { stop(); }
    ChildProcess(ChildProcess&& other) noexcept : m_pid(other.m_pid) { other.m_pid = -1; }
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] bool running() const;
    void stop();
    // Waits for the end: the exit status, or 128 + the signal that ended it.
    int wait_exit();
    // The same without waiting: nothing while the process runs.
    [[nodiscard]] std::optional<int> try_exit();

private:
    pid_t m_pid = -1;
};

// A port on 127.0.0.1 that was free a moment ago (0 when none could be had).
[[nodiscard]] int free_port();

// Starts `argv` (argv[0] a path) with this process's environment plus `environment`
// ("NAME=value" each, replacing ours). The child gets SIGTERM when this process ends.
[[nodiscard]] Result<ChildProcess, std::string> start_process(const std::vector<std::string>& argv,
                                                              const std::vector<std::string>& environment = {});

struct DisplayStart;

// An X display for the programs under test: DISPLAY when it is set, else a fresh Xvfb
// (-displayfd), stopped when the object goes.
class TestDisplay {
public:
    [[nodiscard]] static DisplayStart start();
    [[nodiscard]] const std::string& name() const { return m_name; }

private:
    ChildProcess m_xvfb;
    std::string m_name;
};

struct DisplayStart {
    std::unique_ptr<TestDisplay> display;
    bool skip = false;  // no DISPLAY and no Xvfb
    std::string reason;
};

struct E2eStart;

struct E2eOptions {
    // When set, everything WebKitWebDriver and the program it starts write to standard
    // output and standard error goes to this file (appended).
    std::string output_path;
    // Given to the program after "--automation".
    std::vector<std::string> program_args = {};
};

class E2eSession {
public:
    // `program` is the twin's path. On failure `session` is null and `reason` says why;
    // `skip` is true when the machine lacks a display, Xvfb or WebKitWebDriver.
    [[nodiscard]] static E2eStart start(const std::string& program, const E2eOptions& options = {});
    ~E2eSession();
    E2eSession(const E2eSession&) = delete;
    E2eSession& operator=(const E2eSession&) = delete;

    // The display the program runs on (":N").
    [[nodiscard]] const std::string& display() const { return m_display->name(); }

    // A WebDriver command: the answer's "value", or the error's "error: message".
    [[nodiscard]] Result<Json, std::string> command(std::string_view method, const std::string& path,
                                                    const Json& body = Json::object());

    // Runs `script` (a function body; `arguments` holds `args`) in the page and answers what it returns.
    [[nodiscard]] Result<Json, std::string> execute(std::string_view script, const Json& args = Json::array());

    // Runs `script` with a callback as the last argument; answers what it passes to the callback.
    [[nodiscard]] Result<Json, std::string> execute_async(std::string_view script,
                                                          const Json& args = Json::array());

    // `window.vd.invoke(command, args)`: the resolved value, or the rejection (the page's
    // error text) as the error.
    [[nodiscard]] Result<Json, std::string> invoke(std::string_view command, const Json& args = Json::object());

    // Polls `condition` (a script expression) until it is truthy or about 20 s have passed.
    [[nodiscard]] bool wait_until(std::string_view condition);

    [[nodiscard]] Result<Json, std::string> window_rect();
    [[nodiscard]] Result<Json, std::string> set_window_size(int width, int height);
    // The page as PNG bytes.
    [[nodiscard]] Result<std::string, std::string> screenshot_png();

private:
    E2eSession() = default;

    std::unique_ptr<TestDisplay> m_display;
    ChildProcess m_driver;
    int m_port = 0;
    std::string m_session;
};

struct E2eStart {
    std::unique_ptr<E2eSession> session;
    bool skip = false;
    std::string reason;
};

}  // namespace vd::test
