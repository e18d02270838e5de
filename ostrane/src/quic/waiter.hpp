#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

// Parking of application coroutines on a connection. The connection's strand or another
// application thread completes a waiter; the waiter's cancellation slot may abort it at the
// same moment from a third thread. An atomic claim decides who completes it, so the handler
// runs exactly once and always through its own executor, never inside the caller's stack.
namespace ostrane::quic::detail {

class Waiter {
  public:
    template <typename Handler>
    Waiter(Handler&& handler, boost::asio::any_io_executor fallback)
        : completion_(std::make_unique<Completion<std::decay_t<Handler>>>(
              std::forward<Handler>(handler), std::move(fallback))) {}

    void wake() { complete(nullptr); }
    void fail(std::exception_ptr error) { complete(std::move(error)); }
    void cancel() {
        complete(std::make_exception_ptr(
            boost::system::system_error(boost::asio::error::operation_aborted)));
    }
    bool done() const noexcept { return done_.load(std::memory_order_acquire); }

  private:
    struct CompletionBase {
        virtual ~CompletionBase() = default;
        virtual void post(std::exception_ptr error) = 0;
    };

    // Keeps the handler's own type, so posting goes through its executor's own post (which
    // never runs it inline: the waker may hold the lock the resumed coroutine takes next).
    template <typename Handler>
    struct Completion final : CompletionBase {
        Completion(Handler h, boost::asio::any_io_executor f)
            : handler(std::move(h)), fallback(std::move(f)) {}
        void post(std::exception_ptr error) override {
            auto executor = boost::asio::get_associated_executor(handler, fallback);
            boost::asio::post(executor, [handler = std::move(handler), error]() mutable {
                std::move(handler)(error);
            });
        }
        Handler handler;
        boost::asio::any_io_executor fallback;
    };

    void complete(std::exception_ptr error) {
        if (done_.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        std::unique_ptr<CompletionBase> completion = std::move(completion_);
        completion->post(std::move(error));
    }

    std::atomic<bool> done_{false};
    std::unique_ptr<CompletionBase> completion_;
};

// The slot keeps only a weak reference: a waiter completed long ago must not be kept alive
// by a slot that the coroutine has not reused yet.
struct CancelWaiter {
    std::weak_ptr<Waiter> waiter;
    void operator()(boost::asio::cancellation_type type) const {
        using boost::asio::cancellation_type;
        if ((type & (cancellation_type::terminal | cancellation_type::partial |
                     cancellation_type::total)) == cancellation_type::none) {
            return;
        }
        if (auto target = waiter.lock()) {
            target->cancel();
        }
    }
};

// Creates a waiter for a completion handler, hooked to the handler's cancellation slot. The
// hook is installed before the waiter is published, so a completion on another thread cannot
// let the coroutine start its next operation on the same slot while this one still touches it.
template <typename CompletionHandler>
std::shared_ptr<Waiter> make_waiter(CompletionHandler&& handler,
                                    const boost::asio::any_io_executor& fallback) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>(std::forward<CompletionHandler>(handler), fallback);
    if (slot.is_connected()) {
        slot.template emplace<CancelWaiter>(CancelWaiter{waiter});
    }
    return waiter;
}

using WaitList = std::vector<std::shared_ptr<Waiter>>;

// Wakes every waiter of the list; they look again at the state they wait for.
inline void wake_all(WaitList& list) {
    for (auto& waiter : list) {
        waiter->wake();
    }
    list.clear();
}

// Suspends until `ready()` holds. `ready` reads state guarded by `mutex`; whoever changes that
// state does so under `mutex` and then calls wake_all on `list`, so no wake-up is lost between
// the check and the parking.
template <typename Ready>
boost::asio::awaitable<void> wait_until(std::mutex& mutex, WaitList& list, Ready ready,
                                        boost::asio::any_io_executor fallback) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(std::exception_ptr)>(
        [&mutex, &list, &ready, &fallback](auto handler) {
            auto waiter = make_waiter(std::move(handler), fallback);
            std::unique_lock lock(mutex);
            if (ready()) {
                lock.unlock();
                waiter->wake();
                return;
            }
            std::erase_if(list, [](const auto& parked) { return parked->done(); });
            list.push_back(std::move(waiter));
        },
        boost::asio::use_awaitable);
}

}  // namespace ostrane::quic::detail
