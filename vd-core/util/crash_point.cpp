#include "vd-core/util/crash_point.hpp"

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>

namespace vd::util {

namespace {

std::atomic<bool> g_armed{false};
std::mutex g_mutex;
std::string g_name;
std::uint64_t g_left = 0;
std::uint64_t g_passes = 0;

}  // namespace

void arm_crash_point(std::string_view name, std::uint64_t nth) {
    std::lock_guard lock(g_mutex);
    g_name = std::string(name);
    g_left = nth;
    g_passes = 0;
    g_armed.store(true);
}

void crash_point(std::string_view name) {
    if (!g_armed.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(g_mutex);
    if (name != g_name) return;
    ++g_passes;
    if (g_left > 0 && --g_left == 0) std::raise(SIGKILL);
}

std::uint64_t crash_point_passes() {
    std::lock_guard lock(g_mutex);
    return g_passes;
}

}  // namespace vd::util
