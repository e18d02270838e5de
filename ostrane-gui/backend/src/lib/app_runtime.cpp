#include "app_runtime.hpp"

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
        workers_.emplace_back([this] { io_.run(); });
    }
}

AppRuntime::~AppRuntime() {
    shutdown();
}

void AppRuntime::attach(std::shared_ptr<Shell> shell) {
    state_ = std::make_shared<AppState>(startup_);
    App app{io_.get_executor(), blocking_.get_executor(), std::move(shell)};
    commands_ = std::make_unique<Commands>(app, state_, make_persistence(keeper_));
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
    work_.reset();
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
