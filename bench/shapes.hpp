// File: bench/shapes.hpp
// Workload shapes and helpers that more than one benchmark uses: the 1,000-product draft, the
// 6000 x 4000 cover JPEG, and a child process timed with its peak memory. One thread.
#pragma once

#include "vd-core/drafts/records.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vd::bench {

// 1,000 included products, each with seven pictures and three file choices (~1.8 MB as JSON).
[[nodiscard]] drafts::FolderDraft big_draft(const std::filesystem::path& root);

// Writes 6000 x 4000 colour noise, blurred a little, at JPEG quality 92 (kept when present).
[[nodiscard]] bool make_cover(const std::filesystem::path& path);

struct Run {
    bool ok = false;
    double seconds = 0;
    long peak_kib = 0;
};

// Runs `argv` (argv[0] looked up in PATH) and waits: exit status 0, wall time, peak memory.
[[nodiscard]] Run run_child(const std::vector<std::string>& argv);

}  // namespace vd::bench
