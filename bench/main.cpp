#include "bench/bench.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace vd::bench {
namespace {
struct Entry {
    std::string usage;
    Command command;
};
std::map<std::string, Entry>& registry() {
    static std::map<std::string, Entry> commands;
    return commands;
}
}  // namespace

Registration::Registration(const char* name, const char* usage, Command command) {
    registry().emplace(name, Entry{usage, std::move(command)});
}

}  // namespace vd::bench

int main(int argc, char** argv) {
    auto& commands = vd::bench::registry();
    if (argc < 2 || !commands.contains(argv[1])) {
        std::fprintf(stderr, "usage: vd-bench COMMAND [ARGS]\ncommands:\n");
        for (const auto& [name, entry] : commands) {
            std::fprintf(stderr, "  %s %s\n", name.c_str(), entry.usage.c_str());
        }
        return 2;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    return commands.at(argv[1]).command(args);
}
