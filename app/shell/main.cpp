// The program's entry: the desktop shell's start-up, which never returns.
#include "app/shell/shell.hpp"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    vd::app::shell::ShellOptions options;
#ifdef VD_E2E
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) {
            options.automation = true;
        }
        if (std::strcmp(argv[i], "--fetch-browser") == 0) {
            options.fetch_browser = true;
        }
        // The store reads' TLS peers on this computer: a certificate, and HOST:PORT pairs.
        if (i + 1 < argc && std::strcmp(argv[i], "--store-ca") == 0) {
            options.store_ca = argv[++i];
        } else if (i + 1 < argc && std::strcmp(argv[i], "--store-connect-to") == 0) {
            const std::string pair = argv[++i];
            const auto colon = pair.rfind(':');
            if (colon == std::string::npos || colon == 0) {
                std::fprintf(stderr, "--store-connect-to needs HOST:PORT, not %s\n", pair.c_str());
                return 2;
            }
            options.store_connect_to.push_back(pair.substr(0, colon) + ":443:127.0.0.1:" + pair.substr(colon + 1));
        }
    }
#else
    (void)argc;
    (void)argv;
#endif
    vd::app::shell::run(options);
}
