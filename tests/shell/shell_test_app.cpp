// The window shell with a test page and a small command set, driven from outside by the
// window tests:
//   ostrane-shell-test-app [--automation] [--app-page] [--close-on-load] [--emit-at-start]
// --app-page shows the program's own page instead of the test page; --close-on-load closes
// the window from a worker thread as soon as the page reports that it has loaded;
// --emit-at-start sends "early" events from the set-up hook and from the worker before the
// page has loaded, as a backend that connects at start-up does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gtk_shell.hpp"
#include "logging.hpp"

namespace ostrane::gui {
// Runs a shell window whose page sends commands that exercise the window from both sides of the
// thread boundary. The set-up hook stores the shell, then dispatch takes each call on the GTK
// thread and either answers it there, keeps its reply for later, or posts it to a worker that runs
// one piece of work at a time. A reply given a string rejects the page's promise, one given JSON
// resolves it. The lists of seen and parked commands have no lock and stay with the GTK thread,
// while the worker reaches the window through the shell.
EmbeddedFiles shell_test_page_files();
}

namespace {

using namespace ostrane::gui;

// Stands in for the async runtime: runs work off the GTK thread, in order.
class Worker {
  public:
    // The thread enters run() at once, so thread_ is declared last: the mutex, the queue and the
    // flag it reads exist by then.
    Worker() : thread_([this] { run(); }) {}
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        wake_.notify_all();
    }

