#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

// A spawned coroutine with a handle that can cancel it and wait for its end.
//
// The body runs on a strand of its own (or on the given strand), so a cancellation reaches it
// between its steps, never concurrently with one. An exception other than cancellation ends
// the task and is logged at error level under "ostrane::runtime"; nobody else sees it.
namespace ostrane::runtime {

namespace asio = boost::asio;

namespace detail {
template <class Executor>
struct is_strand : std::false_type {};
template <class Executor>
struct is_strand<asio::strand<Executor>> : std::true_type {};
}  // namespace detail

// The completion handler for a coroutine spawned with its cancellation slot in a shared
// `owner`: co_spawn clears the slot only after calling the handler, so the owner's last
// reference must not go with the coroutine's frame. It goes on a later turn of `ex` instead.
template <class Owner>
auto release_later(asio::any_io_executor ex, std::shared_ptr<Owner> owner) {
    return [ex = std::move(ex), keep = std::move(owner)](std::exception_ptr) mutable {
        asio::post(ex, [last = std::move(keep)] {});
    };
}

// Copyable; all copies refer to the same task. Destroying the handles leaves the task running.
class Task {
  public:
    template <class Executor>
    static Task spawn(Executor ex, asio::awaitable<void> body, std::string name = {}) {
        if constexpr (detail::is_strand<Executor>::value) {
            return launch(asio::any_io_executor(std::move(ex)), std::move(body), std::move(name));
        } else {
            return launch(asio::any_io_executor(asio::make_strand(std::move(ex))), std::move(body),
                          std::move(name));
        }
    }

    // Terminal cancellation, effective at the body's next suspension point (a cancelled
    // co_await throws operation_aborted). Does nothing once the task has ended.
    void cancel();
    // Returns when the task has ended, at once if it already has. Never throws what the task
    // threw; cancellable.
    asio::awaitable<void> join();
    bool finished() const;
    const std::string& name() const;

  private:
    struct State;

    explicit Task(std::shared_ptr<State> state);
    static Task launch(asio::any_io_executor strand, asio::awaitable<void> body, std::string name);
    static asio::awaitable<void> run(std::shared_ptr<State> state, asio::awaitable<void> body);
    static asio::awaitable<void> async_wait_end(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace ostrane::runtime
