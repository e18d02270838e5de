#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/waiter.hpp"

// A bounded queue with many senders and one receiver.
//
// - send() suspends while the queue is full; parked senders are served in arrival order.
// - When the last Sender is gone, the receiver still gets every buffered item, then sees the
//   channel closed. When the Receiver is gone, buffered items are dropped and every send,
//   parked or new, returns false.
// - Every wait can be cancelled through the cancellation slot of its completion handler. A
//   cancelled wait completes with operation_aborted and takes nothing: a cancelled receive
//   leaves the item in the channel, a cancelled send leaves the channel as it was.
// - All members may be used from any thread.
namespace ostrane::runtime {

namespace asio = boost::asio;

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
class ChannelState {
  public:
    using SendWaiter = Waiter<error_code, bool>;

    explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void remove_sender() {
        std::unique_lock lock(mutex_);
        if (--senders_ > 0) {
            return;
        }
        auto woken = ready_waiters_.take_all();
        lock.unlock();
        complete_all(woken, error_code{});
    }

    void remove_receiver() {
        std::unique_lock lock(mutex_);
        receiver_alive_ = false;
        std::deque<T> dropped = std::move(buffer_);
        buffer_.clear();
        auto senders = parked_senders_.take_all();
        auto readers = ready_waiters_.take_all();
        lock.unlock();
        complete_all(senders, error_code{}, false);
        complete_all(readers, aborted());
    }

    bool receiver_alive() const {
        std::lock_guard lock(mutex_);
        return receiver_alive_;
    }

    bool try_push(T& item) {
        std::unique_lock lock(mutex_);
        if (!receiver_alive_ || buffer_.size() >= capacity_) {
            return false;
        }
        buffer_.push_back(std::move(item));
        auto woken = ready_waiters_.take_all();
        lock.unlock();
        complete_all(woken, error_code{});
        return true;
    }

    std::optional<T> try_pop() {
        std::unique_lock lock(mutex_);
        if (buffer_.empty()) {
            return std::nullopt;
        }
        std::optional<T> item(std::move(buffer_.front()));
        buffer_.pop_front();
        // A parked sender exists only while the buffer is full: its item takes the freed slot
        // at once, so a later try_send cannot overtake it.
        auto sender = parked_senders_.take_front();
        if (sender) {
            buffer_.push_back(std::move(sender->data));
        }
        lock.unlock();
        if (sender) {
            sender->waiter->complete(error_code{}, true);
        }
        return item;
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_locked();
    }

    bool ready() const {
        std::lock_guard lock(mutex_);
        return !buffer_.empty() || closed_locked();
    }

    void park_sender(T item, std::shared_ptr<SendWaiter> waiter) {
        std::unique_lock lock(mutex_);
        if (!receiver_alive_ || buffer_.size() < capacity_) {
            // Claimed before the item goes in: a send cancelled meanwhile leaves the channel as
            // it was.
            if (!waiter->claim()) {
                return;
            }
            const bool sent = receiver_alive_;
            std::vector<typename Waiters::Entry> woken;
            if (sent) {
                buffer_.push_back(std::move(item));
                woken = ready_waiters_.take_all();
            }
            lock.unlock();
            complete_all(woken, error_code{});
            waiter->complete(error_code{}, sent);
            return;
        }
        parked_senders_.push(std::move(waiter), std::move(item));
    }

    void park_ready_waiter(WaitHandler waiter) {
        std::unique_lock lock(mutex_);
        if (!buffer_.empty() || closed_locked() || !receiver_alive_) {
            const error_code result = receiver_alive_ ? error_code{} : aborted();
            lock.unlock();
            waiter->resolve(result);
            return;
        }
        ready_waiters_.push(std::move(waiter));
    }

  private:
    bool closed_locked() const {
        // Parked senders exist only while the buffer is full, so they never hide a close.
        return senders_ == 0 && buffer_.empty();
    }

