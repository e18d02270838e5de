/*
 * Shares one boolean between a writer and its readers, and lets coroutines wait for it to change.
 * Both sides hold the same mutex-guarded state, where a version number counts writes. A reader
 * remembers the version it last saw, so a change is a newer version, not a different value. The
 * writer's destruction is an event too: it wakes waiters that asked for it and ends waits that
 * could otherwise never finish.
 */
#include "runtime/stop_signal.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace ostrane::runtime {
namespace detail {

struct StopWait {
    std::uint64_t seen = 0;
    bool wake_on_writer_gone = true;
};

class StopState {
  public:
    struct Snapshot {
        bool value;
        std::uint64_t version;
        bool writer_alive;
    };

    explicit StopState(bool initial) : value_(initial) {}

    Snapshot snapshot() const {
        std::lock_guard lock(mutex_);
        return {value_, version_, writer_alive_};
    }

    // Writing the value already held still counts as a change. Waiters are taken under the lock
    // but completed after it is released, so no completion runs with the mutex held.
    void set(bool value) {
        std::unique_lock lock(mutex_);
        value_ = value;
        ++version_;
        auto woken = waiters_.take_all();
        lock.unlock();
        complete_all(woken, error_code{});
    }

    void writer_gone() {
        std::unique_lock lock(mutex_);
        writer_alive_ = false;
        auto woken = waiters_.take_if([](const StopWait& w) { return w.wake_on_writer_gone; });
        lock.unlock();
        complete_all(woken, error_code{});
    }

    void park(StopWait wait, WaitHandler waiter) {
        std::unique_lock lock(mutex_);
        // Checked under the lock that guards the push, so a write landing after the caller's
        // snapshot is not missed: with seen 3 and version 4 the wait resolves at once.
        if (version_ > wait.seen || (!writer_alive_ && wait.wake_on_writer_gone)) {
            lock.unlock();
            waiter->resolve(error_code{});
            return;
        }
        waiters_.push(std::move(waiter), wait);
    }

  private:
    mutable std::mutex mutex_;
    bool value_;
    std::uint64_t version_ = 0;
    bool writer_alive_ = true;
    WaitList<Waiter<error_code>, StopWait> waiters_;
};

void park_stop_wait(const std::shared_ptr<StopState>& state, std::uint64_t seen,
                    bool wake_on_writer_gone, WaitHandler waiter) {
    state->park(StopWait{seen, wake_on_writer_gone}, std::move(waiter));
}

}  // namespace detail

StopReader::StopReader(std::shared_ptr<detail::StopState> state, std::uint64_t seen)
    : state_(std::move(state)), seen_(seen) {}

bool StopReader::get() const {
    return state_->snapshot().value;
}

bool StopReader::writer_alive() const {
    return state_->snapshot().writer_alive;
}

bool StopReader::has_changed() const {
    return state_->snapshot().version > seen_;
}

void StopReader::mark_seen() {
    const auto now = state_->snapshot();
    seen_ = now.version;
    // The writer's departure is marked as seen too, so ready() stops reporting it.
    if (!now.writer_alive) {
        spent_ = true;
    }
}

bool StopReader::ready() const {
    const auto now = state_->snapshot();
    return now.version > seen_ || (!now.writer_alive && !spent_);
}

// Writes are merged: with seen_ 1 and version 4, one call returns true and sets seen_ to 4. A last
// write is reported before the writer's departure, which gives false.
asio::awaitable<bool> StopReader::changed() {
    for (;;) {
        const auto now = state_->snapshot();
        if (now.version > seen_) {
            seen_ = now.version;
            co_return true;
        }
        if (!now.writer_alive) {
            spent_ = true;
            co_return false;
        }
        co_await async_wait_ready(asio::use_awaitable);
    }
}

asio::awaitable<void> StopReader::wait_ready() {
    if (ready()) {
        co_return;
    }
    co_await async_wait_ready(asio::use_awaitable);
}

namespace {

// A plain function, not a coroutine: see the note on g++ 12 in waiter.hpp.
asio::awaitable<void> async_wait_write(std::shared_ptr<detail::StopState> state,
                                       std::uint64_t seen) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(detail::error_code)>(
        [state = std::move(state), seen](auto handler) {
            detail::park_stop_wait(state, seen, true,
                                   detail::make_waiter<detail::error_code>(std::move(handler)));
        },
        asio::use_awaitable);
}

}  // namespace

// Also returns when the writer is gone with the value still false. Leaves seen_ alone, so
// changed() still reports those writes.
asio::awaitable<void> StopReader::wait_until_true() {
    auto state = state_;
    for (;;) {
        const auto now = state->snapshot();
        if (now.value || !now.writer_alive) {
            co_return;
        }
        // A write of false wakes this too; the loop then waits from the newer version.
        co_await async_wait_write(state, now.version);
    }
}

StopWriter::StopWriter(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}

StopWriter& StopWriter::operator=(StopWriter&& other) noexcept {
    if (this != &other) {
        // Readers of the signal held until now see their writer go.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

StopWriter::~StopWriter() {
    release();
}

void StopWriter::release() {
    if (state_) {
        std::exchange(state_, nullptr)->writer_gone();
    }
}

void StopWriter::set(bool value) {
    state_->set(value);
}

bool StopWriter::get() const {
    return state_->snapshot().value;
}

// The reader starts at the current version, so only later writes count as changes; an initial true
// shows in get(), not in has_changed().
StopReader StopWriter::reader() const {
    return StopReader(state_, state_->snapshot().version);
}

std::pair<StopWriter, StopReader> make_stop_signal(bool initial) {
    StopWriter writer(std::make_shared<detail::StopState>(initial));
    StopReader reader = writer.reader();
    return {std::move(writer), std::move(reader)};
}

}  // namespace ostrane::runtime