  private:
    void run() {
        for (;;) {
            // Declared outside the locked block so that the work runs without the mutex; otherwise
            // work that calls post would block on itself.
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                // An empty queue after the wait means stopping_ is set. Work still queued at
                // destruction is therefore finished first: with two items left, the loop runs both
                // and returns on the third pass.
                if (queue_.empty()) {
                    return;
                }
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // An exception leaving the work would end the process, as nothing on this thread
            // catches it; dispatch wraps its commands for that reason.
            work();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// No error becomes a null result, which the page sees as a promise resolved with null; an error's
// text becomes the rejection.
CommandResult result_of(const ShellError& error) {
    return error ? CommandResult(*error) : CommandResult(Json());
}

struct TestApp {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Taken where the object is built, so it must be built on the thread that calls run_window, as
    // main does.
    std::thread::id gtk_thread = std::this_thread::get_id();
    bool close_on_load = false;
    bool emit_at_start = false;
    std::shared_ptr<Shell> shell;
    std::atomic<int> hook_runs{0};
    std::atomic<bool> hook_on_gtk_thread{false};
    std::vector<std::string> commands_seen;  // GTK thread only
    // Calls left unanswered by "park" until "answer_parked"; GTK thread only.
    std::vector<std::pair<nlohmann::json, CommandReply>> parked;
    // Last member, so destroyed first: its destructor joins the thread while the shell and the
    // other members that queued work uses are still alive.
    Worker worker;

    void setup(const std::shared_ptr<Shell>& s) {
        // Stored before anything is posted, because the worker reads this pointer; the lock taken
        // in post makes the write visible there.
        shell = s;
        hook_on_gtk_thread = std::this_thread::get_id() == gtk_thread;
        ++hook_runs;
        if (emit_at_start) {
            shell->emit("early", Json{{"n", 1}});
            shell->emit("early", Json{{"n", 2}});
            // Posted after the first two calls have returned, so the three events are sent in the
            // order 1, 2, 3 although they come from two threads.
            worker.post([this] { shell->emit("early", Json{{"n", 3}}); });
        }
    }

    // Commands answered at once, on the GTK thread; the rest go to the worker.
    void dispatch(const std::string& command, const nlohmann::json& args, CommandReply reply) {
        // Recorded before the command is handled, so the answer to "hook_state" lists that call
        // too.
        commands_seen.push_back(command);
        std::string label = args.value("label", std::string("main"));
        if (command == "echo") {
            // The value passes from nlohmann::json to Json as text.
            reply(Json::parse(args.dump()));
        } else if (command == "fail") {
            reply(args.at("message").get<std::string>());
        } else if (command == "get_version") {
            reply(Json("test-version"));
        } else if (command == "hook_state") {
            reply(Json{{"runs", hook_runs.load()},
                       {"hook_on_gtk_thread", hook_on_gtk_thread.load()},
                       {"dispatch_on_gtk_thread", std::this_thread::get_id() == gtk_thread},
                       {"commands_seen", commands_seen}});
        } else if (command == "park") {
            // The reply outlives the page that made the call, which lets a test reload the page
            // and answer the old calls afterwards.
            parked.emplace_back(args, std::move(reply));
        } else if (command == "answer_parked") {
            // Each parked call is answered with its own arguments, before this call's answer.
            for (auto& [parked_args, parked_reply] : parked) {
                parked_reply(Json::parse(parked_args.dump()));
            }
            // The count is read before the list is cleared: 20 parked calls give {"answered": 20}.
            reply(Json{{"answered", parked.size()}});
            parked.clear();
        } else if (command == "set_title_here") {
            // Runs on the GTK thread, unlike "set_title". A missing title throws out of dispatch
            // before any reply is given.
            shell->set_title(label, args.at("title").get<std::string>(),
                             [reply](ShellError error) { reply(result_of(error)); });
        } else {
            // Everything is captured by copy, since the references passed to dispatch may be gone
            // when the worker gets to it.
            worker.post([this, command, args, label, reply] {
                try {
                    work(command, args, label, reply);
                } catch (const std::exception& error) {
                    // A missing or mistyped argument thus rejects the call with the JSON library's
                    // message.
                    reply(std::string(error.what()));
                }
            });
        }
    }

    void work(const std::string& command, const nlohmann::json& args, const std::string& label,
              const CommandReply& reply) {
        if (command == "echo_later") {
            reply(Json::parse(args.dump()));
        } else if (command == "set_title") {
            shell->set_title(label, args.at("title").get<std::string>(),
                             [reply](ShellError error) { reply(result_of(error)); });
        } else if (command == "keep_above") {
            shell->set_keep_above(label, args.at("above").get<bool>(),
                                  [reply](ShellError error) { reply(result_of(error)); });
        } else if (command == "emit") {
            // Sent before the reply, so a test that has the answer can count on the event having
            // gone out ahead of it.
            shell->emit(args.at("event").get<std::string>(),
                        Json::parse(args.at("payload").dump()));
            reply(Json());
        } else if (command == "close") {
            shell->close_window(label, [reply](ShellError error) { reply(result_of(error)); });
        } else if (command == "page_loaded") {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            ostrane::logging::get("shell_test_app")
                ->info("Page loaded {} ms after start", elapsed.count());
            // The page gets its answer before the window is asked to close.
            reply(Json());
            if (close_on_load) {
                shell->close_window("main", [](ShellError error) {
                    ostrane::logging::get("shell_test_app")
                        ->info("close_window from a worker: {}", error ? *error : "done");
                });
            }
        } else {
            reply("unknown command: " + command);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    ostrane::logging::install();
    WindowOptions options;
    options.page = shell_test_page_files();
    // Declared ahead of run_window and destroyed after it, because both callbacks refer to it; the
    // flags are set before the loop starts and not changed later.
    auto app = std::make_unique<TestApp>();
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--automation") {
            options.automation = true;
        } else if (arg == "--app-page") {
            options.page = app_page_files();
        } else if (arg == "--close-on-load") {
            app->close_on_load = true;
        } else if (arg == "--emit-at-start") {
            app->emit_at_start = true;
        }
    }
    int status = run_window(
        options,
        [&app](const std::string& command, nlohmann::json args, CommandReply reply) {
            app->dispatch(command, args, std::move(reply));
        },
        [&app](const std::shared_ptr<Shell>& shell) { app->setup(shell); });
    ostrane::logging::get("shell_test_app")->info("Event loop ended with status {}", status);
    return status;
}
