// The folder scan and the draft file against the floor of the work they do:
// scan-folder times a first scan (with save) and a rescan (load, merge, save) of a generated
// tree of 5,000 product folders against `find -printf` over the same tree; draft-file times
// saving and loading a 1,000-product draft against dumping the same JSON document (write and
// fsync included) and reading plus parsing its file.
#include "bench/bench.hpp"
#include "bench/shapes.hpp"
#include "vd-core/drafts/draft_file.hpp"
#include "vd-core/drafts/merge.hpp"
#include "vd-core/util/json.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

extern char** environ;

namespace vd::bench {
namespace {

namespace fs = std::filesystem;

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double best_of(int rounds, const std::function<void()>& before, const std::function<void()>& work) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < rounds; ++i) {
        before();
        best = std::min(best, seconds_of(work));
    }
    return best;
}

bool write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Runs a program without a shell, its output discarded; false when it did not exit with 0.
bool run_quietly(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path dir_option(const std::vector<std::string>& args, std::string_view name) {
    fs::path dir = fs::temp_directory_path() / fmt::format("vd-bench-{}", name);
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--dir") dir = args[i + 1];
    }
    return dir;
}

// 50 subject folders x 100 product folders: a PDF named after the folder, "cover.png" and
// three pictures in "previews/".
bool make_scan_tree(const fs::path& tree) {
    const fs::path marker = tree / ".complete";
    if (fs::exists(marker)) return true;
    std::fprintf(stderr, "making %s\n", tree.c_str());
    std::error_code error;
    fs::remove_all(tree, error);
    for (int s = 0; s < 50; ++s) {
        const fs::path subject = tree / fmt::format("Subject {:02} Grade {}", s, s % 12 + 1);
        for (int p = 0; p < 100; ++p) {
            const std::string name = fmt::format("Product {:02}-{:03} task cards", s, p);
            const fs::path product = subject / name;
            fs::create_directories(product / "previews", error);
            if (error) return false;
            bool ok = write_file(product / (name + ".pdf"), std::string(1024, 'p')) &&
                      write_file(product / "cover.png", std::string(256, 'c'));
            for (int i = 1; i <= 3; ++i) {
                ok = ok && write_file(product / "previews" / fmt::format("{}.png", i), "x");
            }
            if (!ok) return false;
        }
    }
    return write_file(marker, "");
}

// scan-folder [--dir D]
int scan_folder_command(const std::vector<std::string>& args) {
    const fs::path dir = dir_option(args, "scan-folder");
    const fs::path tree = dir / "tree";
    const fs::path app = dir / "app";
    if (!make_scan_tree(tree)) {
        std::fprintf(stderr, "could not make the tree in %s\n", dir.c_str());
        return 1;
    }
    const drafts::AppDataLookup app_data = [&]() -> Result<fs::path, std::string> { return app; };
    const fs::path set_folder = drafts::folder_set_name(app, tree);
    bool ok = true;
    std::size_t products = 0;
    const auto scan = [&] {
        auto result = drafts::scan_products_folder(tree.string(), std::nullopt, app_data);
        if (!result) {
            std::fprintf(stderr, "scan failed: %s\n", result.error().c_str());
            ok = false;
            return;
        }
        products = result->draft.products.size();
    };
    const auto forget = [&] {
        std::error_code error;
        fs::remove_all(set_folder, error);
    };
    const std::vector<std::string> find = {"find", tree.string(), "-printf", "%s %T@ %p\n"};

    // Warm-up: the tree's metadata in the cache, and one of each run.
    forget();
    scan();
    scan();
    ok = ok && run_quietly(find);

    const double first = best_of(3, forget, scan);
    const double again = best_of(3, [] {}, scan);
    bool find_ok = true;
    const double listed = best_of(3, [] {}, [&] { find_ok = run_quietly(find) && find_ok; });
    if (!ok || !find_ok || products != 5000) {
        std::fprintf(stderr, "scan-folder: a run failed (%zu products)\n", products);
        return 1;
    }
    const double ratio = std::max(first, again) / listed;
    std::printf("first scan %.3f s, rescan %.3f s, find %.3f s\n", first, again, listed);
    std::printf("scan-folder %zu products: target R <= 4.0: %s; ratio %.2f\n", products,
                ratio <= 4.0 ? "met" : "MISSED", ratio);
    return 0;
}

}  // namespace

