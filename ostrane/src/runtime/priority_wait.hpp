#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>

#include "runtime/waiter.hpp"

// Waiting on several sources and taking them in a fixed priority order.
//
// A source offers `bool ready() const` and `awaitable<void> wait_ready()`, where waiting
// consumes nothing (a Receiver, a StopReader, a Ticker). Racing two receives against each
// other would consume an item in the losing branch; racing waits that consume nothing loses
// nothing, so the order is decided afterwards by asking the sources in turn.
namespace ostrane::runtime {

namespace asio = boost::asio;

namespace detail {

template <class Source>
concept HasAsyncWaitReady = requires(Source& source, const asio::any_io_executor& ex) {
    source.async_wait_ready(asio::bind_executor(ex, asio::deferred));
};

// The wait of one source as an operation of a parallel group. The runtime's own sources offer
// a plain asynchronous operation; any other source's coroutine is spawned.
template <class Source>
auto wait_branch(const asio::any_io_executor& ex, Source& source) {
    if constexpr (HasAsyncWaitReady<Source>) {
        return source.async_wait_ready(asio::bind_executor(ex, asio::deferred));
    } else {
        return asio::co_spawn(ex, source.wait_ready(), asio::deferred);
    }
}

// Completes when any source's wait does; the other waits are withdrawn. A plain function, not
// a coroutine, as the branches carry capturing lambdas: see the note on g++ 12 in
// waiter.hpp.
template <class... Sources>
auto wait_any(const asio::any_io_executor& ex, Sources&... sources) {
    return asio::experimental::make_parallel_group(wait_branch(ex, sources)...)
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

template <class... Sources>
std::size_t first_ready(const Sources&... sources) {
    std::size_t index = 0;
    (void)((sources.ready() || (++index, false)) || ...);
    return index;
}

}  // namespace detail

// Returns the index of the first ready source in argument order. Waits, consuming nothing,
// only when none is ready. Cancellable while waiting.
template <class... Sources>
asio::awaitable<std::size_t> wait_in_order(Sources&... sources) {
    static_assert(sizeof...(Sources) > 0, "wait_in_order needs at least one source");
    for (;;) {
        if (const auto index = detail::first_ready(sources...); index < sizeof...(Sources)) {
            co_return index;
        }
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        co_await detail::wait_any(ex, sources...);
        // The group swallows its branches' errors, so a cancellation of this wait shows only
        // in the coroutine's state.
        co_await detail::throw_if_cancelled();
    }
}

}  // namespace ostrane::runtime
