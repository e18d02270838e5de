#include <cstdio>
#include <exception>

#include "app_runtime.hpp"
#include "config.hpp"
#include "gtk_shell.hpp"
#include "logging.hpp"

// The desktop program: the application core and the GTK window, joined here and only here, so
// that the core and the headless program never link the window system.
namespace ostrane::gui {
namespace {

int run(int argc, char** argv) {
    try {
        logging::install();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fatal: cannot install logging: %s\n", e.what());
        return 1;
    }
    bool automation = false;
    auto outcome = config::parse_args(
        argc, argv,
        {{"--automation",
          "Testing aid: let WebKitWebDriver drive the window. It opens an inspector port with "
          "full control of the page; never use it in normal operation",
          &automation}});
    if (auto* print = std::get_if<config::PrintAndExit>(&outcome)) {
        std::fwrite(print->text.data(), 1, print->text.size(), stdout);
        return 0;
    }
    const auto& args = std::get<config::Args>(outcome);
    // The secret store is reached through GLib: its messages go to our log from the start.
    forward_glib_logging();
    AppRuntime runtime(args);
    logging::get("ostrane_gui")->info("Starting Ostrane GUI v{}", config::kVersion);

    WindowOptions options;
    options.automation = automation;
    int status = run_window(
        options,
        [&runtime](const std::string& command, nlohmann::json command_args, CommandReply reply) {
            runtime.dispatch(command, std::move(command_args), std::move(reply));
        },
        [&runtime](const std::shared_ptr<Shell>& shell) { runtime.attach(shell); });
    if (status != 0) {
        logging::get("ostrane_gui")->error("The window system could not be started");
    }
    runtime.shutdown();
    return status;
}

}  // namespace
}  // namespace ostrane::gui

int main(int argc, char** argv) {
    return ostrane::gui::run(argc, argv);
}
