/*
 * Checks wait_in_order, which suspends until a source is ready and returns the index of the first
 * ready one in argument order, consuming nothing. Taking from the chosen source is left to the
 * caller, and pump shows the whole cycle: wait, switch on the index, then clear what made that
 * source ready. A source that is not cleared would be chosen again at once. PumpRecord keeps the
 * sequence of indexes so the tests can check both the priority and the absence of such spinning.
 */
#include "runtime/priority_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/task.hpp"
#include "runtime/ticker.hpp"
#include "runtime_fixture.hpp"

namespace ostrane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::poll;
using testing::start;
using testing::ThreadPool;

// What a pump loop did, for the assertions.
struct PumpRecord {
    std::vector<std::size_t> taken;  // the index returned by each wait
    std::vector<int> items;
    int stop_changes = 0;
    int ticks = 0;
    bool ended_by_stop = false;
    bool ended_by_close = false;
    bool spun = false;
};

// The application's pump loop: stop signal first, then the channel, then the timer.
asio::awaitable<void> pump(StopReader& stop, Receiver<int>& rx, Ticker& ticker, PumpRecord& record,
                           std::size_t max_waits = 100000) {
    for (;;) {
        // Bounds a loop whose sources stay ready; otherwise it might never suspend and poll()
        // would not return. As the check precedes the wait, exactly max_waits indexes are recorded
        // before the loop gives up.
        if (record.taken.size() >= max_waits) {
            record.spun = true;
            co_return;
        }
        const auto index = co_await wait_in_order(stop, rx, ticker);
        record.taken.push_back(index);
        switch (index) {
            case 0:
                ++record.stop_changes;
                // Marking comes before reading. A write that lands between the two is then still
                // unseen and brings the loop back here, while in the reverse order it could be
                // marked without its value being looked at.
                stop.mark_seen();
                if (stop.get()) {
                    record.ended_by_stop = true;
                    co_return;
                }
                break;
            case 1:
                // A closed channel is ready too, so an index of 1 does not promise an item. An
                // empty result ends the loop only when closed() confirms it.
                if (auto item = rx.try_receive()) {
                    record.items.push_back(*item);
                } else if (rx.closed()) {
                    record.ended_by_close = true;
                    co_return;
                }
                break;
            case 2:
                // Clears the tick; left pending, it would make the timer ready again on the next
                // wait.
                ticker.consume();
                ++record.ticks;
                break;
        }
    }
}

TEST(WaitInOrder, ReadySourcesAreTakenInArgumentOrder) {
    asio::io_context io;
    auto [writer, stop] = make_stop_signal();
    auto [tx, rx] = make_channel<int>(4);
    // The first tick is due at once, and the period of an hour keeps a second one out of the test.
    Ticker ticker(io.get_executor(), std::chrono::hours(1));
    // Writing false counts as a change but does not stop the pump, so the sources behind the
    // signal get their turn.
    writer.set(false);
    for (int i : {1, 2}) {
        int item = i;
        ASSERT_TRUE(tx.try_send(item));
    }
    PumpRecord record;
    // The limit of 4 matches the four things that are ready: the write, two items and the tick.
    // The items clear before the tick because the channel stands ahead of the timer.
    auto done = start(io, pump(stop, rx, ticker, record, 4));
    poll(io);
    EXPECT_EQ(record.taken, (std::vector<std::size_t>{0, 1, 1, 2}));
    EXPECT_EQ(record.items, (std::vector<int>{1, 2}));
}

TEST(WaitInOrder, WaitsWithoutConsumingAnything) {
    asio::io_context io;
    auto [writer, stop] = make_stop_signal();
    auto [tx, rx] = make_channel<int>(4);
    Ticker ticker(io.get_executor(), std::chrono::hours(1));
    // Uses up the tick that is due at the start, so none of the three sources is ready when the
    // wait begins.
    ticker.consume();

    auto first = start(io, wait_in_order(stop, rx, ticker));
    poll(io);
    EXPECT_FALSE(first->done);
    int item = 5;
    ASSERT_TRUE(tx.try_send(item));
    poll(io);
    ASSERT_TRUE(first->done);
    EXPECT_EQ(*first->value, 1u);
    EXPECT_FALSE(stop.has_changed());
    EXPECT_EQ(rx.try_receive(), std::optional<int>(5)) << "the item is still in the channel";

    // The withdrawn waits of the first call left nothing behind.
    auto second = start(io, wait_in_order(stop, rx, ticker));
    poll(io);
    EXPECT_FALSE(second->done);
    writer.set(true);
    poll(io);
    ASSERT_TRUE(second->done);
    EXPECT_EQ(*second->value, 0u);
}

TEST(WaitInOrder, StopComesBeforeBufferedItems) {
    asio::io_context io;
    auto [writer, stop] = make_stop_signal();
    auto [tx, rx] = make_channel<int>(4);
    Ticker ticker(io.get_executor(), std::chrono::hours(1));
    int item = 1;
    ASSERT_TRUE(tx.try_send(item));
    writer.set(true);
    PumpRecord record;
    start(io, pump(stop, rx, ticker, record));
    poll(io);
    EXPECT_TRUE(record.ended_by_stop);
    EXPECT_TRUE(record.items.empty());
    EXPECT_EQ(rx.try_receive(), std::optional<int>(1));
}

