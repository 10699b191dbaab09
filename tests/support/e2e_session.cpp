#include "tests/support/e2e_session.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace vd::test {

namespace {

using namespace std::chrono_literals;

constexpr auto START_WAIT = 20s;

std::string find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        const std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    }
    return {};
}

// The environment of a child: ours with `extra` set ("NAME=value" each).
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto& e : extra) {
            const std::string_view name = std::string_view(e).substr(0, e.find('=') + 1);
            replaced = replaced || text.starts_with(name);
        }
        if (!replaced) {
            out.emplace_back(text);
        }
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// Starts `argv` with `env`; the child gets SIGTERM when this process ends. `keep_fd` (if
// not -1) becomes fd 3 in the child; `quiet` sends its output to /dev/null, else `output_fd`
// (if not -1) receives it.
Result<pid_t, std::string> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 int keep_fd, bool quiet, int output_fd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    const int null_fd = quiet ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (null_fd >= 0) {
            ::close(null_fd);
        }
        return fail(std::string("fork failed"));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        if (keep_fd >= 0) {
            if (keep_fd == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else {
                ::dup2(keep_fd, 3);
            }
        }
        if (null_fd >= 0) {
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        } else if (output_fd >= 0) {
            ::dup2(output_fd, 1);
            ::dup2(output_fd, 2);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (null_fd >= 0) {
        ::close(null_fd);
    }
    return pid;
}

// Reads the display number Xvfb writes to its -displayfd pipe.
Result<std::string, std::string> read_display(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + START_WAIT;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return fail(std::string("Xvfb did not report its display"));
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buf[32];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return fail(std::string("Xvfb ended before it reported its display"));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return ":" + text.substr(0, text.find('\n'));
}

}  // namespace

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        m_pid = other.m_pid;
        other.m_pid = -1;
    }
    return *this;
}

