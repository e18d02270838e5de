/*
 * Turns a cancellation the calling coroutine has already received into an exception.
 */
#include "runtime/waiter.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace ostrane::runtime::detail {

asio::awaitable<void> throw_if_cancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // Both this_coro queries only report, so the throw has to be explicit.
    if (state.cancelled() != asio::cancellation_type::none &&
        co_await asio::this_coro::throw_if_cancelled()) {
        throw boost::system::system_error(aborted());
    }
}

}  // namespace ostrane::runtime::detail
