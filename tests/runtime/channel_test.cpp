/*
 * Checks the bounded channel from make_channel: the waiting and non-waiting ways to send and
 * receive, and what each side sees when the other goes away. An end is dropped by moving it into a
 * local of an inner block, which destroys it at once. The stepped tests alternate an action with a
 * poll, so a coroutine that is not done after the poll is known to be parked. The last two tests
 * run producers on a thread pool and judge by order and totals.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime_fixture.hpp"

namespace ostrane::runtime {
namespace {

using testing::poll;
using testing::start;
using testing::ThreadPool;

// Collects items until receive() yields an empty optional, which happens only once the senders are
// gone and the buffer is empty. The receiver is held by reference and must outlive the coroutine.
asio::awaitable<std::vector<int>> drain(Receiver<int>& rx) {
    std::vector<int> got;
    while (auto item = co_await rx.receive()) {
        got.push_back(*item);
    }
    co_return got;
}

TEST(Channel, BufferedItemsOutliveTheLastSenderThenTheChannelCloses) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(8);
    auto copy = tx;
    for (int i = 1; i <= 5; ++i) {
        int item = i;
        // Odd numbers go through the original sender and even ones through its copy; the result
        // below must still read 1 to 5, as both feed one queue.
        ASSERT_TRUE((i % 2 ? tx : copy).try_send(item));
    }
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.closed()) << "a copy of the sender is still alive";
    { auto gone = std::move(copy); }
    EXPECT_FALSE(rx.closed()) << "items are still buffered";
    EXPECT_TRUE(rx.ready());

    auto got = start(io, drain(rx));
    io.run();
    ASSERT_TRUE(got->done);
    EXPECT_EQ(*got->value, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(rx.closed());
    EXPECT_TRUE(rx.ready()) << "a closed channel counts as ready so a waiting loop can see it";
    EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Channel, ReceiveParkedOnAnEmptyChannelWakesOnSendAndOnClose) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(4);
    auto first = start(io, rx.receive());
    poll(io);
    EXPECT_FALSE(first->done);
    int item = 7;
    ASSERT_TRUE(tx.try_send(item));
    poll(io);
    ASSERT_TRUE(first->done);
    // There are two optionals here: the outer one belongs to Outcome and is set when the coroutine
    // returns, the inner one is what receive() returned.
    EXPECT_EQ(*first->value, std::optional<int>(7));

    auto second = start(io, rx.receive());
    poll(io);
    EXPECT_FALSE(second->done);
    { auto gone = std::move(tx); }
    poll(io);
    ASSERT_TRUE(second->done);
    // The coroutine finished normally, so the outer optional is set; the empty inner one is the
    // news that the channel closed.
    EXPECT_EQ(*second->value, std::nullopt);
}

TEST(Channel, SenderSuspendsAtCapacityAndResumesAsTheReceiverTakes) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(2);
    int sent = 0;
    auto producer = [](Sender<int> tx, int& sent) -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            const bool accepted = co_await tx.send(i);
            EXPECT_TRUE(accepted);
            ++sent;
        }
    };
    auto done = start(io, producer(tx, sent));
    poll(io);
    // Items 0 and 1 fill the two slots. The send of item 2 is parked, so its increment has not
    // happened yet.
    EXPECT_EQ(sent, 2);
    int extra = 99;
    EXPECT_FALSE(tx.try_send(extra)) << "full";
    EXPECT_EQ(extra, 99) << "a refused item stays with the caller";

    std::vector<int> got;
    // Each take frees one slot for the parked send. Taking 0 lets item 2 in and brings sent to 3,
    // taking 1 lets in item 3, and taking 2 lets in item 4, after which the producer ends. Items 3
    // and 4 are left for the loop below.
    for (int expected_sent = 3; expected_sent <= 5; ++expected_sent) {
        got.push_back(*rx.try_receive());
        poll(io);
        EXPECT_EQ(sent, expected_sent);
    }
    EXPECT_TRUE(done->done);
    while (auto item = rx.try_receive()) {
        got.push_back(*item);
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, ParkedSendersAreServedInArrivalOrder) {
    asio::io_context io;
    auto [tx, rx] = make_channel<std::string>(1);
    std::string first = "first";
    // Fills the only slot, so the three sends that follow have to park.
    ASSERT_TRUE(tx.try_send(first));
    std::vector<std::shared_ptr<testing::Outcome<bool>>> senders;
    for (const char* name : {"a", "b", "c"}) {
        senders.push_back(start(io, tx.send(name)));
        // Without a poll per sender the order in which they park would not be pinned down by the
        // test.
        poll(io);
    }
    std::vector<std::string> got;
    while (got.size() < 4) {
        got.push_back(*rx.try_receive());
        poll(io);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first", "a", "b", "c"}));
    for (auto& s : senders) {
        // The done check comes first because the value is empty, and must not be dereferenced,
        // while a send is still parked.
        EXPECT_TRUE(s->done && *s->value);
    }
}

TEST(Channel, DroppingTheReceiverReleasesParkedSendersWithFalse) {
    asio::io_context io;
    // A move-only item type shows that neither way of sending needs to copy.
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
    auto held = std::make_unique<int>(1);
    ASSERT_TRUE(tx.try_send(held));
    auto parked = start(io, tx.send(std::make_unique<int>(2)));
    poll(io);
    ASSERT_FALSE(parked->done);
    { auto gone = std::move(rx); }
    poll(io);
    ASSERT_TRUE(parked->done);
    // A vanished receiver is an ordinary result, reported as false and not as an exception.
    EXPECT_FALSE(parked->error);
    EXPECT_FALSE(*parked->value);
    EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, SendingToADroppedReceiverFailsAtOnce) {
    asio::io_context io;
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(4);
    { auto gone = std::move(rx); }
    auto item = std::make_unique<int>(5);
    // Refused although all four slots are free, so the reason can only be the missing receiver.
    EXPECT_FALSE(tx.try_send(item));
    ASSERT_NE(item, nullptr) << "a refused item stays with the caller";

    // This send has nothing to wait for, so a single poll must be enough to finish it.
    auto sent = start(io, tx.send(std::move(item)));
    poll(io);
    ASSERT_TRUE(sent->done);
    EXPECT_FALSE(*sent->value);
}

TEST(Channel, CancelledSendLeavesTheChannelAsItWas) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    int first = 1;
    ASSERT_TRUE(tx.try_send(first));
    asio::cancellation_signal cancel;
    auto parked = start(io, tx.send(2), cancel.slot());
    poll(io);
    ASSERT_FALSE(parked->done);
    // The buffer is still full at this point, so the cancellation reaches a send that has not
    // delivered its item.
    cancel.emit(asio::cancellation_type::terminal);
    poll(io);
    ASSERT_TRUE(parked->done);
    EXPECT_TRUE(parked->aborted());

    EXPECT_EQ(rx.try_receive(), std::optional<int>(1));
    EXPECT_EQ(rx.try_receive(), std::nullopt) << "the cancelled item was not delivered";
    int third = 3;
    // With a capacity of 1 this succeeds only if the withdrawn send left neither an item nor a
    // claim on the slot.
    EXPECT_TRUE(tx.try_send(third));
}

TEST(Channel, CancelledReceiveTakesNothingAndLaterSendsStillWork) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(2);
    asio::cancellation_signal cancel;
    auto parked = start(io, rx.receive(), cancel.slot());
    poll(io);
    ASSERT_FALSE(parked->done);
    cancel.emit(asio::cancellation_type::terminal);
    poll(io);
    ASSERT_TRUE(parked->done);
    EXPECT_TRUE(parked->aborted());

    // Two items fill the buffer exactly. Had the first been handed to the withdrawn receive, it
    // would be missing from the checks below.
    for (int i : {1, 2}) {
        int item = i;
        EXPECT_TRUE(tx.try_send(item)) << "the cancelled receive must not block buffered sends";
    }
    EXPECT_EQ(rx.try_receive(), std::optional<int>(1));
    EXPECT_EQ(rx.try_receive(), std::optional<int>(2));
}

TEST(Channel, WaitReadyConsumesNothing) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_FALSE(rx.ready());
    auto waiting = start(io, rx.wait_ready());
    poll(io);
    EXPECT_FALSE(waiting->done);
    int item = 4;
    ASSERT_TRUE(tx.try_send(item));
    poll(io);
    // The wait is over but the item is still buffered, which is why ready() holds and
    // try_receive() can fetch the 4 afterwards.
    EXPECT_TRUE(waiting->done);
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(rx.try_receive(), std::optional<int>(4));
}

TEST(Channel, ZeroCapacityIsRefused) {
    EXPECT_THROW(make_channel<int>(0), std::invalid_argument);
}

// Producers on several threads, each with its own Sender copy, racing against one receiver
// and a small buffer: every item arrives once, in each producer's order, and the channel
// closes only after the last one.
TEST(Channel, NothingLostAcrossThreads) {
    constexpr int kProducers = 6;
    constexpr int kItems = 5000;
    ThreadPool pool(4);
    auto [tx, rx] = make_channel<std::pair<int, int>>(16);

    auto producer = [](Sender<std::pair<int, int>> tx, int id) -> asio::awaitable<void> {
        for (int seq = 0; seq < kItems; ++seq) {
            std::pair<int, int> item{id, seq};
            // Mix the two ways in: the fast path and the parked path must agree on order.
            if (seq % 3 == 0 && tx.try_send(item)) {
                continue;
            }
            // Reached for two of every three numbers, and also when try_send found the buffer
            // full. A refused item is left untouched, so the same pair can be sent again here.
            const bool sent = co_await tx.send(item);
            EXPECT_TRUE(sent);
        }
    };
    for (int id = 0; id < kProducers; ++id) {
        asio::co_spawn(asio::make_strand(pool.executor()), producer(tx, id), asio::detached);
    }
    { auto gone = std::move(tx); }

    auto consumer = [](Receiver<std::pair<int, int>>& rx) -> asio::awaitable<std::map<int, int>> {
        std::map<int, int> next_seq;
        while (auto item = co_await rx.receive()) {
            auto [id, seq] = *item;
            // The map starts an unknown producer at 0, so the expected number is one above the
            // last seen. A lost, repeated or overtaking item breaks the match: 3 arriving after 1
            // is compared with 2.
            EXPECT_EQ(seq, next_seq[id]) << "producer " << id;
            next_seq[id] = seq + 1;
        }
        co_return next_seq;
    };
    // Returns only when the channel closes, which needs the test's own sender gone as well as the
    // six copies held by the producers.
    auto counts = pool.run(consumer(rx));
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(kProducers));
    for (auto [id, count] : counts) {
        // The last number is 4999 and the map stores the one after it, so a complete producer ends
        // at 5000.
        EXPECT_EQ(count, kItems) << "producer " << id;
    }
    EXPECT_TRUE(rx.closed());
}

// The receiver goes away while producers on other threads are parked or about to send:
// every send finishes, and none reports success after the receiver is gone.
TEST(Channel, ReceiverDroppedUnderLoadReleasesEverySender) {
    constexpr int kProducers = 4;
    ThreadPool pool(4);
    auto [tx, rx] = make_channel<int>(4);
    std::atomic<int> finished{0};
    std::atomic<int> accepted{0};

    auto producer = [](Sender<int> tx, std::atomic<int>& accepted,
                       std::atomic<int>& finished) -> asio::awaitable<void> {
        // A false result is the only way out of this loop, so a producer finishes only after the
        // receiver has gone.
        while (co_await tx.send(1)) {
            accepted.fetch_add(1);
        }
        finished.fetch_add(1);
    };
    for (int id = 0; id < kProducers; ++id) {
        asio::co_spawn(asio::make_strand(pool.executor()), producer(tx, accepted, finished),
                       asio::detached);
    }
    // Taking the receiver by value puts it in the coroutine's frame, so its lifetime ends with the
    // coroutine and not with the test.
    auto take_some = [](Receiver<int> rx) -> asio::awaitable<int> {
        int taken = 0;
        while (taken < 1000) {
            // Not expected to happen, as the test keeps a sender of its own; the count of 1000
            // checked below would expose an early close.
            if (!co_await rx.receive()) {
                break;
            }
            ++taken;
        }
        co_return taken;  // rx is destroyed here, with senders parked or racing
    };
    const int taken = pool.run(take_some(std::move(rx)));
    EXPECT_EQ(taken, 1000);
    // The producers are detached and leave no future to wait on, so their counter is polled every
    // 5 ms. The time limit in pool.run() turns a sender that is never released into a failure.
    auto wait_all = [](std::atomic<int>& finished, int producers) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex);
        while (finished.load() < producers) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
    };
    pool.run(wait_all(finished, kProducers));
    EXPECT_EQ(finished.load(), kProducers);
    EXPECT_FALSE(tx.receiver_alive());
    // Accepted items were either among the 1000 taken or still in the buffer of 4 when the
    // receiver went, hence at most 1004.
    EXPECT_LE(accepted.load(), 1000 + 4) << "only what was taken or buffered was accepted";
}

}  // namespace
}  // namespace ostrane::runtime