int ChildProcess::wait_exit() {
    if (m_pid <= 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::optional<int> ChildProcess::try_exit() {
    if (m_pid <= 0) {
        return -1;
    }
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(m_pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == 0) {
        return std::nullopt;
    }
    m_pid = -1;
    if (done < 0) {
        return -1;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

Result<ChildProcess, std::string> start_process(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& environment) {
    auto pid = spawn(argv, child_environment(environment), -1, false);
    if (!pid) {
        return fail(pid.error());
    }
    return ChildProcess(*pid);
}

DisplayStart TestDisplay::start() {
    DisplayStart out;
    std::unique_ptr<TestDisplay> display(new TestDisplay());
    const char* name = std::getenv("DISPLAY");
    if (name != nullptr && *name != '\0') {
        display->m_name = name;
        out.display = std::move(display);
        return out;
    }
    const std::string xvfb = find_program("Xvfb");
    if (xvfb.empty()) {
        out.skip = true;
        out.reason = "no display: DISPLAY is unset and Xvfb is not installed";
        return out;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        out.reason = "no pipe for Xvfb";
        return out;
    }
    auto pid = spawn({xvfb, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                     child_environment({}), fds[1], true);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        out.reason = pid.error();
        return out;
    }
    display->m_xvfb = ChildProcess(*pid);
    auto number = read_display(fds[0]);
    ::close(fds[0]);
    if (!number) {
        out.reason = number.error();
        return out;
    }
    display->m_name = *number;
    out.display = std::move(display);
    return out;
}

bool ChildProcess::running() const {
    return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0;
}

void ChildProcess::stop() {
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(m_pid, nullptr, WNOHANG) != 0) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

E2eStart E2eSession::start(const std::string& program, const E2eOptions& start_options) {
    E2eStart out;
    std::unique_ptr<E2eSession> session(new E2eSession());

    auto display = TestDisplay::start();
    if (!display.display) {
        out.skip = display.skip;
        out.reason = display.reason;
        return out;
    }
    session->m_display = std::move(display.display);

    const std::string driver = find_program("WebKitWebDriver");
    if (driver.empty()) {
        out.skip = true;
        out.reason = "WebKitWebDriver is not installed";
        return out;
    }
    session->m_port = free_port();
    int output_fd = -1;
    if (!start_options.output_path.empty()) {
        output_fd = ::open(start_options.output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (output_fd < 0) {
            out.reason = "cannot open " + start_options.output_path;
            return out;
        }
    }
    auto pid = spawn({driver, "--port=" + std::to_string(session->m_port)},
                     child_environment({"DISPLAY=" + session->m_display->name(), "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"}), -1,
                     false, output_fd);
    if (output_fd >= 0) {
        ::close(output_fd);
    }
    if (!pid) {
        out.reason = pid.error();
        return out;
    }
    session->m_driver = ChildProcess(*pid);
    const auto deadline = std::chrono::steady_clock::now() + START_WAIT;
    while (!session->command("GET", "/status")) {
        if (std::chrono::steady_clock::now() > deadline || !session->m_driver.running()) {
            out.reason = "WebKitWebDriver did not answer";
            return out;
        }
        std::this_thread::sleep_for(100ms);
    }

    Json options = Json::object();
    options["binary"] = program;
    options["args"] = Json::array({"--automation"});
    for (const auto& arg : start_options.program_args) {
        options["args"].push_back(arg);
    }
    Json body = Json::object();
    body["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"] = options;
    auto created = session->command("POST", "/session", body);
    if (!created || !created->is_object() || !created->contains("sessionId")) {
        out.reason = "no WebDriver session: " + (created ? util::dump_compact(*created) : created.error());
        return out;
    }
    session->m_session = (*created)["sessionId"].get<std::string>();
    if (!session->wait_until("document.readyState === 'complete' && location.href.startsWith('veldramart://') && "
                             "typeof window.vd === 'object'")) {
        out.reason = "the program's page did not load";
        return out;
    }
    out.session = std::move(session);
    return out;
}

E2eSession::~E2eSession() {
    if (!m_session.empty()) {
        (void)command("DELETE", "/session/" + m_session);
    }
    m_driver.stop();
    m_display.reset();
}

Result<Json, std::string> E2eSession::command(std::string_view method, const std::string& path, const Json& body) {
    httplib::Client client("127.0.0.1", m_port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(120, 0);
    httplib::Result answer = method == "GET"      ? client.Get(path)
                             : method == "DELETE" ? client.Delete(path)
                                                  : client.Post(path, util::dump_compact(body), "application/json");
    if (!answer) {
        return fail("no answer from WebKitWebDriver: " + httplib::to_string(answer.error()));
    }
    auto parsed = util::parse_json(answer->body);
    if (!parsed || !parsed->is_object() || !parsed->contains("value")) {
        return fail("unreadable WebDriver answer: " + answer->body);
    }
    Json value = (*parsed)["value"];
    if (answer->status != 200) {
        const std::string error = value.is_object() && value.contains("error") ? util::dump_compact(value["error"]) : "";
        const std::string message = value.is_object() && value.contains("message") ? util::dump_compact(value["message"]) : "";
        return fail(error + ": " + message);
    }
    return value;
}

Result<Json, std::string> E2eSession::execute(std::string_view script, const Json& args) {
    Json body = Json::object();
    body["script"] = std::string(script);
    body["args"] = args;
    return command("POST", "/session/" + m_session + "/execute/sync", body);
}

Result<Json, std::string> E2eSession::execute_async(std::string_view script, const Json& args) {
    Json body = Json::object();
    body["script"] = std::string(script);
    body["args"] = args;
    return command("POST", "/session/" + m_session + "/execute/async", body);
}

Result<Json, std::string> E2eSession::invoke(std::string_view command_name, const Json& args) {
    auto answer = execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.vd.invoke(arguments[0], arguments[1]).then("
        "  (value) => done({ ok: true, value: value === undefined ? null : value }),"
        "  (error) => done({ ok: false, error: typeof error === 'string' ? error : 'not a string: ' + String(error) }));",
        Json::array({std::string(command_name), args}));
    if (!answer) {
        return fail("WebDriver: " + answer.error());
    }
    if ((*answer)["ok"].get<bool>()) {
        return (*answer)["value"];
    }
    return fail((*answer)["error"].get<std::string>());
}

bool E2eSession::wait_until(std::string_view condition) {
    const auto deadline = std::chrono::steady_clock::now() + START_WAIT;
    const std::string script = "return !!(" + std::string(condition) + ");";
    while (std::chrono::steady_clock::now() < deadline) {
        auto value = execute(script);
        if (value && value->is_boolean() && value->get<bool>()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

Result<Json, std::string> E2eSession::window_rect() {
    return command("GET", "/session/" + m_session + "/window/rect");
}

Result<Json, std::string> E2eSession::set_window_size(int width, int height) {
    Json body = Json::object();
    body["width"] = width;
    body["height"] = height;
    return command("POST", "/session/" + m_session + "/window/rect", body);
}

Result<std::string, std::string> E2eSession::screenshot_png() {
    auto value = command("GET", "/session/" + m_session + "/screenshot");
    if (!value) {
        return fail(value.error());
    }
    if (!value->is_string()) {
        return fail(std::string("the screenshot is not Base64 text"));
    }
    const std::string text = value->get<std::string>();
    // Base64 decode (standard alphabet, padded).
    std::string out;
    int bits = 0;
    std::uint32_t buffer = 0;
    for (char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        if (v < 0) {
            continue;
        }
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

}  // namespace vd::test
