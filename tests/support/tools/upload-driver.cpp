// upload-driver --base URL --key K [--crash-at NAME:N] SET_FOLDER
// Loads the set folder, opens its ".vdbulk-state.json" with the base address as target and
// uploads the set. Prints {"summary", "failures", "error"} as JSON on one line; exits 0, 2 on
// an error that ended the run, 1 when the set or its progress file cannot be opened.
// --crash-at arms a crash point: its N-th pass kills this process (0: only count passes).
#include "vd-core/format/loader.hpp"
#include "vd-core/upload/state.hpp"
#include "vd-core/upload/uploader.hpp"
#include "vd-core/util/crash_point.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    std::string base;
    std::string key;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--base" && i + 1 < argc) {
            base = argv[++i];
        } else if (arg == "--key" && i + 1 < argc) {
            key = argv[++i];
        } else if (arg == "--crash-at" && i + 1 < argc) {
            const std::string point = argv[++i];
            const auto colon = point.rfind(':');
            if (colon == std::string::npos) return 1;
            vd::util::arm_crash_point(point.substr(0, colon), std::strtoull(point.c_str() + colon + 1, nullptr, 10));
        } else {
            folder = arg;
        }
    }
    if (base.empty() || folder.empty()) {
        std::fprintf(stderr, "usage: upload-driver --base URL --key K [--crash-at NAME:N] SET_FOLDER\n");
        return 1;
    }
    vd::format::LoadedSet loaded = vd::format::load_set_folder(folder);
    auto progress = vd::upload::open_progress_file(std::string(folder) + "/" + std::string(vd::upload::STATE_FILE_NAME), base);
    if (!progress) {
        std::fprintf(stderr, "%s\n", progress.error().message.c_str());
        return 1;
    }
    const vd::upload::ApiClient client = vd::upload::new_api_client(base, key);
    vd::upload::SilentSink sink;
    vd::upload::UploadRun run = vd::upload::new_upload_run(std::move(loaded.set), client, std::move(*progress), sink);
    const auto result = vd::upload::upload_set(run);
    vd::Json out = vd::Json::object();
    out["summary"] = vd::Json::object();
    for (const auto& [kind, tally] : run.summary) {
        out["summary"][kind] = {{"created", tally.created}, {"skipped", tally.skipped}, {"failed", tally.failed}};
    }
    out["failures"] = run.failures;
    out["crash_point_passes"] = vd::util::crash_point_passes();
    out["error"] = result ? vd::Json() : vd::Json(vd::upload::fmt_run_error(result.error()));
    std::printf("%s\n", vd::util::dump_compact(out).c_str());
    return result ? 0 : 2;
}
