// A 1 GiB product file through the whole program: a one-resource set checked and uploaded by
// the twin, timed in the page from the run's first "uploading" event to the one where
// `done_files` grows, against `curl -T FILE -H "Expect:"` to a fresh upload path of the same
// fake marketplace. Each round a fresh standalone fake-marketplace (its own process, on one
// port the twin was told at start), best of 3. Also the byte-tick events the page saw
// between those two events. Needs Xvfb and WebKitWebDriver, as the desktop tests do; run it
// inside scripts/secret-service-session so the program never opens the desktop's keyring.
#include "bench/bench.hpp"
#include "bench/shapes.hpp"

#ifdef VD_E2E_PROGRAM
#include "app/service.hpp"
#include "tests/support/e2e_session.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "tests/support/zip_builder.hpp"
#include "vd-core/upload/client.hpp"

#include <fmt/format.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace vd::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t FILE_SIZE = 1024 * MIB;

// Counts the run's events in the page: the first "uploading", the byte ticks after it, and
// the event where done_files grows.
constexpr const char* CAPTURE =
    "const done = arguments[arguments.length - 1];"
    "window.__vdBench = { first: null, last: null, from: 0, ticks: 0, finished: null };"
    "const b = window.__vdBench;"
    "Promise.all([window.vd.listen('upload-progress', (p) => {"
    "    const now = performance.now();"
    "    if (p.phase !== 'uploading' || b.last !== null) return;"
    "    if (b.first === null) { b.first = now; b.from = p.done_files; return; }"
    "    if (p.done_files > b.from) { b.last = now; } else { b.ticks += 1; }"
    "  }),"
    "  window.vd.listen('upload-finished', (p) => { b.finished = p; })])"
    "  .then(() => done(true), (e) => done(String(e)));";

constexpr const char* RESET =
    "Object.assign(window.__vdBench, { first: null, last: null, from: 0, ticks: 0, finished: null });";

bool make_random_file(const fs::path& path) {
    std::error_code error;
    if (fs::is_regular_file(path, error) && fs::file_size(path, error) == FILE_SIZE) return true;
    fs::create_directories(path.parent_path(), error);
    std::fprintf(stderr, "making %s\n", path.c_str());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint64_t chunk = 0; chunk < FILE_SIZE / MIB; ++chunk) {
        const std::string bytes = test::pseudo_random_bytes(MIB, chunk + 1);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return static_cast<bool>(out);
}

bool write_set(const fs::path& folder) {
    if (!make_random_file(folder / "files" / "big.pdf")) return false;
    const Json row = {{"source_id", "big"},
                      {"name_values", Json::array({Json{{"name", "source"}, {"value", "bench"}}})},
                      {"title", "One big product"},
                      {"description", "A product with a 1 GiB file."},
                      {"price_cents", 300},
                      {"subject", "Math"},
                      {"file_path", "files/big.pdf"}};
    const Json document = {{"format_version", 1},
                           {"stores", Json::array({Json{{"store_key", "bench"}, {"store_name", "Bench"}}})},
                           {"resources", Json::array({row})}};
    std::ofstream json(folder / "import.json", std::ios::binary | std::ios::trunc);
    json << util::dump_pretty(document);
    return static_cast<bool>(json);
}

// A fresh fake-marketplace process on `port`, answering once it listens; its request lines
// go to `log`.
std::optional<test::ChildProcess> start_fake(int port, const fs::path& log) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "fake-marketplace";
    auto started = test::start_process(
        {"/bin/sh", "-c", "exec \"$0\" --port \"$1\" >>\"$2\" 2>&1", program.native(), std::to_string(port), log.native()});
    if (!started) return std::nullopt;
    const upload::ApiClient client = upload::new_api_client(fmt::format("http://127.0.0.1:{}", port), test::FAKE_PAID_KEY);
    for (int i = 0; i < 200; ++i) {
        if (upload::send_api_request(client, "GET", "/stores", std::nullopt, {200})) return std::move(*started);
        if (!started->running()) break;
        std::this_thread::sleep_for(25ms);
    }
    std::fprintf(stderr, "program-upload: %s did not start on port %d\n", program.c_str(), port);
    return std::nullopt;
}

// The twin's upload of the set: seconds and byte-tick events between the file's first event
// and its done one, or a negative time.
std::pair<double, int> upload_with_the_program(test::E2eSession& page, const fs::path& set) {
    std::error_code error;
    fs::remove(set / ".vdbulk-state.json", error);
    if (!page.execute(RESET)) return {-1, 0};
    auto checked = page.invoke("check_folder", Json{{"path", set.native()}});
    if (!checked || checked->value("kind", "") != "set") {
        std::fprintf(stderr, "program-upload: check_folder: %s\n",
                     checked ? checked->dump().c_str() : checked.error().c_str());
        return {-1, 0};
    }
    if (auto started = page.invoke("start_upload"); !started) {
        std::fprintf(stderr, "program-upload: start_upload: %s\n", started.error().c_str());
        return {-1, 0};
    }
    const auto deadline = std::chrono::steady_clock::now() + 10min;
    while (std::chrono::steady_clock::now() < deadline) {
        auto state = page.execute("return window.__vdBench;");
        if (!state) return {-1, 0};
        const Json& finished = (*state)["finished"];
        if (!finished.is_null()) {
            if (finished.value("phase", "") != "done" || !(*state)["first"].is_number() || !(*state)["last"].is_number()) {
                std::fprintf(stderr, "program-upload: the run ended %s\n", state->dump().c_str());
                return {-1, 0};
            }
            return {((*state)["last"].get<double>() - (*state)["first"].get<double>()) / 1000,
                    (*state)["ticks"].get<int>()};
        }
        std::this_thread::sleep_for(200ms);
    }
    std::fprintf(stderr, "program-upload: the run did not end\n");
    return {-1, 0};
}

