// Time and peak memory of reading hostile set files and answers, each against a reference
// measured in the same run: nlohmann::json::parse of the same bytes for JSON, reading the bytes
// plus parse_csv_records for CSV, and the file's own size for memory (the bound is 16 times the
// size plus 64 MiB). Every reading runs in a fresh child process, so its peak resident memory is
// its own; each input is read at half and at full size to show how the time grows.
#include "bench/bench.hpp"
#include "vd-core/format/csv_reader.hpp"
#include "vd-core/format/loader.hpp"
#include "vd-core/format/tables.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/util/files.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vd::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1048576;

// ---- inputs ----

struct Input {
    const char* name;
    const char* what;
    const char* file;  // inside the input's folder
    bool is_json;
    bool is_answer;
    std::uint64_t full_count;                                  // members, rows, pieces or bytes
    std::function<void(std::ofstream&, std::uint64_t)> write;  // the file for a count
};

std::string joined_columns(std::string_view table) {
    std::string header;
    for (const std::string& name : format::format_v1_columns(table)) {
        if (!header.empty()) header += ',';
        header += name;
    }
    return header;
}

void write_repeated(std::ofstream& out, std::string_view piece, std::uint64_t count) {
    std::string block;
    for (int i = 0; i < 65536; ++i) block += piece;
    for (; count >= 65536; count -= 65536) out << block;
    for (; count > 0; --count) out << piece;
}

void write_members(std::ofstream& out, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) out << (i > 0 ? "," : "") << "\"m" << i << "\":1";
}

const std::vector<Input>& inputs() {
    static const std::vector<Input> all = {
        {"json-members", "import.json, one resource with 100,000 members", "import.json", true, false,
         100000,
         [](std::ofstream& out, std::uint64_t n) {
             out << R"({"format_version":1,"resources":[{)";
             write_members(out, n);
             out << "}]}";
         }},
        {"answer-members", "200 answer, an object of 400,000 members", "answer.json", true, true, 400000,
         [](std::ofstream& out, std::uint64_t n) {
             out << "{";
             write_members(out, n);
             out << "}";
         }},
        {"csv-wide-header", "resources.csv, 100,000-name header, 200,000 one-cell rows", "resources.csv",
         false, false, 100000,
         [](std::ofstream& out, std::uint64_t n) {
             for (std::uint64_t i = 0; i < n; ++i) out << (i > 0 ? "," : "") << "c" << 10000 + i;
             out << "\n";
             write_repeated(out, "a\n", 2 * n);
         }},
        {"csv-pipes", "resources.csv, a tags cell of 100 million \"|\"", "resources.csv", false, false,
         100000000,
         [](std::ofstream& out, std::uint64_t n) {
             out << joined_columns("resources") << "\nr1" << std::string(19, ',');
             write_repeated(out, "|", n);
             out << "\n";
         }},
        {"csv-commas", "resources.csv, one data row of 100 MiB of \",\"", "resources.csv", false, false,
         100 * kMiB,
         [](std::ofstream& out, std::uint64_t n) {
             out << joined_columns("resources") << "\n";
             write_repeated(out, ",", n);
             out << "\n";
         }},
        {"json-empty-texts", "import.json, a tags list of 17 million empty texts", "import.json", true, false,
         17000000,
         [](std::ofstream& out, std::uint64_t n) {
             out << R"({"format_version":1,"resources":[{"title":"T","tags":[)";
             write_repeated(out, "\"\",", n - 1);
             out << "\"\"]}]}";
         }},
    };
    return all;
}

const Input* input_named(std::string_view name) {
    for (const Input& input : inputs()) {
        if (input.name == name) return &input;
    }
    return nullptr;
}

// ---- a local server for the answers ----

// Serves `answer` (status line, head and body) to every connection until destroyed; with a
// gap, the head goes out a byte at a time that far apart.
class AnswerServer {
public:
    explicit AnswerServer(std::string answer, std::size_t head_size = 0,
                          std::chrono::milliseconds gap = std::chrono::milliseconds(0))
        : m_answer(std::move(answer)), m_listener(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 4) != 0) {
            std::perror("listen");
        }
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::jthread([this, head_size, gap](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const int peer = ::accept(m_listener, nullptr, nullptr);
                if (peer < 0) return;
                const int one = 1;
                ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                char request[8192];
                (void)::recv(peer, request, sizeof request, 0);
                std::size_t at = 0;
                for (; at < head_size && !stop.stop_requested(); ++at) {
                    if (::send(peer, m_answer.data() + at, 1, MSG_NOSIGNAL) != 1) break;
                    std::this_thread::sleep_for(gap);
                }
                while (at < m_answer.size()) {
                    const ssize_t sent = ::send(peer, m_answer.data() + at, m_answer.size() - at, MSG_NOSIGNAL);
                    if (sent <= 0) break;
                    at += static_cast<std::size_t>(sent);
                }
                ::close(peer);
            }
        });
    }
    ~AnswerServer() {
        m_thread.request_stop();
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    std::string m_answer;
    int m_listener;
    int m_port = 0;
    std::jthread m_thread;
};

