#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// The one way an operation waits in this program: its completion handler becomes a Waiter,
// parked in a WaitList that belongs to whatever it waits on and is guarded by that owner's
// mutex. The event it waits for and its cancellation may come at the same moment from two
// threads; whichever claims the waiter first completes it, so the handler runs exactly once.
// Completion is posted to the handler's own executor, never run inline: a woken coroutine
// must not run inside the stack of the code that woke it, which may hold a lock the coroutine
// takes next.
//
// g++ 12 destroys a capturing lambda twice when the lambda appears in the same full expression
// as a co_await (a shared_ptr capture then frees its object early). Every async_initiate with a
// capturing lambda therefore sits in a plain function whose result the coroutine awaits.
namespace ostrane::runtime::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// What a cancelled wait completes with, in the first argument of its signature.
template <class First>
First aborted_value() {
    if constexpr (std::is_same_v<First, std::exception_ptr>) {
        return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    } else {
        return First(asio::error::operation_aborted);
    }
}

inline error_code aborted() {
    return aborted_value<error_code>();
}

template <class First, class... Rest>
class Waiter {
  public:
    template <class Handler>
    explicit Waiter(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    // True for exactly one caller: the one that is to complete this waiter.
    bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
    bool done() const noexcept { return claimed_.load(std::memory_order_acquire); }

    // Only by the caller whose claim() returned true, once, and best after unlocking.
    void complete(First first, Rest... rest) {
        auto impl = std::move(impl_);
        impl->post(std::move(first), std::move(rest)...);
    }

    // Claims and completes; false when someone else had claimed it already.
    bool resolve(First first, Rest... rest) {
        if (!claim()) {
            return false;
        }
        complete(std::move(first), std::move(rest)...);
        return true;
    }

    void cancel() { resolve(aborted_value<First>(), Rest{}...); }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void post(First first, Rest... rest) = 0;
    };
    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void post(First first, Rest... rest) override {
            asio::post(asio::append(std::move(handler), std::move(first), std::move(rest)...));
        }
        Handler handler;
    };

    std::atomic<bool> claimed_{false};
    std::unique_ptr<Base> impl_;
};

template <class... Args>
using WaiterPtr = std::shared_ptr<Waiter<Args...>>;

// The slot keeps only a weak reference: a waiter completed long ago must not be kept alive by
// a slot its coroutine has not reused yet. Every kind of cancellation is honoured: a parked
// wait changes nothing until it completes, so withdrawing it is always clean.
template <class W>
struct CancelWaiter {
    std::weak_ptr<W> waiter;
    void operator()(asio::cancellation_type_t type) const {
        if (type == asio::cancellation_type::none) {
            return;
        }
        if (auto target = waiter.lock()) {
            target->cancel();
        }
    }
};

// A waiter for a completion handler, hooked to the handler's cancellation slot. The hook is in
// place before the waiter is published, so a completion on another thread cannot let the
// coroutine start its next operation on the same slot while this one still touches it.
template <class... Args, class Handler>
WaiterPtr<Args...> make_waiter(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter<Args...>>(std::move(handler));
    if (slot.is_connected()) {
        slot.template emplace<CancelWaiter<Waiter<Args...>>>(CancelWaiter<Waiter<Args...>>{waiter});
    }
    return waiter;
}

// Parked waiters in arrival order, each with whatever data its owner keeps for it. A waiter
// taken out has been claimed by the taker, who completes it after unlocking; one that was
// cancelled meanwhile is dropped with its data, so a cancelled wait takes nothing. Not
// synchronised: the owner's mutex guards it.
template <class W, class Data = std::monostate>
class WaitList {
  public:
    struct Entry {
        std::shared_ptr<W> waiter;
        Data data;
    };

    void push(std::shared_ptr<W> waiter, Data data = Data{}) {
        std::erase_if(entries_, [](const Entry& e) { return e.waiter->done(); });
        entries_.push_back(Entry{std::move(waiter), std::move(data)});
    }

    std::optional<Entry> take_front() {
        while (!entries_.empty()) {
            Entry entry = std::move(entries_.front());
            entries_.pop_front();
            if (entry.waiter->claim()) {
                return entry;
            }
        }
        return std::nullopt;
    }

    template <class Predicate>
    std::vector<Entry> take_if(Predicate predicate) {
        std::vector<Entry> taken;
        std::deque<Entry> kept;
        for (auto& entry : entries_) {
            if (entry.waiter->done()) {
                continue;
            }
            if (!predicate(entry.data)) {
                kept.push_back(std::move(entry));
            } else if (entry.waiter->claim()) {
                taken.push_back(std::move(entry));
            }
        }
        entries_ = std::move(kept);
        return taken;
    }

    std::vector<Entry> take_all() {
        return take_if([](const Data&) { return true; });
    }

  private:
    std::deque<Entry> entries_;
};

// Completes every taken waiter with the same arguments; call it after unlocking.
template <class Entry, class... Args>
void complete_all(std::vector<Entry>& entries, const Args&... args) {
    for (auto& entry : entries) {
        entry.waiter->complete(args...);
    }
}

// The waits of the runtime's own primitives: an error_code, aborted when cancelled.
using WaitHandler = WaiterPtr<error_code>;
using Waiters = WaitList<Waiter<error_code>>;

// Suspends until `ready()` holds. `ready` reads state guarded by `mutex`; whoever changes that
// state does so under `mutex` and then wakes `list` (take_all and complete), so no wake-up is
// lost between the check and the parking. Throws operation_aborted when cancelled.
template <class Ready>
asio::awaitable<void> wait_until(std::mutex& mutex, WaitList<Waiter<std::exception_ptr>>& list,
                                 Ready ready) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&mutex, &list, ready = std::move(ready)](auto handler) mutable {
            auto waiter = make_waiter<std::exception_ptr>(std::move(handler));
            std::unique_lock lock(mutex);
            if (ready()) {
                lock.unlock();
                waiter->resolve(nullptr);
                return;
            }
            list.push(std::move(waiter));
        },
        asio::use_awaitable);
}

// Throws operation_aborted when the calling coroutine has been cancelled (and has not turned
// throwing off). A wait that completed in a race with its cancellation uses it before it
// consumes anything, so a cancelled caller leaves the item where it was.
asio::awaitable<void> throw_if_cancelled();

}  // namespace ostrane::runtime::detail
