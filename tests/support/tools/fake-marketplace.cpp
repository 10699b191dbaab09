// fake-marketplace --port N [--key K]...
// Serves the fake marketplace on 127.0.0.1 for curl and the desktop program. Prints
// "http://127.0.0.1:PORT" on its first line, then one line per request, until SIGTERM or
// SIGINT. Port 0 picks a free port. Without --key the built-in test keys are known
// (a paid "test-key" and a free-plan "free-plan-key"); with --key only the keys given, as
// paid keys.
#include "tests/support/fake_marketplace.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: fake-marketplace --port N [--key K]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = -1;
    std::vector<std::string> keys;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || value < 0 || value > 65535) {
                return usage();
            }
            port = static_cast<int>(value);
        } else if (arg == "--key" && i + 1 < argc) {
            keys.emplace_back(argv[++i]);
        } else {
            return usage();
        }
    }
    if (port < 0) {
        return usage();
    }

    // Block the stop signals before any server thread starts, then wait for them here.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    vd::test::FakeMarketplace fake(port, keys.empty());
    if (!fake.running()) {
        std::fprintf(stderr, "fake-marketplace: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    for (const std::string& key : keys) {
        fake.add_key(key);
    }
    std::mutex out;
    fake.on_log_line([&out](const std::string& line) {
        std::lock_guard lock(out);
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    });
    {
        std::lock_guard lock(out);
        std::fprintf(stdout, "%s\n", fake.base_url().c_str());
        std::fflush(stdout);
    }

    int received = 0;
    sigwait(&stop_signals, &received);
    fake.stop();
    return 0;
}
