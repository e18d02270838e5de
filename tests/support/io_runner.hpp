#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace ostrane::testing {

// An io_context run by worker threads for the life of a test, like the application's pool.
class IoRunner {
  public:
    explicit IoRunner(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~IoRunner() { shutdown(); }

    void shutdown() {
        // Closes in flight (a connection closed on its strand, the waiters that close wakes,
        // the coroutines those resume) are chains of posted handlers. Stopping in the middle
        // of one strands the coroutines still parked on what it was closing, and they hold
        // one another for good. A few rounds through the queue let such chains finish; work
        // that waits on the outside (sockets, timers) is left to the stop.
        if (!io_.stopped()) {
            for (int round = 0; round < 20; ++round) {
                auto reached = std::make_shared<std::promise<void>>();
                boost::asio::post(io_, [reached] { reached->set_value(); });
                if (reached->get_future().wait_for(std::chrono::seconds(2)) !=
                    std::future_status::ready) {
                    break;
                }
            }
        }
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::io_context& context() { return io_; }

    // Starts the coroutine; the future yields its result (or its exception).
    template <class T>
    std::future<T> spawn(boost::asio::awaitable<T> body);

    // Runs the coroutine to completion and returns its result.
    template <class T>
    T run(boost::asio::awaitable<T> body,
          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto future = spawn(std::move(body));
        if (future.wait_for(timeout) != std::future_status::ready) {
            throw std::runtime_error("coroutine did not finish in time");
        }
        return future.get();
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Outside the class, so that the extern declaration below holds: co_spawn with a future is
// heavy to compile, and nearly every test spawns coroutines that return nothing.
template <class T>
std::future<T> IoRunner::spawn(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(io_, std::move(body), boost::asio::use_future);
}

extern template std::future<void> IoRunner::spawn(boost::asio::awaitable<void> body);

}  // namespace ostrane::testing
