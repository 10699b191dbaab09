#include "bench/bench.hpp"

#include <cstdio>
#include <cstdlib>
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

bool read_dir_and_count(const std::vector<std::string>& args, std::filesystem::path& dir,
                        std::size_t& count) {
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--dir") {
            dir = args[i + 1];
        } else if (args[i] == "--count") {
            count = std::strtoull(args[i + 1].c_str(), nullptr, 10);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", args[i].c_str());
            return false;
        }
    }
    return true;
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
