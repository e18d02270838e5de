#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "shell.hpp"

namespace ostrane::gui {

// Where commands persist what they change. Both are blocking and run off the async workers.
struct Persistence {
    // Load the settings file, set its depth, save it; failures are ignored.
    std::function<void(std::uint64_t depth)> save_depth;
    // Store or delete the API key in the secret store and write the connection values to the
    // settings file; the error text of whichever failed, or nothing.
    std::function<std::optional<std::string>(const AppSettings& settings)> save_settings;
};

// The page's commands by name.
class Commands {
  public:
    Commands(App app, std::shared_ptr<AppState> state, Persistence persistence);

    // Answers `get_version` at once on the calling thread; every other command runs as its
    // own task and replies from there.
    void dispatch(const std::string& command, nlohmann::json args, CommandReply reply);

    // One command, awaited.
    boost::asio::awaitable<CommandResult> call(std::string command, nlohmann::json args);

  private:
    App app_;
    std::shared_ptr<AppState> state_;
    Persistence persistence_;
};

}  // namespace ostrane::gui
