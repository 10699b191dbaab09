// Streaming a product file: a 1 GiB random file sent with send_bulk_import against the same
// bytes sent by `curl -T`, to a standalone fake marketplace (its own process, so the fake's
// hashing is not measured against us). Best of 3, alternating, each round a fresh item with a
// fresh upload path. Memory: the peak resident size of a child sending 1 GiB against one
// sending 64 MiB. The sink throttles ticks as the application does (150 ms, under a lock).
#include "bench/bench.hpp"
#include "vd-core/upload/imports.hpp"
#include "vd-core/upload/sending.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vd::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1048576;
constexpr const char* kKey = "bench-key";

class ThrottledSink final : public upload::UploadSink {
public:
    void log_line(std::string_view) override {}
    void on_file_event(std::string_view, upload::FileEventKind, std::optional<std::string_view>) override {}
    void on_progress_tick(std::string_view, std::uint64_t, std::uint64_t) override {
        std::lock_guard lock(m_mutex);
        ++m_made;
        const auto now = Clock::now();
        if (m_passed == 0 || now - m_last >= std::chrono::milliseconds(150)) {
            m_last = now;
            ++m_passed;
        }
    }
    bool is_cancelled() override { return false; }

    std::uint64_t made() const { return m_made; }
    std::uint64_t passed() const { return m_passed; }

private:
    std::mutex m_mutex;
    Clock::time_point m_last{};
    std::uint64_t m_made = 0;
    std::uint64_t m_passed = 0;
};

bool make_random_file(const fs::path& path, std::uint64_t size) {
    std::error_code error;
    if (fs::is_regular_file(path, error) && fs::file_size(path, error) == size) return true;
    fs::create_directories(path.parent_path(), error);
    std::fprintf(stderr, "making %s\n", path.c_str());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> buffer(kMiB / 8);
    std::uint64_t state = size;
    for (std::uint64_t written = 0; written < size; written += kMiB) {
        for (auto& word : buffer) {
            std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            word = z ^ (z >> 31);
        }
        out.write(reinterpret_cast<const char*>(buffer.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(kMiB, size - written)));
    }
    return static_cast<bool>(out);
}

pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, copy[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The fake's base address (its first line); the rest of its output is drained.
struct FakeProcess {
    pid_t pid = -1;
    std::string base_url;
    std::thread drain;

    ~FakeProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (drain.joinable()) drain.join();
    }
};

bool start_fake(FakeProcess& fake) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "fake-marketplace";
    int out[2];
    if (::pipe(out) != 0) return false;
    fake.pid = spawn({program.string(), "--port", "0", "--key", kKey}, out[1]);
    ::close(out[1]);
    if (fake.pid < 0) {
        std::fprintf(stderr, "cannot start %s (build it: it sits beside vd-bench)\n", program.c_str());
        ::close(out[0]);
        return false;
    }
    FILE* lines = ::fdopen(out[0], "r");
    char first[256] = {0};
    if (std::fgets(first, sizeof first, lines) == nullptr) return false;
    fake.base_url = first;
    fake.base_url.erase(fake.base_url.find_last_not_of("\r\n") + 1);
    fake.drain = std::thread([lines] {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, lines) != nullptr) {
        }
        std::fclose(lines);
    });
    return true;
}

format::ImportSet one_item_set(const fs::path& dir, const std::string& name, const std::string& source_id) {
    format::ImportSet set = format::new_import_set(dir.string(), false);
    set.files = format::Folder{dir};
    format::ImportRow row;
    row.table = "resources";
    row.row = 1;
    row.cells = {{"source_id", source_id}, {"title", "Bench"}, {"file_path", "files/" + name}};
    set.tables["resources"].push_back(row);
    return set;
}

std::optional<std::string> create_store(const upload::ApiClient& client) {
    auto answer = upload::send_api_request(client, "POST", "/stores", Json{{"name", "Bench"}}, {200, 201});
    if (!answer || !answer->body || !answer->body->contains("store_id")) return std::nullopt;
    return (*answer->body)["store_id"].get<std::string>();
}

// Sends one fresh item with its file; seconds taken, or a negative number on failure.
double send_ours(const upload::ApiClient& client, const std::string& store, const fs::path& dir,
                 const std::string& name, const std::string& source_id, ThrottledSink& sink) {
    upload::ProgressFile progress{upload::never_written_state_path(), Json::object(), {}};
    upload::UploadRun run = upload::new_upload_run(one_item_set(dir, name, source_id), client, progress, sink);
    const Json document = upload::item_document(run.set, "resources", 0);
    const auto start = Clock::now();
    upload::BulkSendResult result = upload::send_bulk_import(run, document, store);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (result.kind != upload::BulkSendResult::Kind::Answer || !result.answer["slot_failures"].empty()) {
        std::fprintf(stderr, "send failed: %s %s %s\n", result.failure.c_str(), upload::fmt_run_error(result.stop).c_str(),
                     util::dump_compact(result.answer).c_str());
        return -1;
    }
    return seconds;
}

