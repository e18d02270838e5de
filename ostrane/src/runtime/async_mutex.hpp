#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "runtime/waiter.hpp"

// A mutex for coroutines: one holder at a time; waiters suspend instead of blocking a thread
// and get the lock in arrival order. The lock is handed straight to the first waiter on
// unlock, so nobody can barge in ahead of the queue. All members may be used from any thread.
namespace ostrane::runtime {

namespace asio = boost::asio;

namespace detail {
class MutexState;
}  // namespace detail

class AsyncMutex {
  public:
    // Holds the lock until destroyed; move-only.
    class Guard {
      public:
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

      private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<detail::MutexState> state);
        void release();

        std::shared_ptr<detail::MutexState> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Cancellable while waiting; a cancelled waiter never gets the lock.
    asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();

  private:
    std::shared_ptr<detail::MutexState> state_;
};

// A value behind its own AsyncMutex.
template <class T>
class Guarded {
  public:
    explicit Guarded(T value = T{}) : value_(std::move(value)) {}

    // Access to the value while the lock is held; unlocks when destroyed.
    class Locked {
      public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        friend class Guarded;
        Locked(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}

        AsyncMutex::Guard guard_;
        T* value_;
    };

    asio::awaitable<Locked> lock() {
        auto guard = co_await mutex_.lock();
        co_return Locked(std::move(guard), &value_);
    }

  private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace ostrane::runtime
