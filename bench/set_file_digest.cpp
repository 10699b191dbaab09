// Digest throughput and memory of set files against `openssl dgst -sha512` on the same bytes:
// a file on disk, a stored ZIP entry and a deflated ZIP entry of text-like rows. Every digest
// runs in a fresh child process so that its peak resident memory is its own.
#include "bench/bench.hpp"
#include "vd-core/format/set_files.hpp"
#include "vd-core/util/zip.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vd::bench {
namespace {

namespace fs = std::filesystem;
using format::SetFiles;

constexpr std::uint64_t kMiB = 1048576;
constexpr const char* kRandomEntry = "files/random.bin";
constexpr const char* kRowsEntry = "files/rows.txt";

// ---- inputs ----

struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

bool has_size(const fs::path& path, std::uint64_t size) {
    std::error_code error;
    return fs::is_regular_file(path, error) && fs::file_size(path, error) == size && !error;
}

// Writes `size` bytes made by `fill` (called with a buffer to fill) to `path` via a temporary.
template <typename Fill>
bool write_generated(const fs::path& path, std::uint64_t size, Fill fill) {
    const fs::path temporary = path.string() + ".tmp";
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(kMiB);
    for (std::uint64_t written = 0; written < size;) {
        fill(buffer);
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(kMiB, size - written));
        out.write(buffer.data(), n);
        written += static_cast<std::uint64_t>(n);
    }
    out.close();
    if (!out) return false;
    std::error_code error;
    fs::rename(temporary, path, error);
    return !error;
}

bool make_random_file(const fs::path& path, std::uint64_t size) {
    if (has_size(path, size)) return true;
    std::fprintf(stderr, "making %s\n", path.c_str());
    Rng rng{size};
    return write_generated(path, size, [&](std::vector<char>& buffer) {
        for (std::size_t i = 0; i < buffer.size(); i += 8) {
            const std::uint64_t value = rng.next();
            std::memcpy(buffer.data() + i, &value, 8);
        }
    });
}

// Rows that look like a product table: a fixed frame, a few words from a small vocabulary
// and some numbers, which deflate about 7:1.
bool make_rows_file(const fs::path& path, std::uint64_t size) {
    if (has_size(path, size)) return true;
    std::fprintf(stderr, "making %s\n", path.c_str());
    static const char* const words[] = {
        "lesson", "plan",     "grade",   "reading", "math",   "science", "worksheet", "bundle",
        "unit",   "activity", "review",  "answer",  "key",    "printable", "digital", "quiz",
        "spring", "summer",   "autumn",  "winter",  "phonics", "writing", "history", "craft",
        "center", "task",     "cards",   "games",   "poster", "journal", "notes",   "test"};
    Rng rng{size + 7};
    std::string pending;
    std::uint64_t row = 0;
    return write_generated(path, size, [&](std::vector<char>& buffer) {
        while (pending.size() < buffer.size()) {
            const std::uint64_t r = rng.next();
            const std::uint64_t q = rng.next();
            ++row;
            pending += fmt::format("{},teacher-store,resource-{:06},\"", row, row);
            for (int i = 0; i < 6; ++i) {
                pending += words[(r >> (i * 5)) % std::size(words)];
                pending += ' ';
            }
            pending += fmt::format(
                "pack\",\"A ready to print {} {} pack for the classroom, with teacher notes.\","
                "{}.{:02},grade {},2024-{:02}-{:02},published\n",
                words[q % std::size(words)], words[(q >> 5) % std::size(words)], (r >> 30) % 40,
                (q >> 10) % 100, (r >> 43) % 12 + 1, (r >> 47) % 12 + 1, (r >> 51) % 28 + 1);
        }
        std::memcpy(buffer.data(), pending.data(), buffer.size());
        pending.erase(0, buffer.size());
    });
}

std::optional<std::uint64_t> zip_entry_size(const fs::path& archive, const char* name) {
    auto opened = util::ZipArchive::open(archive);
    if (!opened) return std::nullopt;
    for (std::uint64_t i = 0; i < opened->entry_count(); ++i) {
        auto stat = opened->stat(i);
        if (stat && stat->name == name) return stat->size;
    }
    return std::nullopt;
}

bool make_zip(const fs::path& archive, const fs::path& source, const char* name, bool deflate) {
    if (zip_entry_size(archive, name) == fs::file_size(source)) return true;
    std::fprintf(stderr, "making %s\n", archive.c_str());
    int code = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (zip == nullptr) return false;
    zip_source_t* data = zip_source_file(zip, source.c_str(), 0, -1);
    const zip_int64_t index =
        data == nullptr ? -1 : zip_file_add(zip, name, data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0 ||
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index),
                                 deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0 ||
        zip_close(zip) != 0) {
        std::fprintf(stderr, "%s: %s\n", archive.c_str(), zip_strerror(zip));
        if (index < 0 && data != nullptr) zip_source_free(data);
        zip_discard(zip);
        return false;
    }
    return true;
}

struct Inputs {
    fs::path random_file, stored_zip, rows_file, deflated_zip;
};

