// Cost of one recorded item as a progress file grows: COUNT save_item_record calls into a
// fresh folder under DIR (on disk, not tmpfs), each writing and flushing the whole file. The
// mean of the saves around the tenth of the run is compared with the mean of the last 2%;
// the floor is the same bytes written, flushed and renamed by hand.
#include "bench/bench.hpp"
#include "vd-core/upload/state.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vd::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double mean_ms(const std::vector<double>& times, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += times[i];
    return to > from ? sum / static_cast<double>(to - from) : 0;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Mean milliseconds of `rounds` plain write + fsync + rename cycles of `bytes`.
double floor_ms(const fs::path& folder, const std::string& bytes, int rounds) {
    const fs::path target = folder / "floor.json";
    const fs::path temporary = folder / ".floor.tmp";
    double total = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::fsync(fd);
        ::close(fd);
        ::rename(temporary.c_str(), target.c_str());
        total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    return total / rounds;
}

int progress_saves(const std::vector<std::string>& args) {
    fs::path dir = fs::current_path();
    std::size_t count = 10'000;
    if (!read_dir_and_count(args, dir, count)) {
        return 2;
    }
    if (count < 100) {
        std::fprintf(stderr, "--count must be at least 100\n");
        return 2;
    }
    std::string pattern = (dir / "vd-progress-saves-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a folder in %s\n", dir.c_str());
        return 1;
    }
    const fs::path folder = pattern;
    const fs::path path = folder / ".vdbulk-state.json";

    // The early window is saves 900-1100 of 10,000, the late one 9,800-10,000, scaled.
    const std::size_t early_from = count * 9 / 100;
    const std::size_t early_to = count * 11 / 100;
    const std::size_t late_from = count * 98 / 100;

    auto file = upload::open_progress_file(path, "https://api.veldramart.example");
    if (!file) {
        std::fprintf(stderr, "%s\n", file.error().message.c_str());
        return 1;
    }
    std::vector<double> times;
    times.reserve(count);
    std::string early_bytes;
    for (std::size_t i = 0; i < count; ++i) {
        Json record = {{"status", "done"},
                       {"resource_id", fmt::format("res_{:08}", i * 7919 % 100'000'000)},
                       {"import_id", fmt::format("imp_{}", i)},
                       {"store_id", "st_1"}};
        const std::string key = fmt::format("ondrivo\nTPT-{}", (i * 2654435761U) % 1'000'000'007U);
        const auto start = Clock::now();
        auto saved = upload::save_item_record(*file, "resources", key, std::move(record));
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!saved) {
            std::fprintf(stderr, "%s\n", saved.error().message.c_str());
            return 1;
        }
        if (i + 1 == (early_from + early_to) / 2) early_bytes = read_all(path);
    }
    const std::string late_bytes = read_all(path);

    const double early = mean_ms(times, early_from, early_to);
    const double late = mean_ms(times, late_from, count);
    const double early_floor = floor_ms(folder, early_bytes, 200);
    const double late_floor = floor_ms(folder, late_bytes, 200);
    std::error_code ignored;
    fs::remove_all(folder, ignored);

    std::printf("saves %zu into %s\n", count, dir.c_str());
    std::printf("early saves %zu-%zu: mean %.3f ms (floor %.3f ms for %zu bytes)\n", early_from, early_to, early,
                early_floor, early_bytes.size());
    std::printf("late saves %zu-%zu: mean %.3f ms (floor %.3f ms for %zu bytes)\n", late_from, count, late,
                late_floor, late_bytes.size());
    std::printf("floor: late over early ratio %.2f\n", early_floor > 0 ? late_floor / early_floor : 0.0);
    std::printf("progress-saves: late over early ratio %.2f (goal <= 3)\n", early > 0 ? late / early : 0.0);
    return 0;
}

VD_BENCH_COMMAND("progress-saves", "[--dir DIR] [--count N]", progress_saves);

}  // namespace
}  // namespace vd::bench
