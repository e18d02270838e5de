#pragma once

#include <functional>
#include <memory>

#include "embedded_files.hpp"
#include "shell.hpp"

// The GTK 3 + WebKitGTK 4.1 window: one window labelled "main" with a web view showing the
// embedded page from ostrane://app/, the command bridge and event delivery.
namespace ostrane::gui {

struct WindowOptions {
    // Lets WebKitWebDriver drive the window. It opens an inspector port with full control of
    // the page: a testing aid, never on by default.
    bool automation = false;
    // The files served under ostrane://app/; the window opens index.html.
    EmbeddedFiles page = app_page_files();
};

// Sends every GLib, GTK and WebKit message into the log (targets named by GLib domain, "gtk"
// without one). Takes effect once per process; run_window calls it, and a program may call it
// earlier to catch messages of GLib-based libraries used before the window opens.
void forward_glib_logging();

using SetupHook = std::function<void(const std::shared_ptr<Shell>&)>;

// Opens the window and runs the GTK event loop on the calling thread until the window is
// closed. `dispatch` receives every page command on this thread. The hook runs once on this
// thread before the page loads, so before the first command. The shell it receives stays
// safe to use from any thread after the window is gone: window operations then fail and
// events are dropped. Returns 0 once the window was closed, 1 when no display could be
// opened.
int run_window(const WindowOptions& options, CommandDispatch dispatch, SetupHook setup_hook);

}  // namespace ostrane::gui