std::optional<Inputs> make_inputs(const fs::path& dir, std::uint64_t mib) {
    std::error_code error;
    fs::create_directories(dir, error);
    Inputs inputs{dir / fmt::format("random-{}M.bin", mib), dir / fmt::format("stored-{}M.zip", mib),
                  dir / fmt::format("rows-{}M.txt", mib), dir / fmt::format("deflated-{}M.zip", mib)};
    if (!make_random_file(inputs.random_file, mib * kMiB) ||
        !make_zip(inputs.stored_zip, inputs.random_file, kRandomEntry, false) ||
        !make_rows_file(inputs.rows_file, mib * kMiB) ||
        !make_zip(inputs.deflated_zip, inputs.rows_file, kRowsEntry, true)) {
        return std::nullopt;
    }
    return inputs;
}

// ---- child processes ----

struct RunResult {
    bool ok = false;
    double seconds = 0;
    std::string output;
};

// Runs a program without a shell and collects its standard output.
RunResult run_program(const std::vector<std::string>& argv) {
    RunResult result;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return result;
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

std::string self_path() {
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string("/proc/self/exe") : path.string();
}

std::uint64_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

format::ZipPart index_archive(const fs::path& archive) {
    format::ZipPart part{archive, {}};
    if (auto opened = util::ZipArchive::open(archive)) {
        for (std::uint64_t i = 0; i < opened->entry_count(); ++i) {
            if (auto stat = opened->stat(i)) part.entries[stat->name] = {i, stat->size};
        }
    }
    return part;
}

// set-file-digest-child file PATH | set-file-digest-child zip ARCHIVE NAME
// Prints "HEX VMHWM_KIB".
int child_command(const std::vector<std::string>& args) {
    Result<std::string, format::SetFileError> digest = fail(format::SetFileError{});
    if (args.size() == 2 && args[0] == "file") {
        digest = format::sha512_of_file(args[1]);
    } else if (args.size() == 3 && args[0] == "zip") {
        const SetFiles files = index_archive(args[1]);
        digest = format::sha512_of_set_file(files, args[2]);
    } else {
        std::fprintf(stderr, "usage: set-file-digest-child file PATH | zip ARCHIVE NAME\n");
        return 2;
    }
    if (!digest) {
        std::fprintf(stderr, "%s\n", digest.error().message.c_str());
        return 1;
    }
    std::printf("%s %llu\n", digest->c_str(), static_cast<unsigned long long>(peak_rss_kib()));
    return 0;
}

struct Measure {
    double seconds = 1e30;
    std::string hex;
    std::uint64_t peak_kib = 0;
    bool ok = true;
};

void measure_ours(Measure& best, const std::vector<std::string>& args) {
    std::vector<std::string> argv{self_path(), "set-file-digest-child"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult run = run_program(argv);
    char hex[200] = {};
    unsigned long long kib = 0;
    if (!run.ok || std::sscanf(run.output.c_str(), "%199s %llu", hex, &kib) != 2) {
        best.ok = false;
        return;
    }
    best.seconds = std::min(best.seconds, run.seconds);
    best.hex = hex;
    best.peak_kib = std::max<std::uint64_t>(best.peak_kib, kib);
}

void measure_openssl(Measure& best, const fs::path& path) {
    const RunResult run = run_program({"openssl", "dgst", "-sha512", "-r", path.string()});
    if (!run.ok || run.output.size() < 128) {
        best.ok = false;
        return;
    }
    best.seconds = std::min(best.seconds, run.seconds);
    best.hex = run.output.substr(0, 128);
}

void warm(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> buffer(kMiB);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

struct Comparison {
    const char* label;
    std::vector<std::string> ours;  // arguments of the child
    fs::path unpacked;              // what openssl digests
    double target;
};

struct Outcome {
    double ratio = 0;
    std::uint64_t peak_kib = 0;
    bool ok = false;
};

Outcome compare(const Comparison& c, std::uint64_t mib, int rounds) {
    Measure ours, openssl;
    for (int round = 0; round < rounds; ++round) {
        measure_openssl(openssl, c.unpacked);
        measure_ours(ours, c.ours);
    }
    Outcome outcome;
    outcome.peak_kib = ours.peak_kib;
    if (!ours.ok || !openssl.ok) {
        std::printf("%-9s %5llu MiB: a digest failed\n", c.label,
                    static_cast<unsigned long long>(mib));
        return outcome;
    }
    if (ours.hex != openssl.hex) {
        std::printf("%-9s %5llu MiB: DIGESTS DIFFER\n  ours    %s\n  openssl %s\n", c.label,
                    static_cast<unsigned long long>(mib), ours.hex.c_str(), openssl.hex.c_str());
        return outcome;
    }
    const double size = static_cast<double>(mib * kMiB) / 1e6;
    outcome.ratio = openssl.seconds / ours.seconds;
    outcome.ok = true;
    std::printf("%-9s %5llu MiB: ours %.3f s (%.0f MB/s), openssl %.3f s (%.0f MB/s): %.2fx "
                "(target %.1fx %s), peak RSS %.1f MiB\n",
                c.label, static_cast<unsigned long long>(mib), ours.seconds, size / ours.seconds,
                openssl.seconds, size / openssl.seconds, outcome.ratio, c.target,
                outcome.ratio >= c.target ? "met" : "MISSED",
                static_cast<double>(ours.peak_kib) / 1024.0);
    std::fflush(stdout);
    return outcome;
}

std::vector<Comparison> comparisons(const Inputs& inputs) {
    return {
        {"file", {"file", inputs.random_file.string()}, inputs.random_file, 0.9},
        {"stored", {"zip", inputs.stored_zip.string(), kRandomEntry}, inputs.random_file, 0.7},
        {"deflated", {"zip", inputs.deflated_zip.string(), kRowsEntry}, inputs.rows_file, 0.7},
    };
}

// set-file-digest [--dir DIR] [--mib N] [--rounds N]
int digest_command(const std::vector<std::string>& args) {
    fs::path dir = fs::path(VD_PROJECT_DIR) / "bench-data";
    std::uint64_t big = 1024;
    int rounds = 3;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--dir") {
            dir = args[i + 1];
        } else if (args[i] == "--mib") {
            big = std::strtoull(args[i + 1].c_str(), nullptr, 10);
        } else if (args[i] == "--rounds") {
            rounds = std::atoi(args[i + 1].c_str());
        } else {
            std::fprintf(stderr, "unknown option %s\n", args[i].c_str());
            return 2;
        }
    }
    if (args.size() % 2 != 0 || big < 64 || rounds < 1) {
        std::fprintf(stderr, "usage: set-file-digest [--dir DIR] [--mib N>=64] [--rounds N]\n");
        return 2;
    }
    const std::uint64_t small = 64;
    const auto small_inputs = make_inputs(dir, small);
    const auto big_inputs = make_inputs(dir, big);
    if (!small_inputs || !big_inputs) {
        std::fprintf(stderr, "could not make the inputs in %s\n", dir.c_str());
        return 1;
    }
    for (const Inputs* inputs : {&*small_inputs, &*big_inputs}) {
        for (const fs::path& path : {inputs->random_file, inputs->stored_zip, inputs->rows_file,
                                     inputs->deflated_zip}) {
            warm(path);
        }
    }

    bool all_ok = true;
    bool targets_met = true;
    std::uint64_t peak_small = 0;
    std::uint64_t peak_big = 0;
    std::uint64_t worst_growth = 0;
    std::string ratios;
    const auto small_list = comparisons(*small_inputs);
    const auto big_list = comparisons(*big_inputs);
    for (std::size_t i = 0; i < big_list.size(); ++i) {
        const Outcome at_small = compare(small_list[i], small, rounds);
        const Outcome at_big = compare(big_list[i], big, rounds);
        all_ok = all_ok && at_small.ok && at_big.ok;
        targets_met = targets_met && at_big.ratio >= big_list[i].target;
        peak_small = std::max(peak_small, at_small.peak_kib);
        peak_big = std::max(peak_big, at_big.peak_kib);
        if (at_big.peak_kib > at_small.peak_kib) {
            worst_growth = std::max(worst_growth, at_big.peak_kib - at_small.peak_kib);
        }
        ratios += fmt::format("{}{} {:.2f}x", i == 0 ? "" : ", ", big_list[i].label, at_big.ratio);
    }
    const bool memory_met = peak_big < 32 * 1024 && peak_small < 32 * 1024 && worst_growth <= 4 * 1024;
    targets_met = targets_met && memory_met;
    std::printf("peak RSS: %.1f MiB at %llu MiB, %.1f MiB at %llu MiB, growth %.1f MiB "
                "(target < 32 MiB, growth <= 4 MiB: %s)\n",
                static_cast<double>(peak_small) / 1024.0, static_cast<unsigned long long>(small),
                static_cast<double>(peak_big) / 1024.0, static_cast<unsigned long long>(big),
                static_cast<double>(worst_growth) / 1024.0, memory_met ? "met" : "MISSED");
    std::printf("set-file-digest %llu MiB vs openssl: %s; peak RSS %.1f MiB; %s\n",
                static_cast<unsigned long long>(big), ratios.c_str(),
                static_cast<double>(peak_big) / 1024.0,
                !all_ok ? "FAILED" : targets_met ? "targets met" : "targets MISSED");
    return all_ok ? 0 : 1;
}

// sha512 FILE: the digest through sha512_of_file, for timing from outside.
int sha512_command(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: sha512 FILE\n");
        return 2;
    }
    auto digest = format::sha512_of_file(args[0]);
    if (!digest) {
        std::fprintf(stderr, "%s: %s\n", args[0].c_str(), digest.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", digest->c_str());
    return 0;
}

}  // namespace

VD_BENCH_COMMAND("set-file-digest", "[--dir DIR] [--mib N] [--rounds N]", digest_command);
VD_BENCH_COMMAND("set-file-digest-child", "(internal) file PATH | zip ARCHIVE NAME", child_command);
VD_BENCH_COMMAND("sha512", "FILE", sha512_command);

}  // namespace vd::bench
