// Shrinking one big cover to the 4 MiB limit against the library's own thumbnail tool:
// `place_picture` into a fresh set folder against `vipsthumbnail FILE -s 1600`, each in a
// child process (alternating, after a warm-up), best of 5 for time and peak memory (wait4).
#include "bench/bench.hpp"
#include "bench/shapes.hpp"
#include "vd-core/drafts/build.hpp"

#include <fmt/format.h>
#include <vips/vips8>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

extern char** environ;

namespace vd::bench {
namespace {

namespace fs = std::filesystem;

}  // namespace

Run run_child(const std::vector<std::string>& argv) {
    Run run;
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return run;
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_kib = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// 6000 x 4000 colour noise, blurred a little, at quality 92.
bool make_cover(const fs::path& path) {
    if (fs::exists(path)) return true;
    std::fprintf(stderr, "making %s\n", path.c_str());
    if (VIPS_INIT("vd-bench") != 0) return false;
    try {
        std::vector<vips::VImage> planes;
        for (int b = 0; b < 3; ++b) {
            planes.push_back(vips::VImage::gaussnoise(
                6000, 4000, vips::VImage::option()->set("sigma", 50.0)->set("mean", 128.0)->set("seed", 11 + b)));
        }
        vips::VImage image = vips::VImage::bandjoin(planes).gaussblur(1.2).cast(VIPS_FORMAT_UCHAR);
        image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        const std::string temporary = path.string() + ".tmp.jpg";
        image.jpegsave(temporary.c_str(), vips::VImage::option()->set("Q", 92));
        fs::rename(temporary, path);
        return true;
    } catch (const vips::VError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return false;
    }
}

namespace {

// shrink-cover-child FILE SET_FOLDER: one placing, as the build does it.
int child_command(const std::vector<std::string>& args) {
    if (args.size() != 2) return 2;
    drafts::SetBuilder builder;
    builder.root = fs::path(args[0]).parent_path();
    builder.set_folder = args[1];
    std::error_code error;
    fs::remove_all(builder.set_folder, error);
    const auto placed = drafts::place_picture(builder, "cover", args[0], drafts::PICTURE_BYTE_LIMIT);
    if (!placed) {
        std::fprintf(stderr, "%s\n", placed.error().c_str());
        return 1;
    }
    return 0;
}

// shrink-cover [--dir D] [FILE]
int shrink_cover_command(const std::vector<std::string>& args) {
    fs::path dir = fs::temp_directory_path() / "vd-bench-shrink-cover";
    std::optional<fs::path> file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--dir" && i + 1 < args.size()) {
            dir = args[++i];
        } else {
            file = args[i];
        }
    }
    std::error_code error;
    fs::create_directories(dir, error);
    if (!file) {
        file = dir / "cover.jpg";
        if (!make_cover(*file)) return 1;
    }
    const std::string self = fs::read_symlink("/proc/self/exe", error).string();
    const std::vector<std::string> ours = {self, "shrink-cover-child", file->string(), (dir / "set").string()};
    const std::vector<std::string> theirs = {"vipsthumbnail", file->string(), "-s", "1600"};

    if (!run_child(ours).ok || !run_child(theirs).ok) {
        std::fprintf(stderr, "shrink-cover: a warm-up run failed\n");
        return 1;
    }
    Run best_ours{true, std::numeric_limits<double>::infinity(), std::numeric_limits<long>::max()};
    Run best_theirs = best_ours;
    for (int round = 0; round < 5; ++round) {
        for (const bool mine : {true, false}) {
            const Run run = run_child(mine ? ours : theirs);
            Run& best = mine ? best_ours : best_theirs;
            best.ok = best.ok && run.ok;
            best.seconds = std::min(best.seconds, run.seconds);
            best.peak_kib = std::min(best.peak_kib, run.peak_kib);
        }
    }
    if (!best_ours.ok || !best_theirs.ok) {
        std::fprintf(stderr, "shrink-cover: a run failed\n");
        return 1;
    }
    const double time_ratio = best_ours.seconds / best_theirs.seconds;
    const double memory_ratio = static_cast<double>(best_ours.peak_kib) / static_cast<double>(best_theirs.peak_kib);
    std::printf("place_picture %.3f s, %.1f MiB; vipsthumbnail %.3f s, %.1f MiB; targets T <= 1.25, "
                "M <= 2.0: %s\n",
                best_ours.seconds, best_ours.peak_kib / 1024.0, best_theirs.seconds,
                best_theirs.peak_kib / 1024.0, time_ratio <= 1.25 && memory_ratio <= 2.0 ? "met" : "MISSED");
    std::printf("time ratio %.2f, memory ratio %.2f\n", time_ratio, memory_ratio);
    return 0;
}

VD_BENCH_COMMAND("shrink-cover", "[--dir D] [FILE]", shrink_cover_command);
VD_BENCH_COMMAND("shrink-cover-child", "FILE SET_FOLDER (used by shrink-cover)", child_command);

}  // namespace
}  // namespace vd::bench