// The stop signal's writer goes away without writing: the loop takes note once and keeps
// serving its channel, without spinning on the spent reader.
TEST(WaitInOrder, SilentlyGoneWriterDoesNotMakeThePumpSpin) {
    asio::io_context io;
    // An optional lets the test destroy the writer at a chosen moment, which a structured binding
    // does not allow.
    std::optional<StopWriter> writer;
    auto [w, stop] = make_stop_signal();
    writer.emplace(std::move(w));
    auto [tx, rx] = make_channel<int>(4);
    Ticker ticker(io.get_executor(), std::chrono::hours(1));
    ticker.consume();
    PumpRecord record;
    auto done = start(io, pump(stop, rx, ticker, record, 100));
    poll(io);
    writer.reset();
    poll(io);
    // The vanished writer makes the reader ready once. Its value is still false, so the pump marks
    // it as seen and goes on.
    EXPECT_EQ(record.stop_changes, 1);
    EXPECT_FALSE(done->done);
    for (int i : {7, 8}) {
        int item = i;
        ASSERT_TRUE(tx.try_send(item));
        poll(io);
    }
    { auto gone = std::move(tx); }
    poll(io);
    ASSERT_TRUE(done->done);
    EXPECT_FALSE(record.spun);
    EXPECT_TRUE(record.ended_by_close);
    EXPECT_EQ(record.items, (std::vector<int>{7, 8}));
    // The 0 is the vanished writer, the first two 1s are the items 7 and 8, and the last 1 is the
    // close.
    EXPECT_EQ(record.taken, (std::vector<std::size_t>{0, 1, 1, 1}));
}

TEST(WaitInOrder, CancelledWaitTakesNothing) {
    asio::io_context io;
    auto [writer, stop] = make_stop_signal();
    auto [tx, rx] = make_channel<int>(4);
    asio::cancellation_signal cancel;
    auto waiting = start(io, wait_in_order(stop, rx), cancel.slot());
    poll(io);
    cancel.emit(asio::cancellation_type::terminal);
    poll(io);
    ASSERT_TRUE(waiting->done);
    EXPECT_TRUE(waiting->aborted());
    int item = 3;
    ASSERT_TRUE(tx.try_send(item));
    // The item would be missing here if the cancelled wait had stayed registered and taken it.
    EXPECT_EQ(rx.try_receive(), std::optional<int>(3));
}

// A source that offers only ready() and wait_ready().
struct PlainSource {
    // Held by reference, so marks made on the original reader also show through this source.
    StopReader& reader;
    bool ready() const { return reader.ready(); }
    asio::awaitable<void> wait_ready() { return reader.wait_ready(); }
};

TEST(WaitInOrder, AcceptsAnySourceWithReadyAndWaitReady) {
    asio::io_context io;
    auto [writer, stop] = make_stop_signal();
    auto [tx, rx] = make_channel<int>(4);
    PlainSource plain{stop};

    auto by_item = start(io, wait_in_order(plain, rx));
    poll(io);
    EXPECT_FALSE(by_item->done);
    int item = 1;
    ASSERT_TRUE(tx.try_send(item));
    poll(io);
    ASSERT_TRUE(by_item->done);
    EXPECT_EQ(*by_item->value, 1u);
    // Empties the channel again; with the item left in place the next wait would return 1 at once
    // and never reach the stop signal.
    ASSERT_TRUE(rx.try_receive());

    auto by_stop = start(io, wait_in_order(plain, rx));
    poll(io);
    EXPECT_FALSE(by_stop->done);
    writer.set(true);
    poll(io);
    ASSERT_TRUE(by_stop->done);
    EXPECT_EQ(*by_stop->value, 0u);
}

// A pump task on a busy pool with producers on other threads and a fast ticker: every item
// arrives once and in order, and the pump ends when the channel closes.
TEST(WaitInOrder, PumpUnderLoadLosesNothing) {
    constexpr int kProducers = 4;
    constexpr int kItems = 5000;
    ThreadPool pool(4);
    auto [writer, stop] = make_stop_signal();
    auto [tx, rx] = make_channel<int>(8);
    Ticker ticker(pool.executor(), 1ms);
    PumpRecord record;
    // The huge limit keeps the spin guard out of the way, since 20000 items plus an unknown number
    // of ticks have to pass.
    auto task = Task::spawn(pool.executor(), pump(stop, rx, ticker, record, 1u << 30), "pump");

    auto producer = [](Sender<int> tx, int id) -> asio::awaitable<void> {
        for (int seq = 0; seq < kItems; ++seq) {
            // Packs producer and sequence number into one int: producer 2 with number 7 sends
            // 10007, which the check below splits into 10007 / 5000 = 2 and 10007 % 5000 = 7.
            const bool sent = co_await tx.send(id * kItems + seq);
            EXPECT_TRUE(sent);
        }
    };
    for (int id = 0; id < kProducers; ++id) {
        asio::co_spawn(asio::make_strand(pool.executor()), producer(tx, id), asio::detached);
    }
    { auto gone = std::move(tx); }
    // The pump fills record on pool threads without a lock, so it may be read here only after the
    // join.
    pool.run(task.join());
    EXPECT_TRUE(record.ended_by_close);
    ASSERT_EQ(record.items.size(), static_cast<std::size_t>(kProducers * kItems));
    std::vector<int> next(kProducers, 0);
    for (int value : record.items) {
        const int id = value / kItems;
        // Each producer's numbers must count up from 0 without a gap; how the producers interleave
        // is left open.
        EXPECT_EQ(value % kItems, next[id]++);
    }
}

}  // namespace
}  // namespace ostrane::runtime