// A fresh item imported without a digest (so the file is not taken as held), then its file
// sent by curl: seconds, or a negative number.
double upload_with_curl(const std::string& base_url, const fs::path& set, int round) {
    const upload::ApiClient client = upload::new_api_client(base_url, test::FAKE_PAID_KEY);
    auto store = upload::send_api_request(client, "POST", "/stores", Json{{"store_name", "Curl"}}, {201});
    if (!store || !store->body) return -1;
    const std::string store_id = store->body->value("store_id", "");
    const Json document = {{"format_version", 1},
                           {"resources", Json::array({Json{{"source_id", fmt::format("curl-{}", round)},
                                                           {"name_values", Json::array({Json{{"name", "source"},
                                                                                             {"value", "curl"}}})},
                                                           {"title", "Curl"},
                                                           {"file_path", "files/big.pdf"}}})}};
    auto answer = upload::send_api_request(client, "POST", fmt::format("/stores/{}/bulk-imports", store_id), document,
                                           {200, 201});
    if (!answer || !answer->body) return -1;
    std::string upload_path;
    for (const Json& entry : (*answer->body)["files"]) {
        if (entry.value("status", "") == "pending") upload_path = entry.value("upload_path", "");
    }
    if (upload_path.empty()) return -1;
    const Run curl = run_child({"curl", "-sS", "-f", "-o", "/dev/null", "-T", (set / "files" / "big.pdf").native(), "-H",
                                "Expect:", "-H", std::string("X-Veldramart-Api-Key: ") + test::FAKE_PAID_KEY, "-H",
                                "Content-Type: application/octet-stream", base_url + upload_path});
    return curl.ok ? curl.seconds : -1;
}

// program-upload [--dir DIR]
int program_upload(const std::vector<std::string>& args) {
    fs::path dir = fs::temp_directory_path() / "vd-bench-program-upload";
    std::size_t unused = 0;
    if (!read_dir_and_count(args, dir, unused)) return 2;
    const fs::path set = dir / "set";
    if (!write_set(set)) {
        std::fprintf(stderr, "program-upload: cannot write the set in %s\n", set.c_str());
        return 1;
    }
    std::error_code error;
    fs::create_directories(dir / "data", error);
    const int port = test::free_port();
    const std::string base_url = fmt::format("http://127.0.0.1:{}", port);
    const fs::path fake_log = dir / "fake-marketplace.log";

    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", (dir / "data").native());
    env.set(std::string(app::GATEWAY_URL_VARIABLE), base_url);
    auto fake = start_fake(port, fake_log);
    if (!fake) return 1;
    auto started = test::E2eSession::start(VD_E2E_PROGRAM, test::E2eOptions{(dir / "program.log").string()});
    if (!started.session) {
        std::fprintf(stderr, "program-upload: %s\n", started.reason.c_str());
        return 1;
    }
    test::E2eSession& page = *started.session;
    if (page.execute_async(CAPTURE).value_or(Json()) != Json(true) ||
        !page.invoke("sign_in", Json{{"apiKey", test::FAKE_PAID_KEY}})) {
        std::fprintf(stderr, "program-upload: the page could not listen or sign in\n");
        return 1;
    }

    double best_ours = 1e9;
    double best_curl = 1e9;
    int best_ticks = 0;
    for (int round = 1; round <= 3; ++round) {
        if (round > 1) {
            fake.reset();
            fake = start_fake(port, fake_log);
            if (!fake) return 1;
        }
        const auto [ours, ticks] = upload_with_the_program(page, set);
        const double curl = upload_with_curl(base_url, set, round);
        if (ours <= 0 || curl <= 0) {
            std::fprintf(stderr, "program-upload: round %d failed (see %s)\n", round, fake_log.c_str());
            return 1;
        }
        std::printf("round %d: program %.3f s (%.0f MB/s, %d tick events), curl %.3f s (%.0f MB/s)\n", round, ours,
                    FILE_SIZE / ours / 1e6, ticks, curl, FILE_SIZE / curl / 1e6);
        if (ours < best_ours) {
            best_ours = ours;
            best_ticks = ticks;
        }
        best_curl = std::min(best_curl, curl);
    }
    std::printf("program-upload: throughput ratio %.2f (goal >= 0.8); tick events %d in %.2f s (goal <= %.2f/0.15 + 1)\n",
                best_curl / best_ours, best_ticks, best_ours, best_ours);
    return 0;
}

}  // namespace

VD_BENCH_COMMAND("program-upload", "[--dir DIR]", program_upload);

}  // namespace vd::bench
#endif
