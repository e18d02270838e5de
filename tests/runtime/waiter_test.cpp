// The one rule every wait in the program rests on: a waiter completed by its event on one
// thread while its cancellation arrives on another runs its handler exactly once.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/waiter.hpp"

namespace ostrane::runtime {
namespace {

namespace asio = boost::asio;
using detail::error_code;

TEST(Waiter, EventAndCancellationRacingCompleteItExactlyOnce) {
    constexpr int kRounds = 2000;
    asio::thread_pool pool(2);
    std::atomic<int> completions{0};
    std::atomic<int> cancelled{0};
    std::vector<int> runs(kRounds, 0);
    for (int i = 0; i < kRounds; ++i) {
        asio::cancellation_signal signal;
        auto waiter = detail::make_waiter<error_code>(asio::bind_cancellation_slot(
            signal.slot(), asio::bind_executor(pool, [&, i](error_code ec) {
                ++runs[static_cast<std::size_t>(i)];
                ++completions;
                if (ec == asio::error::operation_aborted) {
                    ++cancelled;
                }
            })));
        detail::Waiters list;
        list.push(waiter);
        std::thread event([&list] {
            // The owner's side: take under its lock (none needed here: one taker), then complete.
            auto woken = list.take_all();
            detail::complete_all(woken, error_code{});
        });
        signal.emit(asio::cancellation_type::terminal);
        event.join();
    }
    pool.join();
    EXPECT_EQ(completions.load(), kRounds);
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(runs[static_cast<std::size_t>(i)], 1) << "round " << i;
    }
    // Both outcomes are legal; on two threads each usually wins some rounds.
    RecordProperty("cancelled", cancelled.load());
}

}  // namespace
}  // namespace ostrane::runtime
