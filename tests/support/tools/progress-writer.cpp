// progress-writer PATH COUNT
// Records r0 ... r(COUNT-1) under "resources" in the progress file at PATH (target "t"), one
// save each, skipping those already done, so that a run killed at any moment carries on
// where the file says it stopped. Exits 0 when all are recorded, 1 on a state error.
#include "vd-core/upload/state.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: progress-writer PATH COUNT\n");
        return 2;
    }
    const std::string path = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    auto file = vd::upload::open_progress_file(path, "t");
    if (!file) {
        std::fprintf(stderr, "%s\n", file.error().message.c_str());
        return 1;
    }
    for (long i = 0; i < count; ++i) {
        const std::string key = "r" + std::to_string(i);
        if (vd::upload::is_item_done(*file, "resources", key)) continue;
        vd::Json record = {{"status", "done"}, {"resource_id", "res_" + std::to_string(i)},
                           {"store_id", "st_1"}, {"import_id", "imp_" + std::to_string(i)}};
        auto saved = vd::upload::save_item_record(*file, "resources", key, std::move(record));
        if (!saved) {
            std::fprintf(stderr, "%s\n", saved.error().message.c_str());
            return 1;
        }
    }
    return 0;
}
