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

}  // namespace ostrane::runtime
