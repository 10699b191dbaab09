// The draft and picture commands through the real window: 20 `save_folder` round trips of a
// 1,000-product draft timed in the page against 20 `save_folder_draft` calls here on the same
// disk; 5 `picture` round trips of a 6000 x 4000 JPEG against 5 runs of `vipsthumbnail FILE
// -s 320`, alternating. Medians. Needs Xvfb and WebKitWebDriver, as the desktop tests do; run
// it inside scripts/secret-service-session so the program never opens the desktop's keyring.
#include "bench/bench.hpp"
#include "bench/shapes.hpp"

#ifdef VD_E2E_PROGRAM
#include "tests/support/e2e_session.hpp"
#include "tests/support/fake_marketplace.hpp"
#include "vd-core/drafts/draft_file.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vd::bench {
namespace {

namespace fs = std::filesystem;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// folder-commands [--dir D]
int folder_commands(const std::vector<std::string>& args) {
    fs::path dir = fs::temp_directory_path() / "vd-bench-folder-commands";
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--dir") dir = args[i + 1];
    }
    std::error_code error;
    fs::create_directories(dir / "data", error);
    const fs::path cover = dir / "cover.jpg";
    if (!make_cover(cover)) return 1;

    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", (dir / "data").native());
    auto started = test::E2eSession::start(VD_E2E_PROGRAM);
    if (!started.session) {
        std::fprintf(stderr, "folder-commands: %s\n", started.reason.c_str());
        return 1;
    }
    test::E2eSession& page = *started.session;

    const drafts::FolderDraft draft = big_draft("/home/seller/Products");
    const std::string text = drafts::folder_draft_compact_text(draft).value();
    const Json timed = page.execute_async(
                               "const done = arguments[arguments.length - 1];"
                               "const draft = JSON.parse(arguments[0]);"
                               "(async () => {"
                               "  const times = [];"
                               "  await window.vd.invoke('save_folder', { draft });"
                               "  for (let i = 0; i < 20; i++) {"
                               "    const start = performance.now();"
                               "    await window.vd.invoke('save_folder', { draft });"
                               "    times.push((performance.now() - start) / 1000);"
                               "  }"
                               "  return times;"
                               "})().then(done, (e) => done(String(e)));",
                               Json::array({text}))
                           .value_or(Json());
    if (!timed.is_array() || timed.size() != 20) {
        std::fprintf(stderr, "folder-commands: the page's saves failed: %s\n", timed.dump().c_str());
        return 1;
    }
    std::vector<double> page_saves;
    for (const auto& t : timed) page_saves.push_back(t.get<double>());
    const fs::path own = dir / "own-set";
    std::vector<double> own_saves;
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!drafts::save_folder_draft(own, draft)) return 1;
        own_saves.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    std::vector<double> page_pictures;
    std::vector<double> thumbnails;
    const std::string out = (dir / "thumbnail.jpg").native() + "[Q=80]";
    for (int i = 0; i < 6; ++i) {
        const Json seconds = page.execute_async(
                                     "const done = arguments[arguments.length - 1];"
                                     "const start = performance.now();"
                                     "window.vd.invoke('picture', { root: '/', path: arguments[0] }).then("
                                     "  () => done((performance.now() - start) / 1000), (e) => done(String(e)));",
                                     Json::array({cover.native()}))
                                 .value_or(Json());
        const Run thumbnail = run_child({"vipsthumbnail", cover.native(), "-s", "320", "-o", out});
        if (!seconds.is_number() || !thumbnail.ok) {
            std::fprintf(stderr, "folder-commands: a picture run failed: %s\n", seconds.dump().c_str());
            return 1;
        }
        if (i == 0) continue;  // warm-up
        page_pictures.push_back(seconds.get<double>());
        thumbnails.push_back(thumbnail.seconds);
    }
    const double save_ratio = median(page_saves) / median(own_saves);
    const double picture_ratio = median(page_pictures) / median(thumbnails);
    std::printf("save_folder %.1f ms vs save_folder_draft %.1f ms; picture %.1f ms vs vipsthumbnail %.1f ms\n",
                median(page_saves) * 1e3, median(own_saves) * 1e3, median(page_pictures) * 1e3,
                median(thumbnails) * 1e3);
    std::printf("folder-commands: save ratio %.2f, picture ratio %.2f\n", save_ratio, picture_ratio);
    return 0;
}

}  // namespace

VD_BENCH_COMMAND("folder-commands", "[--dir D]", folder_commands);

}  // namespace vd::bench
#endif