std::string http_answer(int status, std::string_view body) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n",
                       status, body.size()) +
           std::string(body);
}

// ---- the child: one reading, then its time and peak memory ----

std::uint64_t peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss);
}

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// hostile-inputs-child NAME ours|ref PATH: prints "seconds peak_kib outcome".
int child_command(const std::vector<std::string>& args) {
    const Input* input = args.size() == 3 ? input_named(args[0]) : nullptr;
    if (input == nullptr) {
        std::fprintf(stderr, "usage: hostile-inputs-child NAME ours|ref PATH\n");
        return 2;
    }
    const bool ours = args[1] == "ours";
    const fs::path path = args[2];
    std::string outcome;
    std::optional<AnswerServer> server;
    if (input->is_answer && ours) {
        const auto body = util::read_whole_file(path);
        server.emplace(http_answer(200, body ? *body : std::string()));
    }
    // The processor time of the reading alone (the machine may be shared, so not the wall
    // clock); it stops once the value is read, since taking it apart again is not reading.
    const double start = cpu_seconds();
    double seconds = 0;
    const auto stop_clock = [&] { seconds = cpu_seconds() - start; };
    if (input->is_answer && ours) {
        const upload::ApiClient client = upload::new_api_client(server->base_url(), "k");
        const auto answer = upload::send_api_request(client, "GET", "/x", std::nullopt, {200});
        stop_clock();
        outcome = answer ? fmt::format("{} members", answer->body ? answer->body->size() : 0)
                         : upload::fmt_api_error(answer.error());
    } else if (ours) {
        const format::LoadedSet loaded = format::load_set_folder(path.parent_path());
        stop_clock();
        std::size_t rows = 0;
        for (const auto& [table, list] : loaded.set.tables) rows += list.size();
        outcome = fmt::format("{} rows, {} findings", rows, loaded.findings.size());
        if (!loaded.findings.empty() && loaded.findings.back().message == format::TOO_MANY_VALUES) {
            outcome += " (stopped: too many values)";
        }
    } else {
        const auto bytes = util::read_whole_file(path);
        if (!bytes) return 1;
        if (input->is_json) {
            const nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
            stop_clock();
            outcome = fmt::format("{} values at the top", value.size());
        } else {
            const format::CsvRecords records = format::parse_csv_records(*bytes);
            stop_clock();
            outcome = fmt::format("{} records", records.records.size());
        }
    }
    std::printf("%.6f %llu %s\n", seconds, static_cast<unsigned long long>(peak_kib()), outcome.c_str());
    return 0;
}

// ---- the parent ----

struct Reading {
    double seconds = 0;
    std::uint64_t peak_bytes = 0;
    std::string outcome;
    bool ok = false;
};

std::string self_path() {
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string("/proc/self/exe") : path.string();
}

Reading run_child(const Input& input, const char* mode, const fs::path& path) {
    const std::string command = fmt::format("'{}' hostile-inputs-child {} {} '{}'", self_path(), input.name, mode,
                                            path.string());
    Reading reading;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return reading;
    char line[4096] = {0};
    if (std::fgets(line, sizeof line, pipe) != nullptr) {
        double seconds = 0;
        unsigned long long kib = 0;
        int used = 0;
        if (std::sscanf(line, "%lf %llu %n", &seconds, &kib, &used) == 2) {
            reading.seconds = seconds;
            reading.peak_bytes = kib * 1024;
            reading.outcome = std::string(line + used);
            if (!reading.outcome.empty() && reading.outcome.back() == '\n') reading.outcome.pop_back();
            reading.ok = true;
        }
    }
    ::pclose(pipe);
    return reading;
}

// The median of `rounds` readings by time (the machine may be shared: one lucky or unlucky
// run should not decide a ratio).
Reading median_of(const Input& input, const char* mode, const fs::path& path, int rounds) {
    std::vector<Reading> readings;
    for (int i = 0; i < rounds; ++i) {
        Reading reading = run_child(input, mode, path);
        if (reading.ok) readings.push_back(std::move(reading));
    }
    if (readings.empty()) return {};
    std::sort(readings.begin(), readings.end(),
              [](const Reading& a, const Reading& b) { return a.seconds < b.seconds; });
    return readings[readings.size() / 2];
}

std::uint64_t file_size_of(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

fs::path make_input(const fs::path& dir, const Input& input, std::uint64_t count) {
    const fs::path folder = dir / fmt::format("{}-{}", input.name, count);
    fs::create_directories(folder);
    const fs::path path = folder / input.file;
    if (file_size_of(path) == 0) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        input.write(out, count);
    }
    return path;
}

std::string mib(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / kMiB); }

