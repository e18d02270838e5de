#include "runtime/ticker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "runtime_fixture.hpp"

namespace ostrane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::poll;
using testing::start;
using clock = Ticker::clock;

TEST(Ticker, FirstTickIsDueAtOnce) {
    asio::io_context io;
    Ticker ticker(io.get_executor(), std::chrono::hours(1));
    EXPECT_TRUE(ticker.ready());
    auto ticked = start(io, ticker.tick());
    poll(io);
    EXPECT_TRUE(ticked->done);
    EXPECT_FALSE(ticker.ready()) << "the next tick is an hour away";
}

// Only lower bounds are checked: a timer never fires early, however loaded the machine.
TEST(Ticker, TicksAreNeverEarly) {
    constexpr auto kPeriod = 20ms;
    asio::io_context io;
    const auto before = clock::now();
    Ticker ticker(io.get_executor(), kPeriod);
    auto ticks = [](Ticker& ticker) -> asio::awaitable<std::vector<clock::time_point>> {
        std::vector<clock::time_point> at;
        for (int i = 0; i < 5; ++i) {
            co_await ticker.tick();
            at.push_back(clock::now());
        }
        co_return at;
    };
    auto at = start(io, ticks(ticker));
    io.run();
    ASSERT_TRUE(at->done);
    for (std::size_t i = 0; i < at->value->size(); ++i) {
        EXPECT_GE((*at->value)[i], before + i * kPeriod) << "tick " << i;
    }
}

// The loop is blocked for 5.5 periods. Only the one late tick is due afterwards, not the five
// missed ones; the next is due at the 6th period from the start. A stall of the test thread
// longer than half a period between the two checks could make a second tick due, hence the
// tolerance of one.
TEST(Ticker, MissedTicksAreSkipped) {
    constexpr auto kPeriod = 200ms;
    asio::io_context io;
    const auto before = clock::now();
    Ticker ticker(io.get_executor(), kPeriod);
    ASSERT_TRUE(ticker.ready());
    ticker.consume();
    std::this_thread::sleep_for(kPeriod * 11 / 2);

    int burst = 0;
    while (ticker.ready() && burst < 10) {
        ticker.consume();
        ++burst;
    }
    EXPECT_GE(burst, 1);
    EXPECT_LE(burst, 2) << "missed ticks came in a burst";

    auto next = start(io, ticker.tick());
    io.run();
    ASSERT_TRUE(next->done);
    EXPECT_GE(clock::now(), before + 6 * kPeriod) << "the schedule keeps its origin";
}

// A withdrawn wait leaves the timer alone: the next wait still completes when the tick is due.
TEST(Ticker, WaitReadyIsCancellableAndTheNextWaitStillTicks) {
    asio::io_context io;
    Ticker ticker(io.get_executor(), 300ms);
    ticker.consume();
    asio::cancellation_signal cancel;
    auto waiting = start(io, ticker.wait_ready(), cancel.slot());
    poll(io);
    EXPECT_FALSE(waiting->done);
    cancel.emit(asio::cancellation_type::terminal);
    poll(io);
    ASSERT_TRUE(waiting->done);
    EXPECT_TRUE(waiting->aborted());

    auto next = start(io, ticker.wait_ready());
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(next->done);
    EXPECT_FALSE(next->error);
    EXPECT_TRUE(ticker.ready());
}

TEST(Ticker, PeriodMustBePositive) {
    asio::io_context io;
    EXPECT_THROW(Ticker(io.get_executor(), clock::duration::zero()), std::invalid_argument);
}

}  // namespace
}  // namespace ostrane::runtime
