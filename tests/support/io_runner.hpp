#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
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
    std::future<T> spawn(boost::asio::awaitable<T> body) {
        return boost::asio::co_spawn(io_, std::move(body), boost::asio::use_future);
    }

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

}  // namespace ostrane::testing
