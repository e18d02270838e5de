/*
 * Checks the stop signal, a boolean with a writer and copyable readers, where each reader keeps
 * its own note of the last write it saw. changed() waits for an unseen write and takes note of it,
 * wait_ready() waits without taking note, and wait_until_true() ignores writes of false. The loss
 * of the writer is news too: it wakes waiting readers, but only after a last unseen write has been
 * reported. The stepped tests cover these rules one at a time, and the final one has many waiters
 * on a thread pool.
 */
#include "runtime/stop_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>

#include "runtime_fixture.hpp"

namespace ostrane::runtime {
namespace {

using testing::poll;
using testing::start;
using testing::ThreadPool;

TEST(StopSignal, ChangedWaitsForAWriteAndTakesNoteOfIt) {
    asio::io_context io;
    auto [writer, reader] = make_stop_signal();
    EXPECT_FALSE(reader.get());
    EXPECT_FALSE(reader.has_changed()) << "the initial value counts as seen";

    auto changed = start(io, reader.changed());
    poll(io);
    EXPECT_FALSE(changed->done);
    writer.set(false);  // writing the value already held is still a change
    poll(io);
    ASSERT_TRUE(changed->done);
    // True stands for a write that was seen; it says nothing about the value written, which is
    // false here.
    EXPECT_TRUE(*changed->value);
    EXPECT_FALSE(reader.has_changed());

    auto again = start(io, reader.changed());
    poll(io);
    EXPECT_FALSE(again->done) << "the write was taken note of";
    writer.set(true);
    poll(io);
    ASSERT_TRUE(again->done);
    EXPECT_TRUE(reader.get());
}

TEST(StopSignal, ReadersKeepTheirOwnNoteOfWhatTheySaw) {
    auto [writer, first] = make_stop_signal(true);
    EXPECT_TRUE(first.get());
    writer.set(false);
    // Copied after the write but before anything is marked, so the copy inherits the older note
    // and also has a change to see. The reader made from the writer starts at the current value
    // instead.
    auto copy = first;
    auto fresh = writer.reader();
    EXPECT_TRUE(first.has_changed());
    EXPECT_TRUE(copy.has_changed());
    EXPECT_FALSE(fresh.has_changed()) << "a new reader has seen the current value";

    first.mark_seen();
    EXPECT_FALSE(first.has_changed());
    EXPECT_TRUE(copy.has_changed()) << "marking one copy leaves the others alone";
    EXPECT_FALSE(first.ready());
    EXPECT_TRUE(copy.ready());
}

TEST(StopSignal, GoneWriterMakesChangedReturnFalseEveryTimeAfterTheLastWrite) {
    asio::io_context io;
    auto [writer, reader] = make_stop_signal();
    auto parked = start(io, reader.changed());
    poll(io);
    ASSERT_FALSE(parked->done);
    // The write and the loss of the writer both happen before the parked coroutine runs again, so
    // it wakes to find both and has to report the write first.
    writer.set(true);
    { auto gone = std::move(writer); }
    poll(io);
    ASSERT_TRUE(parked->done);
    EXPECT_TRUE(*parked->value) << "the last write comes before the news of the writer";
    EXPECT_FALSE(reader.writer_alive());
    // The false result repeats without suspending, so a loop around changed() has to leave on it
    // or it would spin.
    for (int i = 0; i < 3; ++i) {
        auto changed = start(io, reader.changed());
        poll(io);
        ASSERT_TRUE(changed->done);
        EXPECT_FALSE(*changed->value);
    }
    EXPECT_TRUE(reader.get()) << "the last value stays readable";
}

TEST(StopSignal, ParkedChangedWakesWithFalseWhenTheWriterGoesSilently) {
    asio::io_context io;
    auto [writer, reader] = make_stop_signal();
    auto parked = start(io, reader.changed());
    poll(io);
    { auto gone = std::move(writer); }
    poll(io);
    ASSERT_TRUE(parked->done);
    EXPECT_FALSE(*parked->value);
}

TEST(StopSignal, ReaderIsReadyOnceForAGoneWriterThenSpent) {
    asio::io_context io;
    auto [writer, reader] = make_stop_signal();
    auto waiting = start(io, reader.wait_ready());
    poll(io);
    EXPECT_FALSE(waiting->done);
    { auto gone = std::move(writer); }
    poll(io);
    EXPECT_TRUE(waiting->done);
    // The wait took no note of what it found, so the reader stays ready until mark_seen().
    // has_changed() is false because nothing was written.
    EXPECT_TRUE(reader.ready());
    EXPECT_FALSE(reader.has_changed());

    // Marking also takes note of the vanished writer, the last thing this reader could report.
    reader.mark_seen();
    EXPECT_FALSE(reader.ready()) << "a spent reader stops counting as a source";
    asio::cancellation_signal cancel;
    auto spent_wait = start(io, reader.wait_ready(), cancel.slot());
    poll(io);
    EXPECT_FALSE(spent_wait->done) << "nothing will ever happen to a spent reader";
    // Cancellation is the only way left to end this wait.
    cancel.emit(asio::cancellation_type::terminal);
    poll(io);
    ASSERT_TRUE(spent_wait->done);
    EXPECT_TRUE(spent_wait->aborted());
}

TEST(StopSignal, CancelledWaitIsWithdrawn) {
    asio::io_context io;
    auto [writer, reader] = make_stop_signal();
    asio::cancellation_signal cancel;
    auto parked = start(io, reader.changed(), cancel.slot());
    poll(io);
    cancel.emit(asio::cancellation_type::terminal);
    poll(io);
    ASSERT_TRUE(parked->done);
    EXPECT_TRUE(parked->aborted());
    writer.set(true);
    EXPECT_TRUE(reader.has_changed()) << "the write after the cancelled wait is still unseen";
}

TEST(StopSignal, WaitUntilTrue) {
    struct Case {
        const char* name;
        bool initial;
        // A plain function pointer suffices because the lambdas in the table capture nothing;
        // their auto& becomes a reference to the optional. That lets a case either write through
        // the writer or destroy it.
        void (*act)(std::optional<StopWriter>& writer);
        // Whether the wait is over after the action. A vanished writer counts as over even though
        // the value is still false, so a caller cannot take the return as proof of a true value.
        bool returns;
    };
    const Case cases[] = {
        {"already true", true, [](auto&) {}, true},
        {"nothing happens", false, [](auto&) {}, false},
        {"false written", false, [](auto& w) { w->set(false); }, false},
        {"true written", false, [](auto& w) { w->set(true); }, true},
        {"writer gone", false, [](auto& w) { w.reset(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [w, reader] = make_stop_signal(c.initial);
        std::optional<StopWriter> writer(std::move(w));
        asio::cancellation_signal cancel;
        auto waiting = start(io, reader.wait_until_true(), cancel.slot());
        // Lets the wait park before the action, except in the first case, where it finishes here.
        poll(io);
        c.act(writer);
        poll(io);
        EXPECT_EQ(waiting->done, c.returns);
        // Ends a pending wait while its reader still exists. The io_context is declared first and
        // so destroyed last, which would leave the suspended coroutine alive beyond the reader it
        // refers to.
        if (!waiting->done) {
            cancel.emit(asio::cancellation_type::terminal);
            poll(io);
            EXPECT_TRUE(waiting->aborted());
        }
    }
}

// Many readers on several threads, each waiting its own way, all see the one stopping write.
TEST(StopSignal, EveryWaiterOnEveryThreadSeesTheStop) {
    constexpr int kWaiters = 32;
    ThreadPool pool(4);
    auto [writer, reader] = make_stop_signal();
    std::atomic<int> woken{0};
    // The reader is passed by value, so each waiter has its own note and cannot use up a change
    // meant for another.
    auto waiter = [](StopReader reader, int kind,
                     std::atomic<int>& woken) -> asio::awaitable<void> {
        if (kind == 0) {
            co_await reader.wait_until_true();
        } else {
            // The value is checked again after every change, because the writes of false below
            // wake this loop without being a reason to stop.
            while (!reader.get()) {
                if (!co_await reader.changed()) {
                    break;
                }
            }
        }
        woken.fetch_add(1);
    };
    for (int i = 0; i < kWaiters; ++i) {
        // Alternates the two kinds, giving 16 waiters of each.
        asio::co_spawn(asio::make_strand(pool.executor()), waiter(reader, i % 2, woken),
                       asio::detached);
    }
    // Noise ahead of the real stop, racing with waiters that are still starting up.
    for (int i = 0; i < 100; ++i) {
        writer.set(false);
    }
    // The writer stays alive until the end of the test, so the waiters are released by this value
    // and not by its loss.
    writer.set(true);
    auto wait_all = [](std::atomic<int>& woken) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The waiters are detached, so their counter is polled. One that missed the stop would
        // keep this loop going until pool.run() gives up and throws.
        while (woken.load() < kWaiters) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
    };
    pool.run(wait_all(woken));
    EXPECT_EQ(woken.load(), kWaiters);
}

}  // namespace
}  // namespace ostrane::runtime
