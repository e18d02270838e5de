#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/waiter.hpp"

// A watched boolean with one writer and any number of readers. Every set() is a change, also
// one that writes the value already held. Each reader remembers the last change it has seen.
// All members may be used from any thread; one StopReader object belongs to one user at a time
// (copies are independent).
namespace ostrane::runtime {

namespace asio = boost::asio;

namespace detail {
class StopState;
void park_stop_wait(const std::shared_ptr<StopState>& state, std::uint64_t seen,
                    bool wake_on_writer_gone, WaitHandler waiter);
}  // namespace detail

// A reader of the signal.
//
// Once the writer is gone, a reader is ready() until it has taken note of that, by
// mark_seen() or by a changed() that returned false, and an unseen last write counts first.
// From then on the reader is spent: ready() is false for good and wait_ready() never
// completes by itself (only by cancellation). A priority loop that waits on the reader with
// other sources therefore stops watching it instead of spinning, and keeps serving the others.
class StopReader {
  public:
    // Copies keep their own note of what they have seen. A moved-from reader stays usable.
    StopReader(const StopReader&) = default;
    StopReader& operator=(const StopReader&) = default;

    // The current value.
    bool get() const;
    bool writer_alive() const;
    // A value was written since this reader last took note (changed() or mark_seen()).
    bool has_changed() const;
    // Takes note of every write so far, and of the writer being gone if it is.
    void mark_seen();

    // Waits for a write newer than the last one seen, takes note of it and returns true.
    // Returns false at once, every time, when the writer is gone and no write is unseen.
    asio::awaitable<bool> changed();

    // has_changed(), or the writer is gone and this reader has not taken note of it yet.
    bool ready() const;
    // Completes when ready() holds; cancellable; takes note of nothing.
    asio::awaitable<void> wait_ready();
    // Returns when the value is true or the writer is gone.
    asio::awaitable<void> wait_until_true();

    // wait_ready() for any completion token, signature void(error_code).
    template <class Token>
    auto async_wait_ready(Token&& token) {
        return asio::async_initiate<Token, void(detail::error_code)>(
            [state = state_, seen = seen_, spent = spent_](auto handler) {
                detail::park_stop_wait(state, seen, !spent,
                                       detail::make_waiter<detail::error_code>(std::move(handler)));
            },
            token);
    }

  private:
    friend class StopWriter;
    StopReader(std::shared_ptr<detail::StopState> state, std::uint64_t seen);

    std::shared_ptr<detail::StopState> state_;
    std::uint64_t seen_;
    bool spent_ = false;
};

// The writer; move-only. Destroying it marks the writer gone and wakes the readers. A
// moved-from writer may only be assigned to or destroyed.
class StopWriter {
  public:
    StopWriter(StopWriter&& other) noexcept = default;
    StopWriter& operator=(StopWriter&& other) noexcept;
    StopWriter(const StopWriter&) = delete;
    StopWriter& operator=(const StopWriter&) = delete;
    ~StopWriter();

    void set(bool value);
    bool get() const;
    // A new reader that has seen the current value.
    StopReader reader() const;

  private:
    friend std::pair<StopWriter, StopReader> make_stop_signal(bool initial);
    explicit StopWriter(std::shared_ptr<detail::StopState> state);
    void release();

    std::shared_ptr<detail::StopState> state_;
};

std::pair<StopWriter, StopReader> make_stop_signal(bool initial = false);

}  // namespace ostrane::runtime
