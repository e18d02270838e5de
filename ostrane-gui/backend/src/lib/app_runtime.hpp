#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "settings.hpp"

namespace ostrane::gui {

// What both front ends (the window and the headless runner) build at start-up: the async
// runtime, the blocking pool, the settings keeper and, once a shell exists, the state and the
// commands.
class AppRuntime {
  public:
    // Reads the settings file and the secret store and combines them with the command line.
    // One worker by default: a feed's work hops between the transport, its channels and the
    // pumps for every document, and between two threads each hop costs a wake-up in the
    // kernel that outweighs the work itself. Blocking calls go to the blocking pool.
    explicit AppRuntime(const config::Args& args, int workers = 1);
    ~AppRuntime();
    AppRuntime(const AppRuntime&) = delete;
    AppRuntime& operator=(const AppRuntime&) = delete;

    // The set-up step: creates the state and the commands for the shell and starts the
    // automatic connection for the command line's symbol.
    void attach(std::shared_ptr<Shell> shell);

    // Hands a page command to the commands; before attach() it fails with a text.
    void dispatch(const std::string& command, nlohmann::json args, CommandReply reply);

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Ends the session as a disconnect does, lets the threads drain for a moment, then stops
    // them; whatever still runs ends with the process.
    void shutdown();

  private:
    StartupConfig startup_;
    std::shared_ptr<SettingsKeeper> keeper_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::thread_pool blocking_{1};
    std::vector<std::thread> workers_;
    std::mutex finished_mutex_;
    std::condition_variable finished_;
    std::size_t finished_workers_ = 0;
    std::shared_ptr<AppState> state_;
    std::unique_ptr<Commands> commands_;
};

}  // namespace ostrane::gui
