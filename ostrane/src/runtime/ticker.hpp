#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <utility>

// A periodic timer. The first tick is due at once. A late tick fires once, as soon as it is
// waited for, and the next one is due at the next multiple of the period counted from the
// start: missed ticks are skipped, never delivered in a burst. One user at a time.
namespace ostrane::runtime {

namespace asio = boost::asio;

class Ticker {
  public:
    using clock = std::chrono::steady_clock;

    // The period must be positive.
    template <class Executor>
    Ticker(Executor ex, clock::duration period)
        : Ticker(asio::any_io_executor(std::move(ex)), period) {}
    Ticker(asio::any_io_executor ex, clock::duration period);

    // Waits for the next due tick and consumes it.
    asio::awaitable<void> tick();
    // A tick is due now.
    bool ready() const;
    // Consumes the due tick, if one is due.
    void consume();
    // Completes when a tick is due; consumes nothing; cancellable.
    asio::awaitable<void> wait_ready();

    // wait_ready() for any completion token, signature void(error_code). One wait at a time.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        timer_.expires_at(next_due_);
        return timer_.async_wait(std::forward<Token>(token));
    }

  private:
    asio::steady_timer timer_;
    clock::duration period_;
    clock::time_point start_;
    clock::time_point next_due_;
};

}  // namespace ostrane::runtime