// Imports a fresh item without sending its file, then sends the file with curl.
double send_curl(const upload::ApiClient& client, const std::string& store, const fs::path& dir,
                 const std::string& name, const std::string& source_id) {
    const format::ImportSet set = one_item_set(dir, name, source_id);
    auto answer = upload::send_api_request(client, "POST", fmt::format("/stores/{}/bulk-imports", store),
                                           upload::item_document(set, "resources", 0), {200, 201});
    if (!answer || !answer->body) return -1;
    std::string upload_path;
    for (const Json& entry : (*answer->body)["files"]) {
        if (entry.value("status", "") != "received" && entry.contains("upload_path")) {
            upload_path = entry["upload_path"].get<std::string>();
        }
    }
    if (upload_path.empty()) return -1;
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto start = Clock::now();
    const pid_t pid = spawn({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-T", (dir / "files" / name).string(), "-H",
                             "Expect:", "-H", std::string("X-Veldramart-Api-Key: ") + kKey, "-H",
                             "Content-Type: application/octet-stream", client.base_url + upload_path},
                            null_fd);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(null_fd);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The child: sends one file and exits 0 on success.
int child(const std::vector<std::string>& args) {
    // --child BASE STORE DIR NAME SOURCE_ID
    if (args.size() != 6) return 2;
    const upload::ApiClient client = upload::new_api_client(args[1], kKey);
    ThrottledSink sink;
    return send_ours(client, args[2], args[3], args[4], args[5], sink) >= 0 ? 0 : 1;
}

// Peak resident size (KiB) of a child sending the file, or -1.
long child_peak_kib(const std::string& base, const std::string& store, const fs::path& dir, const std::string& name,
                    const std::string& source_id) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const pid_t pid = spawn({self, "file-stream", "--child", base, store, dir.string(), name, source_id}, -1);
    if (pid < 0) return -1;
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

int file_stream(const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "--child") return child(args);
    fs::path dir = fs::current_path();
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--dir") {
            dir = args[i + 1];
        } else {
            std::fprintf(stderr, "unknown argument %s\n", args[i].c_str());
            return 2;
        }
    }
    const std::string big = "vd-file-stream-1g.bin";
    const std::string small = "vd-file-stream-64m.bin";
    if (!make_random_file(dir / "files" / big, 1024 * kMiB) || !make_random_file(dir / "files" / small, 64 * kMiB)) {
        std::fprintf(stderr, "cannot write the files in %s\n", dir.c_str());
        return 1;
    }
    FakeProcess fake;
    if (!start_fake(fake)) return 1;
    const upload::ApiClient client = upload::new_api_client(fake.base_url, kKey);
    const auto store = create_store(client);
    if (!store) {
        std::fprintf(stderr, "cannot create a store on %s\n", fake.base_url.c_str());
        return 1;
    }

    double best_ours = 1e9;
    double best_curl = 1e9;
    int item = 0;
    ThrottledSink sink;
    for (int round = 0; round < 3; ++round) {
        const double ours = send_ours(client, *store, dir, big, fmt::format("ours-{}", item++), sink);
        const double curl = send_curl(client, *store, dir, big, fmt::format("curl-{}", item++));
        if (ours < 0 || curl < 0) {
            std::fprintf(stderr, "round %d failed\n", round + 1);
            return 1;
        }
        std::printf("round %d: ours %.3f s (%.0f MB/s), curl %.3f s (%.0f MB/s)\n", round + 1, ours,
                    1024 * kMiB / ours / 1e6, curl, 1024 * kMiB / curl / 1e6);
        best_ours = std::min(best_ours, ours);
        best_curl = std::min(best_curl, curl);
    }
    std::printf("ticks made %llu, let through %llu (150 ms throttle) over 3 GiB\n",
                static_cast<unsigned long long>(sink.made()), static_cast<unsigned long long>(sink.passed()));

    const long small_kib = child_peak_kib(fake.base_url, *store, dir, small, fmt::format("mem-{}", item++));
    const long big_kib = child_peak_kib(fake.base_url, *store, dir, big, fmt::format("mem-{}", item++));
    if (small_kib <= 0 || big_kib <= 0) {
        std::fprintf(stderr, "a child failed\n");
        return 1;
    }
    std::printf("peak RSS: 64 MiB child %ld KiB, 1 GiB child %ld KiB\n", small_kib, big_kib);
    const double throughput = best_curl / best_ours;
    const double memory = static_cast<double>(big_kib) / static_cast<double>(small_kib);
    std::printf("file-stream: throughput ratio %.2f (goal >= 0.8); memory ratio %.2f (goal <= 1.25)\n", throughput,
                memory);
    return 0;
}

VD_BENCH_COMMAND("file-stream", "[--dir DIR]", file_stream);

}  // namespace
}  // namespace vd::bench
