#include "runtime/async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace ostrane::runtime {
namespace detail {

class MutexState {
  public:
    bool try_lock() {
        std::lock_guard lock(mutex_);
        if (locked_) {
            return false;
        }
        locked_ = true;
        return true;
    }

    void unlock() {
        std::unique_lock lock(mutex_);
        auto next = waiters_.take_front();
        // With a waiter the lock stays taken: it passes to that waiter.
        locked_ = next.has_value();
        lock.unlock();
        if (next) {
            next->waiter->complete(error_code{});
        }
    }

    void park(WaitHandler waiter) {
        std::unique_lock lock(mutex_);
        if (!locked_) {
            // Claimed before the lock is taken: a waiter cancelled meanwhile takes nothing.
            if (waiter->claim()) {
                locked_ = true;
                lock.unlock();
                waiter->complete(error_code{});
            }
            return;
        }
        waiters_.push(std::move(waiter));
    }

  private:
    std::mutex mutex_;
    bool locked_ = false;
    Waiters waiters_;
};

}  // namespace detail

AsyncMutex::Guard::Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() {
    release();
}

void AsyncMutex::Guard::release() {
    if (state_) {
        std::exchange(state_, nullptr)->unlock();
    }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

namespace {

// A plain function, not a coroutine: see the note on g++ 12 in waiter.hpp.
asio::awaitable<void> async_wait_for_handover(std::shared_ptr<detail::MutexState> state) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(detail::error_code)>(
        [state = std::move(state)](auto handler) {
            state->park(detail::make_waiter<detail::error_code>(std::move(handler)));
        },
        asio::use_awaitable);
}

}  // namespace

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto state = state_;
    if (!state->try_lock()) {
        // Success means the lock has been handed over to this waiter.
        co_await async_wait_for_handover(state);
    }
    co_return Guard(std::move(state));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (!state_->try_lock()) {
        return std::nullopt;
    }
    return Guard(state_);
}

}  // namespace ostrane::runtime