// The two answers of the table whose figure is a behaviour, not a time.
void answer_behaviours() {
    {
        const std::string key = "sk_live_HOSTILE123";
        const AnswerServer server(http_answer(500, "key=" + key));
        const upload::ApiClient client = upload::new_api_client(server.base_url(), " " + key);
        const auto answer = upload::send_api_request(client, "GET", "/x", std::nullopt, {200});
        const std::string text = answer ? "an answer" : upload::fmt_api_error(answer.error());
        std::printf("%-18s key pasted with a leading blank, 500 echoing it: \"%s\" (%s)\n", "key-echo",
                    text.c_str(), text.find(key) == std::string::npos ? "redacted" : "NOT REDACTED");
    }
    {
        std::string head = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 30; ++i) head += fmt::format("X-{}: 1\r\n", i % 10);
        head += "Content-Length: 2\r\nConnection: close\r\n\r\n";
        const AnswerServer server(head + "{}", head.size(), std::chrono::milliseconds(5));
        upload::AgentSettings settings = upload::json_agent_settings();
        settings.no_progress_limit = std::chrono::milliseconds(250);
        const upload::ApiClient client =
            upload::new_api_client(server.base_url(), "k", settings, upload::upload_agent_settings());
        const auto started = std::chrono::steady_clock::now();
        const auto answer = upload::send_api_request(client, "GET", "/x", std::nullopt, {200});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("%-18s head of %zu bytes, one each 5 ms, no-progress limit 250 ms: %s after %.2f s\n",
                    "slow-head", head.size(),
                    answer ? "answered" : upload::fmt_api_error(answer.error()).c_str(), seconds);
    }
}

// hostile-inputs [--dir DIR] [--only NAME]
int hostile_command(const std::vector<std::string>& args) {
    fs::path dir = fs::temp_directory_path() / "vd-bench-hostile";
    std::string only;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--dir") dir = args[i + 1];
        if (args[i] == "--only") only = args[i + 1];
    }
    // A reference that would exhaust the machine fails instead of taking other work down.
    rlimit limit{10ull << 30, 10ull << 30};
    setrlimit(RLIMIT_AS, &limit);

    std::printf("times are processor seconds of the reading alone, the median of 9 runs (3 from 16 MiB)\n");
    std::printf("%-18s %9s %9s %9s %6s %7s %9s %9s %8s  %s\n", "input", "size MiB", "ours s", "ref s", "time",
                "growth", "peak MiB", "bound MiB", "of bound", "outcome");
    double worst_time = 0;
    double worst_growth = 0;
    double worst_memory = 0;
    for (const Input& input : inputs()) {
        if (!only.empty() && only != input.name) continue;
        std::printf("%-18s %s\n", input.name, input.what);
        double half_seconds = 0;
        for (const std::uint64_t count : {input.full_count / 2, input.full_count}) {
            const fs::path path = make_input(dir, input, count);
            const std::uint64_t size = file_size_of(path);
            const int rounds = size < 16 * kMiB ? 9 : 3;
            const Reading ours = median_of(input, "ours", path, rounds);
            const Reading ref = median_of(input, "ref", path, rounds);
            const double time_ratio = ref.ok && ref.seconds > 0 ? ours.seconds / ref.seconds : 0;
            const std::uint64_t bound = 16 * size + 64 * kMiB;
            const double of_bound = static_cast<double>(ours.peak_bytes) / static_cast<double>(bound);
            const bool full = count == input.full_count;
            const double growth = full && half_seconds > 0 ? ours.seconds / half_seconds : 0;
            if (!full) half_seconds = ours.seconds;
            worst_time = std::max(worst_time, time_ratio);
            worst_growth = std::max(worst_growth, growth);
            worst_memory = std::max(worst_memory, of_bound);
            std::printf("%-18s %9s %9.3f %9s %5.2fx %7s %9s %9s %8.2f  %s\n", full ? "  full" : "  half",
                        mib(size).c_str(), ours.seconds, ref.ok ? fmt::format("{:.3f}", ref.seconds).c_str() : "n/a",
                        time_ratio, full ? fmt::format("{:.2f}x", growth).c_str() : "", mib(ours.peak_bytes).c_str(),
                        mib(bound).c_str(), of_bound, ours.ok ? ours.outcome.c_str() : "CHILD FAILED");
            std::fflush(stdout);
        }
    }
    if (only.empty()) answer_behaviours();
    std::printf("worst time ratio %.2fx (limit 4x), worst growth on doubling %.2fx (limit 2.5x), "
                "worst memory ratio %.2f of 16x size + 64 MiB (limit 1)\n",
                worst_time, worst_growth, worst_memory);
    return 0;
}

}  // namespace

VD_BENCH_COMMAND("hostile-inputs", "[--dir DIR] [--only NAME]", hostile_command);
VD_BENCH_COMMAND("hostile-inputs-child", "(internal) NAME ours|ref PATH", child_command);

}  // namespace vd::bench
