#include "app_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "logging.hpp"
#include "persistence.hpp"
#include "session.hpp"

namespace ostrane::gui {

AppRuntime::AppRuntime(const config::Args& args, int workers)
    : keeper_(std::make_shared<SettingsKeeper>()), work_(boost::asio::make_work_guard(io_)) {
    auto saved = keeper_->load();
    if (saved.secret_error) {
        logging::get("ostrane_gui")
            ->warn("API key not read from the secret store: {}", saved.secret_error->text);
    }
    startup_ = startup_config(args, saved);
    for (int i = 0; i < workers; ++i) {
        workers_.emplace_back([this] {
            io_.run();
            std::lock_guard lock(finished_mutex_);
            ++finished_workers_;
            finished_.notify_all();
        });
    }
}

AppRuntime::~AppRuntime() {
    shutdown();
}

void AppRuntime::attach(std::shared_ptr<Shell> shell) {
    state_ = std::make_shared<AppState>(startup_);
    App app{io_.get_executor(), blocking_.get_executor(), std::move(shell)};
    commands_ = std::make_unique<Commands>(app, state_, make_persistence(keeper_));
    if (startup_.record) {
        if (auto started = state_->recorder.start(*startup_.record); !started) {
            logging::get("ostrane_gui")->error("Recording not started: {}", started.error());
        }
    }
    auto_connect(app, state_, startup_.symbol);
}

void AppRuntime::dispatch(const std::string& command, nlohmann::json args, CommandReply reply) {
    if (!commands_) {
        reply(std::string("The application is still starting"));
        return;
    }
    commands_->dispatch(command, std::move(args), std::move(reply));
}

void AppRuntime::shutdown() {
    if (state_ && !io_.stopped()) {
        // The session ends as a disconnect ends it, so the relay sees the connection closed
        // instead of timing it out, and nothing of it is left behind at exit.
        auto done = boost::asio::co_spawn(io_, disconnect_inner(state_), boost::asio::use_future);
        done.wait_for(std::chrono::seconds(3));
    }
    work_.reset();
    {
        // Closing handshakes finish while the threads drain what is left; whatever still runs
        // after the grace period is cut off.
        std::unique_lock lock(finished_mutex_);
        finished_.wait_for(lock, std::chrono::seconds(2),
                           [this] { return finished_workers_ == workers_.size(); });
    }
    io_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) {
            t.join();
        }
    }
    blocking_.stop();
    blocking_.join();
}

}  // namespace ostrane::gui
