// File: app/shell/shell.hpp
// The desktop shell's host: the main window with its web view, the custom scheme that serves
// the embedded interface files under the content security policy, the command bridge (a
// script message handler with reply), the shell's feature commands under the window's
// permission set, event delivery to the page, native alert/confirm and file dialogs, and the
// link opener. `run` is the program's start-up.
//
// Thread rules: everything here runs on the main thread, except `ShellEvents::deliver` and
// the reply sinks, which only post onto the main queue.
#pragma once

#include "app/config/context.hpp"
#include "app/dispatcher.hpp"
#include "app/shell/main_queue.hpp"
#include "app/state.hpp"
#include "app/task_pool.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vd::app::shell {

inline constexpr std::string_view SCHEME = "veldramart";
inline constexpr std::string_view ORIGIN = "veldramart://localhost";

struct ShellOptions {
    bool automation = false;  // the end-to-end twin under WebKitWebDriver
    bool fetch_browser = false;  // the twin fetches connect pages itself instead of a browser
#ifdef VD_E2E
    // The store reads trust this certificate and send these names ("NAME:443:127.0.0.1:PORT")
    // to local peers.
    std::string store_ca;
    std::vector<std::string> store_connect_to;
#endif
};

class Shell;

// Never returns: builds the context on a thread of its own, then the shell, runs the loop
// and exits with its status (101 on a fatal stop).
[[noreturn]] void run(const ShellOptions& options);

}  // namespace vd::app::shell
