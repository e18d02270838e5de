// The application core without a window: events as JSON lines on standard output, commands
// as JSON lines on standard input, log lines on standard error.
//
//   stdin:  {"id": 1, "cmd": "connect", "args": {"symbol": "AAPL", "depth": 10}}
//   stdout: {"id": 1, "ok": null}            or {"id": 1, "error": "text"}
//           {"event": "depth-update", "payload": {...}}
//
// It runs until SIGINT or SIGTERM, or until a close_window command; the end of standard
// input leaves it running, so it can watch a feed with nothing to say.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app_runtime.hpp"
#include "config.hpp"
#include "logging.hpp"

namespace ostrane::gui {
namespace {

// Lines are gathered and written once the runtime's current turn is done: a busy feed emits a
// trade line per print, and a write per line cost more than the rest of the event's handling.
class StdoutShell final : public Shell, public std::enable_shared_from_this<StdoutShell> {
  public:
    StdoutShell(boost::asio::any_io_executor executor, std::promise<void>& closed)
        : executor_(std::move(executor)), closed_(closed) {}

    // The line is written around the payload's own text, so a depth payload is not copied
    // into a wrapping object for every event.
    void emit(std::string_view event, const Json& payload) override {
        std::string text = R"({"event":)";
        text += dump(Json(event));
        text += R"(,"payload":)";
        text += dump(payload);
        text += '}';
        put(text);
    }
    void set_title(std::string_view label, std::string_view title, ShellDone done) override {
        if (label == "main") {
            logging::get("ostrane_gui")->info("Window title: {}", title);
        }
        answer(label, done);
    }
    void set_keep_above(std::string_view label, bool, ShellDone done) override {
        answer(label, done);
    }
    // Every event is written as it comes; there is no page to repaint.
    void set_refresh(unsigned) override {}
    void close_window(std::string_view label, ShellDone done) override {
        if (label == "main") {
            std::call_once(close_once_, [this] { closed_.set_value(); });
        }
        answer(label, done);
    }

    void write(const Json& line) { put(dump(line)); }

    // Also called at exit, for lines whose posted write the stopped runtime never ran.
    void flush() {
        std::lock_guard lock(mutex_);
        flush_posted_ = false;
        if (!pending_.empty()) {
            std::fwrite(pending_.data(), 1, pending_.size(), stdout);
            std::fflush(stdout);
            pending_.clear();
        }
    }

  private:
    static std::string dump(const Json& value) {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }

    void put(const std::string& text) {
        std::lock_guard lock(mutex_);
        pending_ += text;
        pending_ += '\n';
        if (!flush_posted_) {
            flush_posted_ = true;
            boost::asio::post(executor_, [self = shared_from_this()] { self->flush(); });
        }
    }

    static void answer(std::string_view label, const ShellDone& done) {
        if (done) {
            done(label == "main" ? ShellError() : "window not found: " + std::string(label));
        }
    }

    const boost::asio::any_io_executor executor_;
    std::promise<void>& closed_;
    std::once_flag close_once_;
    std::mutex mutex_;
    std::string pending_;
    bool flush_posted_ = false;
};

// The reader of standard input cannot be interrupted in a blocked read, so it outlives the
// runtime at exit; it reaches the runtime only through this gate, which closes first.
struct RuntimeGate {
    std::mutex mutex;
    AppRuntime* runtime = nullptr;
};

int run_headless(int argc, char** argv) {
    logging::install(logging::Output::standard_error);
    auto outcome = config::parse_args(argc, argv);
    if (auto* print = std::get_if<config::PrintAndExit>(&outcome)) {
        std::fwrite(print->text.data(), 1, print->text.size(), stdout);
        return 0;
    }
    AppRuntime runtime(std::get<config::Args>(outcome));
    logging::get("ostrane_gui")->info("Starting Ostrane headless v{}", config::kVersion);

    std::promise<void> closed;
    auto finished = closed.get_future();
    auto shell = std::make_shared<StdoutShell>(runtime.executor(), closed);
    runtime.attach(shell);

    boost::asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
    signals.async_wait([shell](const boost::system::error_code& ec, int) {
        if (!ec) {
            shell->close_window("main", nullptr);
        }
    });

    auto gate = std::make_shared<RuntimeGate>();
    gate->runtime = &runtime;
    std::thread reader([gate, shell] {
        std::string text;
        while (std::getline(std::cin, text)) {
            auto request = nlohmann::json::parse(text, nullptr, false);
            if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
                !request["cmd"].is_string()) {
                Json reply = Json::object();
                reply["id"] = nullptr;
                reply["error"] = "expected a JSON object with \"id\", \"cmd\" and \"args\"";
                shell->write(reply);
                continue;
            }
            auto id = request.value("id", nlohmann::json());
            auto args = request.value("args", nlohmann::json::object());
            std::lock_guard lock(gate->mutex);
            if (gate->runtime == nullptr) {
                return;
            }
            gate->runtime->dispatch(request["cmd"].get<std::string>(), std::move(args),
                                    [shell, id](CommandResult result) {
                                        Json reply = Json::object();
                                        reply["id"] = id;
                                        if (auto* ok = std::get_if<Json>(&result)) {
                                            reply["ok"] = std::move(*ok);
                                        } else {
                                            reply["error"] = std::get<std::string>(result);
                                        }
                                        shell->write(reply);
                                    });
        }
    });
    reader.detach();  // a blocked read of standard input ends with the process

    finished.wait();
    {
        std::lock_guard lock(gate->mutex);
        gate->runtime = nullptr;
    }
    signals.cancel();
    runtime.shutdown();
    shell->flush();
    return 0;
}

}  // namespace
}  // namespace ostrane::gui

int main(int argc, char** argv) {
    return ostrane::gui::run_headless(argc, argv);
}
