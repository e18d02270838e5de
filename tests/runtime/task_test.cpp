/*
 * Drives spawned coroutines through waiting, cancelling, failing and joining, and checks what each
 * leaves behind: the finished state, the log, and the items in a channel. On one thread the
 * pattern is to spawn, poll so the body reaches its wait, act from outside by cancel, send or
 * stop.set, then poll again before looking. The bodies report through references to locals of the
 * test, so these locals have to outlive the body. The last test gives up this fixed order and lets
 * a pool of four threads race with the cancellations.
 */
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime_fixture.hpp"
#include "support/log_capture.hpp"

namespace ostrane::runtime {
namespace {

using testing::poll;
using testing::start;
using testing::ThreadPool;

// The coroutine frame keeps the references, not copies, so rx and got must outlive the task. An
// empty got afterwards means that the receive handed over no item.
asio::awaitable<void> receive_one(Receiver<int>& rx, std::optional<int>& got) {
    got = co_await rx.receive();
}

TEST(Task, CancelWhileParkedOnReceiveLeavesTheItemInTheChannel) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(4);
    std::optional<int> got;
    auto task = Task::spawn(io.get_executor(), receive_one(rx, got), "receiver");
    // Brings the body to its wait. Without this poll the cancel would arrive before the body has
    // started, which is the case of the next test.
    poll(io);
    ASSERT_FALSE(task.finished());
    task.cancel();
    poll(io);
    EXPECT_TRUE(task.finished());
    EXPECT_FALSE(got);

