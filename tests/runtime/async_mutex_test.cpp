/*
 * Exercises AsyncMutex and Guarded, first with coroutines stepped by hand on one thread, then with
 * workers on a thread pool. A lock lasts as long as its guard, so it is released by resetting the
 * guard or by letting the coroutine that owns it end. In the stepped tests no coroutine moves
 * between two polls, which makes the state after a release visible before the next owner has run.
 * The pool test relies on counts instead.
 */
#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "runtime_fixture.hpp"

namespace ostrane::runtime {
namespace {

using testing::poll;
using testing::start;
using testing::ThreadPool;

TEST(AsyncMutex, TryLockFailsWhileHeld) {
    AsyncMutex mutex;
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(mutex.try_lock());
    guard.reset();
    // The returned guard is a temporary, so the lock taken here is released again at the end of
    // the statement.
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
    asio::io_context io;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    std::vector<int> order;
    auto waiter = [](AsyncMutex& mutex, std::vector<int>& order, int id) -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        order.push_back(id);
    };
    for (int id = 1; id <= 3; ++id) {
        start(io, waiter(mutex, order, id));
        // Polling inside the loop parks each waiter before the next one starts, which fixes the
        // arrival order as 1, 2, 3.
        poll(io);
    }
    EXPECT_TRUE(order.empty());
    holder.reset();
    EXPECT_FALSE(mutex.try_lock()) << "the lock passes straight to the first waiter";
    // One poll serves all three: waiter 1 records its id and ends, its guard hands the lock to
    // waiter 2, and so on.
    poll(io);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterNeverGetsTheLock) {
    asio::io_context io;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    asio::cancellation_signal cancel;
    auto lock_and_hold = [](AsyncMutex& mutex) -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
    };
    auto cancelled = start(io, lock_and_hold(mutex), cancel.slot());
    bool second_locked = false;
    auto second = [](AsyncMutex& mutex, bool& locked) -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        locked = true;
    };
    // Parks the waiter to be cancelled first, so it stands ahead of the second one in the queue.
    poll(io);
    start(io, second(mutex, second_locked));
    poll(io);
    // Terminal is the kind of cancellation that a coroutine started by co_spawn reacts to by
    // default.
    cancel.emit(asio::cancellation_type::terminal);
    poll(io);
    ASSERT_TRUE(cancelled->done);
    EXPECT_TRUE(cancelled->aborted());
    EXPECT_FALSE(second_locked);

    holder.reset();
    poll(io);
    EXPECT_TRUE(second_locked) << "the lock skipped the withdrawn waiter";
    EXPECT_TRUE(mutex.try_lock()) << "and nobody holds it any more";
}

TEST(AsyncMutex, GuardedValue) {
    asio::io_context io;
    Guarded<std::string> text("a");
    auto append = [](Guarded<std::string>& text) -> asio::awaitable<void> {
        auto locked = co_await text.lock();
        locked->append("b");
        *locked += "c";
    };
    start(io, append(text));
    io.run();
    auto read = [](Guarded<std::string>& text) -> asio::awaitable<std::string> {
        auto locked = co_await text.lock();
        co_return *locked;
    };
    auto value = start(io, read(text));
    // The first run() ended for lack of work and left the context stopped; without a restart the
    // next run() would return at once.
    io.restart();
    io.run();
    EXPECT_EQ(*value->value, "abc");
}

// Coroutines on several threads suspend while holding the lock; no two are ever inside at
// once and no increment is lost.
TEST(AsyncMutex, ExcludesAcrossThreads) {
    constexpr int kWorkers = 8;
    constexpr int kRounds = 2000;
    ThreadPool pool(4);
    AsyncMutex mutex;
    int counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto worker = [](AsyncMutex& mutex, int& counter, std::atomic<int>& inside,
                     std::atomic<int>& overlaps) -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
            auto guard = co_await mutex.lock();
            if (inside.fetch_add(1) != 0) {
                overlaps.fetch_add(1);
            }
            // The counter is a plain int, read here and written back below, with a suspension in
            // between on every fourth round. If two workers both read 5, both would write 6 and
            // one increment would be lost.
            const int seen = counter;
            if (i % 4 == 0) {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            counter = seen + 1;
            // Must come before the guard dies at the end of the loop body, or the next owner could
            // still find the count at 1.
            inside.fetch_sub(1);
        }
    };
    std::vector<std::future<void>> done;
    for (int w = 0; w < kWorkers; ++w) {
        done.push_back(asio::co_spawn(asio::make_strand(pool.executor()),
                                      worker(mutex, counter, inside, overlaps), asio::use_future));
    }
    for (auto& f : done) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        f.get();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, kWorkers * kRounds);
}

}  // namespace
}  // namespace ostrane::runtime
