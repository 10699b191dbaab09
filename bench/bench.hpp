// File: bench/bench.hpp
// vd-bench: one program, one sub-command per workload. A workload registers itself with
// VD_BENCH_COMMAND and prints its figure on its last line of output.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vd::bench {

using Command = std::function<int(const std::vector<std::string>& args)>;

struct Registration {
    Registration(const char* name, const char* usage, Command command);
};

// Reads "--dir DIR" and "--count N" pairs into the given defaults; false (after saying so
// on stderr) for any other argument.
[[nodiscard]] bool read_dir_and_count(const std::vector<std::string>& args,
                                      std::filesystem::path& dir, std::size_t& count);

}  // namespace vd::bench

#define VD_BENCH_CONCAT_(a, b) a##b
#define VD_BENCH_CONCAT(a, b) VD_BENCH_CONCAT_(a, b)
#define VD_BENCH_COMMAND(name, usage, fn) \
    static const ::vd::bench::Registration VD_BENCH_CONCAT(vd_bench_reg_, __LINE__)(name, usage, fn)