    // A receive still registered after the cancel would take this item. An empty got together with
    // 42 from try_receive shows that the wait was withdrawn.
    int item = 42;
    ASSERT_TRUE(tx.try_send(item));
    poll(io);
    EXPECT_FALSE(got);
    EXPECT_EQ(rx.try_receive(), std::optional<int>(42));
}

// The cancellation is sent before the task has run at all: the body still starts, and ends
// at its first wait or runs through if it never waits; nothing escapes the io_context.
TEST(Task, CancelRightAfterSpawn) {
    // With false the channel is empty, so the receive must wait and got stays empty. With true an
    // item is there already, so the receive completes without waiting and got is filled in spite
    // of the cancel.
    for (const bool item_waiting : {false, true}) {
        SCOPED_TRACE(item_waiting ? "body never waits" : "body waits");
        asio::io_context io;
        auto [tx, rx] = make_channel<int>(4);
        if (item_waiting) {
            int item = 1;
            ASSERT_TRUE(tx.try_send(item));
        }
        std::optional<int> got;
        ostrane::testing::LogCapture log;
        auto task = Task::spawn(io.get_executor(), receive_one(rx, got), "early");
        task.cancel();
        // run() returns when the context has no work left and passes on what a handler throws, so
        // this line covers both an ending task and an escaping exception.
        EXPECT_NO_THROW(io.run());
        EXPECT_TRUE(task.finished());
        EXPECT_EQ(got.has_value(), item_waiting);
        EXPECT_TRUE(log.lines().empty());
    }
}

// The body cancels its own task and ends without ever suspending.
TEST(Task, BodyThatCancelsItselfEndsQuietly) {
    asio::io_context io;
    // The body needs the handle of its own task, which exists only after spawn has taken the body.
    // The shared optional is empty while the coroutine is created and filled by emplace before
    // io.run() starts the body.
    auto handle = std::make_shared<std::optional<Task>>();
    // The handle is a parameter and not a capture: parameters are kept in the coroutine frame,
    // captures only in the closure object.
    auto body = [](std::shared_ptr<std::optional<Task>> handle) -> asio::awaitable<void> {
        (*handle)->cancel();
        co_return;
    };
    handle->emplace(Task::spawn(io.get_executor(), body(handle)));
    EXPECT_NO_THROW(io.run());
    EXPECT_TRUE((*handle)->finished());
    // The body's parameter shares this optional, so a frame kept by the Task inside it would form
    // a cycle. Emptying it by hand rules that out.
    handle->reset();
}

TEST(Task, JoinReturnsAtOnceForAFinishedTaskAndWaitsForARunningOne) {
    asio::io_context io;
    auto quick = Task::spawn(io.get_executor(), []() -> asio::awaitable<void> { co_return; }());
    poll(io);
    ASSERT_TRUE(quick.finished());
    auto joined = start(io, quick.join());
    poll(io);
    EXPECT_TRUE(joined->done);

    auto [stop, reader] = make_stop_signal();
    bool body_done = false;
    auto waits = [](StopReader reader, bool& done) -> asio::awaitable<void> {
        co_await reader.wait_until_true();
        done = true;
    };
    auto slow = Task::spawn(io.get_executor(), waits(reader, body_done), "slow");
    // One join goes through the original handle and one through a copy, so both must refer to the
    // same task and both joiners must be released.
    auto copy = slow;
    // Reads body_done at the moment the join resumes. Reading it after the poll would show true
    // even if the join had returned too early.
    auto joiner = [](Task task, const bool& body_done) -> asio::awaitable<bool> {
        co_await task.join();
        co_return body_done;
    };
    auto first = start(io, joiner(slow, body_done));
    auto second = start(io, joiner(copy, body_done));
    poll(io);
    EXPECT_FALSE(first->done);
    EXPECT_FALSE(second->done);
    stop.set(true);
    poll(io);
    ASSERT_TRUE(first->done && second->done);
    EXPECT_TRUE(*first->value) << "join returned only after the body ended";
    EXPECT_TRUE(*second->value);
}

TEST(Task, ReportsHowItEnded) {
    struct Case {
        const char* name;
        // A plain function pointer suffices since the lambdas capture nothing, and so the
        // coroutines depend on no closure object.
        asio::awaitable<void> (*body)();
        bool cancel;
        const char* logged;  // nullptr: nothing logged
    };
    const Case cases[] = {
        {"returns", []() -> asio::awaitable<void> { co_return; }, false, nullptr},
        {"throws",
         []() -> asio::awaitable<void> {
             // Suspends once, so the exception is thrown after a resume from the io_context and
             // not in the first stretch of the body.
             co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
             throw std::runtime_error("feed broke");
         },
         false, "ERROR ostrane::runtime: Task worker failed: feed broke"},
        {"throws a non-exception",
         []() -> asio::awaitable<void> {
             co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
             throw 7;
         },
         false, "ERROR ostrane::runtime: Task worker failed: unknown exception"},
        {"cancelled",
         []() -> asio::awaitable<void> {
             // stop lives in the frame and is never set, so only the cancellation can end this
             // wait.
             auto [stop, reader] = make_stop_signal();
             co_await reader.wait_until_true();
         },
         true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ostrane::testing::LogCapture log;
        asio::io_context io;
        auto task = Task::spawn(io.get_executor(), c.body(), "worker");
        EXPECT_EQ(task.name(), "worker");
        poll(io);
        if (c.cancel) {
            task.cancel();
            poll(io);
        }
        ASSERT_TRUE(task.finished());
        auto joined = start(io, task.join());
        poll(io);
        EXPECT_TRUE(joined->done);
        EXPECT_FALSE(joined->error) << "join never throws what the task threw";
        if (c.logged) {
            // Compares the whole list, so a failure logged twice would be caught too.
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged});
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        task.cancel();  // after the end: nothing happens
        poll(io);
    }
}

TEST(Task, DroppingEveryHandleLeavesTheTaskRunning) {
    asio::io_context io;
    auto [stop, reader] = make_stop_signal();
    bool body_done = false;
    auto waits = [](StopReader reader, bool& done) -> asio::awaitable<void> {
        co_await reader.wait_until_true();
        done = true;
    };
    // The returned handle is a temporary that dies with this statement. From here on body_done is
    // the only sign that the task went on.
    Task::spawn(io.get_executor(), waits(reader, body_done));
    poll(io);
    stop.set(true);
    poll(io);
    EXPECT_TRUE(body_done);
}

TEST(Task, JoinIsCancellable) {
    asio::io_context io;
    auto [stop, reader] = make_stop_signal();
    auto task = Task::spawn(io.get_executor(), reader.wait_until_true());
    asio::cancellation_signal cancel;
    // The slot is tied to the join alone; the task itself is cancelled separately below.
    auto joined = start(io, task.join(), cancel.slot());
    poll(io);
    cancel.emit(asio::cancellation_type::terminal);
    poll(io);
    ASSERT_TRUE(joined->done);
    EXPECT_TRUE(joined->aborted());
    EXPECT_FALSE(task.finished()) << "withdrawing a join does not touch the task";
    task.cancel();
    poll(io);
    EXPECT_TRUE(task.finished());
}

// Tasks on several threads parked on receives while items arrive and cancellations are sent
// from outside: every task ends, and every item was either received by a task or is still in
// its channel.
TEST(Task, CancellationRacingWithItemsLosesNothing) {
    constexpr int kTasks = 32;
    ThreadPool pool(4);
    // The atomic makes a Lane impossible to copy or move, so the vector is built at its final size
    // and the channel ends are put into the optionals later. The tasks can then hold references
    // into the lanes.
    struct Lane {
        std::optional<Sender<int>> tx;
        std::optional<Receiver<int>> rx;
        std::atomic<int> received{0};
    };
    std::vector<Lane> lanes(kTasks);
    std::vector<Task> tasks;
    auto consume = [](Receiver<int>& rx, std::atomic<int>& received) -> asio::awaitable<void> {
        while (co_await rx.receive()) {
            received.fetch_add(1);
        }
    };
    for (auto& lane : lanes) {
        auto [tx, rx] = make_channel<int>(64);
        lane.tx.emplace(std::move(tx));
        lane.rx.emplace(std::move(rx));
        tasks.push_back(Task::spawn(pool.executor(), consume(*lane.rx, lane.received)));
    }
    int sent_per_lane = 0;
    // Eight items fit into a channel of 64 even if its task has taken none, so no send fails for
    // lack of room.
    for (int round = 0; round < 8; ++round) {
        for (auto& lane : lanes) {
            int item = round;
            ASSERT_TRUE(lane.tx->try_send(item));
        }
        ++sent_per_lane;
    }
    // Tasks may still be receiving here, so the split differs by lane: 5 received and 3 left is as
    // good as 0 and 8, as long as the sum is 8.
    for (auto& task : tasks) {
        task.cancel();
    }
    auto join_all = [](std::vector<Task>& tasks) -> asio::awaitable<void> {
        for (auto& task : tasks) {
            co_await task.join();
        }
    };
    // The joins must come before the count, since a consumer still running could take items while
    // the lane is drained.
    pool.run(join_all(tasks));
    for (auto& lane : lanes) {
        int left = 0;
        while (lane.rx->try_receive()) {
            ++left;
        }
        EXPECT_EQ(lane.received.load() + left, sent_per_lane);
    }
}

}  // namespace
}  // namespace ostrane::runtime
