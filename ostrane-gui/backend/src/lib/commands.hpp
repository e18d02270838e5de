#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
    using Handler = boost::asio::awaitable<CommandResult> (Commands::*)(const std::string& command,
                                                                        const nlohmann::json& args);
    struct Entry {
        std::string_view name;
        Handler handler;
        // Starts or stops a session: begins in session_order_ and takes connect_lock first.
        bool session;
    };
    // The command's entry, or nullptr for an unknown command.
    static const Entry* find(std::string_view command);

    // One per command; a missing or mistyped argument ends them with an ArgumentError.
    boost::asio::awaitable<CommandResult> connect(const std::string& command,
                                                  const nlohmann::json& args);
    boost::asio::awaitable<CommandResult> disconnect(const std::string& command,
                                                     const nlohmann::json& args);
    boost::asio::awaitable<CommandResult> set_depth(const std::string& command,
                                                    const nlohmann::json& args);
    boost::asio::awaitable<CommandResult> set_stats_visible(const std::string& command,
                                                            const nlohmann::json& args);
    boost::asio::awaitable<CommandResult> set_always_on_top(const std::string& command,
                                                            const nlohmann::json& args);
    // Whether the page shows its chart, and so wants the deeper book with each publication.
    boost::asio::awaitable<CommandResult> set_chart(const std::string& command,
                                                    const nlohmann::json& args);
    // How often the window shows the page what changed: 10 or 5 times a second.
    boost::asio::awaitable<CommandResult> set_refresh(const std::string& command,
                                                      const nlohmann::json& args);
    boost::asio::awaitable<CommandResult> set_luld_enabled(const std::string& command,
                                                           const nlohmann::json& args);
    boost::asio::awaitable<CommandResult> get_state(const std::string& command,
                                                    const nlohmann::json& args);
    boost::asio::awaitable<CommandResult> get_settings(const std::string& command,
                                                       const nlohmann::json& args);
    boost::asio::awaitable<CommandResult> save_settings(const std::string& command,
                                                        const nlohmann::json& args);
    boost::asio::awaitable<CommandResult> start_recording(const std::string& command,
                                                          const nlohmann::json& args);
    boost::asio::awaitable<CommandResult> stop_recording(const std::string& command,
                                                         const nlohmann::json& args);
    boost::asio::awaitable<CommandResult> close_window(const std::string& command,
                                                       const nlohmann::json& args);
    boost::asio::awaitable<CommandResult> get_version(const std::string& command,
                                                      const nlohmann::json& args);

    App app_;
    // Commands that start or stop a session begin here, one after another in the order they
    // arrived, so they queue for the connection lock in that order.
    boost::asio::strand<boost::asio::any_io_executor> session_order_;
    std::shared_ptr<AppState> state_;
    Persistence persistence_;
};

}  // namespace ostrane::gui
