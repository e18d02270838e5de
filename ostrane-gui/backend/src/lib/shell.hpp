#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// What the application core needs of the window system. Two implementations: the GTK and
// WebKitGTK window, and a recording one for headless runs and tests.
namespace ostrane::gui {

using Json = nlohmann::ordered_json;

// An error text from the window system, or nothing on success.
using ShellError = std::optional<std::string>;

// Receives the outcome of a window operation, once, on the window system's thread or on the
// caller's.
using ShellDone = std::function<void(ShellError)>;

class Shell {
  public:
    virtual ~Shell() = default;

    // Delivers the event to every listener of every window. Callable from any thread;
    // delivery failures are not reported.
    virtual void emit(std::string_view event, const Json& payload) = 0;

    // Window operations by label ("main"). Callable from any thread; they never wait for the
    // window system, so a worker thread is never held up by it. `done`, when given, is called
    // exactly once with the outcome, also when the window is gone.
    virtual void set_title(std::string_view label, std::string_view title, ShellDone done) = 0;
    virtual void set_keep_above(std::string_view label, bool above, ShellDone done) = 0;
    virtual void close_window(std::string_view label, ShellDone done) = 0;

    // Shows the page what changed at most `per_second` times a second: 10, the book's own
    // pace, or 5 to spend half the repaints. Callable from any thread; a shell without a page
    // ignores it.
    virtual void set_refresh(unsigned per_second) = 0;
};

// The answer to one page command: a JSON result, or an error text that rejects the page's
// promise unchanged.
using CommandResult = std::variant<Json, std::string>;
using CommandReply = std::function<void(CommandResult)>;

// Receives every page command. Called on the window system's thread; it must not block and
// may answer from any thread, later.
using CommandDispatch =
    std::function<void(const std::string& command, nlohmann::json args, CommandReply reply)>;

}  // namespace ostrane::gui