    mutable std::mutex mutex_;
    const std::size_t capacity_;
    std::deque<T> buffer_;
    std::size_t senders_ = 0;
    bool receiver_alive_ = true;
    Waiters ready_waiters_;
    WaitList<SendWaiter, T> parked_senders_;
};

}  // namespace detail

// The sending side; copyable, and every copy counts as a sender until it is destroyed.
template <class T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            state_->add_sender();
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Suspends while the channel is full. Returns false when the receiver is gone; the item is
    // then dropped.
    asio::awaitable<bool> send(T item);

    // False when the channel is full or the receiver is gone; the item is then left in place.
    bool try_send(T& item) { return state_ && state_->try_push(item); }

    bool receiver_alive() const { return state_ && state_->receiver_alive(); }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        state_->add_sender();
    }

    void release() {
        if (state_) {
            std::exchange(state_, nullptr)->remove_sender();
        }
    }

    // A plain function, not a coroutine: see the note on g++ 12 in waiter.hpp.
    static asio::awaitable<bool> async_park(std::shared_ptr<detail::ChannelState<T>> state,
                                            T& item) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(detail::error_code, bool)>(
            [state = std::move(state), &item](auto handler) {
                state->park_sender(std::move(item), detail::make_waiter<detail::error_code, bool>(
                                                        std::move(handler)));
            },
            asio::use_awaitable);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving side; move-only. Destroying it drops the buffered items and releases every
// parked sender with false.
template <class T>
class Receiver {
  public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item in channel order; nullopt once the channel is closed (every Sender gone and
    // nothing buffered).
    asio::awaitable<std::optional<T>> receive();

    // nullopt when nothing is buffered right now.
    std::optional<T> try_receive() { return state_ ? state_->try_pop() : std::nullopt; }

    // Every Sender gone and nothing buffered.
    bool closed() const { return !state_ || state_->closed(); }

    // An item is buffered, or the channel is closed.
    bool ready() const { return !state_ || state_->ready(); }

    // Completes when ready() holds; consumes nothing.
    asio::awaitable<void> wait_ready();

    // wait_ready() for any completion token, signature void(error_code).
    template <class Token>
    auto async_wait_ready(Token&& token) {
        return asio::async_initiate<Token, void(detail::error_code)>(
            [state = state_](auto handler) {
                auto waiter = detail::make_waiter<detail::error_code>(std::move(handler));
                if (state) {
                    state->park_ready_waiter(std::move(waiter));
                } else {
                    waiter->resolve(detail::error_code{});
                }
            },
            token);
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (state_) {
            std::exchange(state_, nullptr)->remove_receiver();
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The coroutines stand outside the classes, so that a header naming the channels it uses in
// `extern template` declarations spares its includers their instantiation: each is compiled
// once, where the matching explicit instantiation is.
template <class T>
asio::awaitable<bool> Sender<T>::send(T item) {
    auto state = state_;
    if (!state) {
        co_return false;
    }
    if (state->try_push(item)) {
        co_return true;
    }
    if (!state->receiver_alive()) {
        co_return false;
    }
    const bool sent = co_await async_park(state, item);
    co_return sent;
}

template <class T>
asio::awaitable<std::optional<T>> Receiver<T>::receive() {
    auto state = state_;
    for (;;) {
        if (!state) {
            co_return std::nullopt;
        }
        if (auto item = state->try_pop()) {
            co_return item;
        }
        if (state->closed()) {
            co_return std::nullopt;
        }
        co_await async_wait_ready(asio::use_awaitable);
        co_await detail::throw_if_cancelled();
    }
}

template <class T>
asio::awaitable<void> Receiver<T>::wait_ready() {
    if (ready()) {
        co_return;
    }
    co_await async_wait_ready(asio::use_awaitable);
}

// A channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    if (capacity == 0) {
        throw std::invalid_argument("channel capacity must be at least 1");
    }
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ostrane::runtime