drafts::FolderDraft big_draft(const fs::path& root) {
    drafts::FolderDraft draft;
    draft.root = root;
    draft.store_name = "Ms K's Classroom";
    draft.default_price_cents = 500;
    for (int i = 0; i < 1000; ++i) {
        drafts::ProductDraft p;
        p.folder = fmt::format("Math/Product {:04} fractions and decimals", i);
        p.source_id = fmt::format("product-{:04}-fractions-and-decimals", i);
        p.include = true;
        p.title = fmt::format("Product {:04} Fractions and Decimals Task Cards", i);
        p.description = fmt::format(
            "<p>Practice fractions and decimals with {} task cards, an answer key and a "
            "recording sheet.</p><p>Print and go.</p>", 24 + i % 12);
        p.price_cents = 300 + i;
        p.subject = "Math";
        p.subject_folder = "Math";
        p.grades = {"3", "4", "5"};
        p.resource_type = "Task Cards";
        for (int k = 0; k < 7; ++k) p.pictures.push_back(fmt::format("{}/picture {}.png", p.folder, k));
        p.cover = p.pictures[0];
        p.previews.assign(p.pictures.begin() + 1, p.pictures.begin() + 6);
        for (int k = 0; k < 3; ++k) {
            p.sold_choices.push_back({fmt::format("{}/file {}.pdf", p.folder, k),
                                      1000000u + static_cast<unsigned>(k), 1700000000 + k});
        }
        p.sold_file = p.sold_choices[0].path;
        p.preview_pdf = fmt::format("{}/preview.pdf", p.folder);
        draft.products.push_back(std::move(p));
    }
    return draft;
}

namespace {

bool write_and_sync(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// draft-file [--dir D]
int draft_file_command(const std::vector<std::string>& args) {
    const fs::path dir = dir_option(args, "draft-file");
    std::error_code error;
    fs::create_directories(dir, error);
    const drafts::FolderDraft draft = big_draft("/home/seller/Products");
    const Json document = Json::parse(*drafts::folder_draft_compact_text(draft));
    bool ok = true;

    const auto save = [&] { ok = drafts::save_folder_draft(dir, draft).has_value() && ok; };
    const fs::path baseline_file = dir / "baseline.json";
    const auto dump = [&] { ok = write_and_sync(baseline_file, document.dump(2)) && ok; };
    std::size_t products = 0;
    const auto load = [&] {
        const auto loaded = drafts::load_folder_draft(dir);
        ok = loaded.has_value() && ok;
        products = loaded ? loaded->products.size() : 0;
    };
    const fs::path draft_path = dir / drafts::DRAFT_FILE_NAME;
    const auto parse = [&] {
        std::ifstream in(draft_path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ok = !Json::parse(bytes, nullptr, false).is_discarded() && ok;
    };
    save();
    dump();
    load();
    parse();
    const double saved = best_of(5, [] {}, save);
    const double dumped = best_of(5, [] {}, dump);
    const double loaded = best_of(5, [] {}, load);
    const double parsed = best_of(5, [] {}, parse);
    if (!ok || products != 1000) {
        std::fprintf(stderr, "draft-file: a run failed\n");
        return 1;
    }
    const double save_ratio = saved / dumped;
    const double load_ratio = loaded / parsed;
    const double ratio = std::max(save_ratio, load_ratio);
    std::printf("draft file %.2f MB: save %.1f ms vs dump+write+fsync %.1f ms (%.2f); load %.1f ms "
                "vs read+parse %.1f ms (%.2f)\n",
                static_cast<double>(fs::file_size(draft_path)) / 1e6, saved * 1e3, dumped * 1e3,
                save_ratio, loaded * 1e3, parsed * 1e3, load_ratio);
    std::printf("draft-file: target R <= 1.5: %s; ratio %.2f\n", ratio <= 1.5 ? "met" : "MISSED",
                ratio);
    return 0;
}

VD_BENCH_COMMAND("scan-folder", "[--dir D]", scan_folder_command);
VD_BENCH_COMMAND("draft-file", "[--dir D]", draft_file_command);

}  // namespace
}  // namespace vd::bench
