#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/stop_signal.hpp"

namespace ostrane::runtime {

// Sends without suspending when there is room. While the channel is full it waits for room or
// for the stop (the signal true, or its writer gone), whichever comes first: a consumer that
// stops reading but still holds its receiver must not keep a stopped producer, and what the
// producer holds open, alive. Without a stop signal it waits for room alone. True when the item
// was delivered; false when the receiver is gone or the stop came first, and the item is then
// dropped.
template <class T>
asio::awaitable<bool> send_unless_stopped(Sender<T>& out, std::type_identity_t<T> item,
                                          StopReader* stop) {
    if (out.try_send(item)) {
        co_return true;
    }
    if (!stop) {
        co_return co_await out.send(std::move(item));
    }
    using namespace asio::experimental::awaitable_operators;
    const auto sent = co_await (out.send(std::move(item)) || stop->wait_until_true());
    co_return sent.index() == 0 && std::get<0>(sent);
}

}  // namespace ostrane::runtime
