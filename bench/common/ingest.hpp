#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "book.hpp"
#include "common/cpu_time.hpp"
#include "runtime/channel.hpp"

// What the ingest benchmarks share: the consumers at the end of the relay clients' channels.
namespace ostrane::bench {

// What the consumers have taken so far; written by the client thread, read by the main one.
struct Counter {
    std::atomic<std::uint64_t> documents{0};
    void add() { documents.fetch_add(1, std::memory_order_relaxed); }
};

// The received item is named before it is tested: g++ 12 mishandles a co_await inside a
// loop condition.
template <class T>
boost::asio::awaitable<void> drain(runtime::Receiver<T>& rx, Counter& counter) {
    for (;;) {
        std::optional<T> item = co_await rx.receive();
        if (!item) {
            co_return;
        }
        counter.add();
    }
}

inline boost::asio::awaitable<void> apply_depth(runtime::Receiver<book::DepthUpdate>& rx,
                                                book::L2Book& book, Counter& counter) {
    for (;;) {
        std::optional<book::DepthUpdate> update = co_await rx.receive();
        if (!update) {
            co_return;
        }
        book.apply(*update);
        counter.add();
    }
}

}  // namespace ostrane::bench
