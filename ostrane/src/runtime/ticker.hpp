#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waiter.hpp"

// A periodic timer. The first tick is due at once. A late tick fires once, as soon as it is
// waited for, and the next one is due at the next multiple of the period counted from the
// start: missed ticks are skipped, never delivered in a burst. One user at a time.
//
// A pump waits on its ticker beside its channel and withdraws that wait whenever an item comes
// first, thousands of times a second. So a wait is a parked waiter, and the timer is set once
// per due tick rather than once per wait: withdrawing a wait never touches the timer.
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

    // wait_ready() for any completion token, signature void(error_code).
    template <class Token>
    auto async_wait_ready(Token&& token) {
        return asio::async_initiate<Token, void(detail::error_code)>(
            [this](auto handler) {
                park(detail::make_waiter<detail::error_code>(std::move(handler)));
            },
            token);
    }

  private:
    // Shared with the timer's handler, which may run after the ticker is gone.
    struct Parked {
        std::mutex mutex;
        detail::Waiters waiters;
    };

    void park(detail::WaitHandler waiter);

    asio::steady_timer timer_;
    clock::duration period_;
    clock::time_point start_;
    clock::time_point next_due_;
    std::optional<clock::time_point> armed_for_;
    std::shared_ptr<Parked> parked_ = std::make_shared<Parked>();
};

}  // namespace ostrane::runtime
