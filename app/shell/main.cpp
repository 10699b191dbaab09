// The program's entry: the desktop shell's start-up, which never returns.
#include "app/shell/shell.hpp"

#include <cstring>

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
    }
#else
    (void)argc;
    (void)argv;
#endif
    vd::app::shell::run(options);
}
