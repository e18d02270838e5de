#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrane::runtime::testing {

namespace asio = boost::asio;

// The outcome of a coroutine started on an io_context the test steps through by hand.
template <class T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;

    bool aborted() const {
        if (!error) {
            return false;
        }
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            return e.code() == asio::error::operation_aborted;
        } catch (...) {
            return false;
        }
    }
};

struct Done {};

// Starts a coroutine; the test drives it with io.poll(), which runs it until it suspends.
template <class T>
std::shared_ptr<Outcome<T>> start(asio::io_context& io, asio::awaitable<T> body,
                                  asio::cancellation_slot slot = {}) {
    auto outcome = std::make_shared<Outcome<T>>();
    asio::co_spawn(io, std::move(body),
                   asio::bind_cancellation_slot(slot, [outcome](std::exception_ptr e, T value) {
                       outcome->done = true;
                       outcome->error = e;
                       if (!e) {
                           outcome->value = std::move(value);
                       }
                   }));
    return outcome;
}

inline std::shared_ptr<Outcome<Done>> start(asio::io_context& io, asio::awaitable<void> body,
                                            asio::cancellation_slot slot = {}) {
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<Done> {
        co_await std::move(inner);
        co_return Done{};
    };
    return start(io, wrapped(std::move(body)), slot);
}

// Runs every handler that is ready, and those they make ready, then returns. An io_context
// stops whenever it runs out of work, so it is restarted first.
inline void poll(asio::io_context& io) {
    io.restart();
    io.poll();
}

// An io_context run by several threads, for the tests that look for races.
class ThreadPool {
  public:
    explicit ThreadPool(int threads = 4) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~ThreadPool() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }

    asio::io_context::executor_type executor() { return io_.get_executor(); }

    // Runs the coroutine on the pool and waits for its result; a generous limit turns a hang
    // into a failure.
    template <class T>
    T run(asio::awaitable<T> body) {
        auto future = asio::co_spawn(io_, std::move(body), asio::use_future);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            throw std::runtime_error("coroutine did not finish");
        }
        return future.get();
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace ostrane::runtime::testing
