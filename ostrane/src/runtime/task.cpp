/*
 * Runs a coroutine on a strand and lets others cancel it or wait for its end. launch() puts a
 * shared State behind the handle and spawns run(), which awaits the body, logs a failure and then
 * calls finish() to wake the parked joiners. The finished flag and the waiter list share one mutex
 * because join() may run off the strand, while cancel() goes through the strand to reach the body.
 */
#include "runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <mutex>

#include "logging.hpp"
#include "runtime/waiter.hpp"

namespace ostrane::runtime {

struct Task::State {
    State(std::string task_name, asio::any_io_executor task_strand)
        : name(std::move(task_name)), strand(std::move(task_strand)) {}

    bool is_finished() const {
        std::lock_guard lock(mutex);
        return finished;
    }

    // The flag is set and the list emptied under one lock, so a joiner is either taken here or
    // sees the flag in park_joiner(); none stays parked after the end.
    void finish() {
        std::unique_lock lock(mutex);
        finished = true;
        auto joiners = waiters.take_all();
        lock.unlock();
        detail::complete_all(joiners, detail::error_code{});
    }

    void park_joiner(detail::WaitHandler waiter) {
        std::unique_lock lock(mutex);
        // Checked again because the task may end between join()'s own check and this call.
        if (finished) {
            lock.unlock();
            waiter->resolve(detail::error_code{});
            return;
        }
        waiters.push(std::move(waiter));
    }

    const std::string name;
    const asio::any_io_executor strand;
    // Emitted and bound only on the strand.
    asio::cancellation_signal cancel_signal;

    mutable std::mutex mutex;
    bool finished = false;
    detail::Waiters waiters;
};

namespace {

bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // An aborted operation's error that escapes the body, say from a timer it cancelled
        // itself, also counts as cancellation and is not logged.
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

// The coroutine frame holds its own reference to the state, so the task runs on after its handles
// are gone.
asio::awaitable<void> Task::run(std::shared_ptr<State> state, asio::awaitable<void> body) {
    std::exception_ptr error;
    try {
        co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    // The body is over and nothing left may throw. A body that cancels itself and ends without
    // suspending again would otherwise make co_spawn's epilogue, which awaits once more in that
    // case, throw operation_aborted out of the io_context's run().
    co_await asio::this_coro::throw_if_cancelled(false);
    if (error && !is_cancellation(error)) {
        logging::get("ostrane::runtime")
            ->error("Task {} failed: {}", state->name.empty() ? "(unnamed)" : state->name,
                    describe(error));
    }
    // Comes last, so a joiner wakes only after a failure has been logged.
    state->finish();
}

Task::Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

Task Task::launch(asio::any_io_executor strand, asio::awaitable<void> body, std::string name) {
    auto state = std::make_shared<State>(std::move(name), std::move(strand));
    // A detached task whose handle is gone would otherwise free its signal under co_spawn.
    asio::co_spawn(state->strand, run(state, std::move(body)),
                   asio::bind_cancellation_slot(state->cancel_signal.slot(),
                                                release_later(state->strand, state)));
    return Task(std::move(state));
}

void Task::cancel() {
    // The signal must not be emitted beside a running step of the body, hence the strand; the
    // captured state keeps the signal alive until then. A caller already on that strand emits
    // inline.
    asio::dispatch(state_->strand, [state = state_] {
        // Checked on the strand, since the task may end while the request is queued.
        if (!state->is_finished()) {
            state->cancel_signal.emit(asio::cancellation_type::terminal);
        }
    });
}

asio::awaitable<void> Task::join() {
    if (state_->is_finished()) {
        co_return;
    }
    co_await async_wait_end(state_);
}

// A plain function, not a coroutine: see the note on g++ 12 in waiter.hpp.
asio::awaitable<void> Task::async_wait_end(std::shared_ptr<State> state) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(detail::error_code)>(
        [state = std::move(state)](auto handler) {
            state->park_joiner(detail::make_waiter<detail::error_code>(std::move(handler)));
        },
        asio::use_awaitable);
}

bool Task::finished() const {
    return state_->is_finished();
}

const std::string& Task::name() const {
    return state_->name;
}

}  // namespace ostrane::runtime
