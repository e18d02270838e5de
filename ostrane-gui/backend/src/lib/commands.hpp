#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "settings.hpp"
#include "shell.hpp"

namespace ostrane::gui {

// What a save of the settings dialog could not do.
struct SettingsSaved {
    std::optional<std::string> file_error;    // the settings file was not written
    std::optional<std::string> secret_error;  // the key change did not reach the secret store
};

// Where commands persist what they change. Both are blocking and run off the async workers.
struct Persistence {
    // Load the settings file, set its depth, save it; failures are ignored.
    std::function<void(std::uint64_t depth)> save_depth;
    // Apply the key change (the key is `api_key` of the settings) to the secret store and
    // write the connection values to the settings file.
    std::function<SettingsSaved(const AppSettings& settings, KeyChange key)> save_settings;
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
    // Commands that start or stop a session begin here, one after another in the order they
    // arrived, so they queue for the connection lock in that order.
    boost::asio::strand<boost::asio::any_io_executor> session_order_;
    std::shared_ptr<AppState> state_;
    Persistence persistence_;
};

}  // namespace ostrane::gui
