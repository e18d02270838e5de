#include "runtime/ticker.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace ostrane::runtime {

Ticker::Ticker(asio::any_io_executor ex, clock::duration period)
    : timer_(std::move(ex)), period_(period), start_(clock::now()), next_due_(start_) {
    if (period <= clock::duration::zero()) {
        throw std::invalid_argument("ticker period must be positive");
    }
}

asio::awaitable<void> Ticker::tick() {
    co_await wait_ready();
    consume();
}

bool Ticker::ready() const {
    return clock::now() >= next_due_;
}

void Ticker::consume() {
    const auto now = clock::now();
    if (now < next_due_) {
        return;
    }
    next_due_ = start_ + ((now - start_) / period_ + 1) * period_;
}

asio::awaitable<void> Ticker::wait_ready() {
    if (ready()) {
        co_return;
    }
    co_await async_wait_ready(asio::use_awaitable);
}

void Ticker::park(detail::WaitHandler waiter) {
    {
        // The timer's handler takes the same lock and runs only once the tick is due, so a
        // wait parked here is either seen by it or finds the tick due already.
        std::unique_lock lock(parked_->mutex);
        if (clock::now() < next_due_) {
            parked_->waiters.push(std::move(waiter));
        }
    }
    if (waiter) {
        waiter->resolve(detail::error_code{});
        return;
    }
    if (armed_for_ == next_due_) {
        return;
    }
    armed_for_ = next_due_;
    // Setting the expiry withdraws the wait for the previous due tick, if it is still set.
    timer_.expires_at(next_due_);
    timer_.async_wait([weak = std::weak_ptr<Parked>(parked_)](const detail::error_code& ec) {
        auto parked = weak.lock();
        if (ec || !parked) {
            return;
        }
        std::unique_lock lock(parked->mutex);
        auto woken = parked->waiters.take_all();
        lock.unlock();
        detail::complete_all(woken, detail::error_code{});
    });
}

}  // namespace ostrane::runtime
