#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

// The parking machinery shared by the runtime's primitives: an operation that cannot complete
// yet leaves its completion handler in a WaitList owned by the primitive, guarded by the
// primitive's own mutex. Whoever makes the condition true takes the handler out under that
// mutex and completes it after unlocking. A cancellation hook on the handler's slot takes the
// same path, so a wait is completed exactly once: by the event or by the cancellation.
//
// g++ 12 destroys a capturing lambda twice when the lambda appears in the same full expression
// as a co_await (a shared_ptr capture then frees its object early). Every async_initiate with a
// capturing lambda therefore sits in a plain function whose result the coroutine awaits.
namespace ostrane::runtime::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// A move-only, type-erased completion handler. Completion is posted, never run inline, to the
// handler's own associated executor: a woken coroutine must not run inside the stack of the
// code that woke it, which may be another coroutine in the middle of a step.
template <class... Args>
class ParkedHandler {
  public:
    template <class Handler>
    explicit ParkedHandler(Handler handler)
        : slot_(asio::get_associated_cancellation_slot(handler)),
          impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    asio::cancellation_slot slot() const { return slot_; }

    void complete(Args... args) && {
        auto impl = std::move(impl_);
        impl->post(std::move(args)...);
    }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void post(Args... args) = 0;
    };
    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void post(Args... args) override {
            asio::post(asio::append(std::move(handler), std::move(args)...));
        }
        Handler handler;
    };

    asio::cancellation_slot slot_;
    std::unique_ptr<Base> impl_;
};

using WaitHandler = ParkedHandler<error_code>;

inline error_code aborted() {
    return asio::error::operation_aborted;
}

// Runs a callback when the operation owning the slot is cancelled. Every kind of cancellation
// is honoured: a parked operation here changes nothing until it completes, so withdrawing it
// is always clean.
template <class Callback>
class CancelHook {
  public:
    explicit CancelHook(Callback callback) : callback_(std::move(callback)) {}
    void operator()(asio::cancellation_type_t type) {
        if (type != asio::cancellation_type::none) {
            callback_();
        }
    }

  private:
    Callback callback_;
};

// Installs the hook. Call it while the waiter is not yet visible to other threads, or under
// the owner's mutex, so the hook cannot miss its waiter.
template <class Callback>
void on_cancel(asio::cancellation_slot slot, Callback callback) {
    if (slot.is_connected()) {
        slot.template emplace<CancelHook<Callback>>(std::move(callback));
    }
}

// Parked operations in arrival order, each with an id for its cancellation hook and whatever
// data the owner keeps per waiter. Not synchronised: the owner's mutex guards it.
template <class Handler, class Data = std::monostate>
class WaitList {
  public:
    struct Entry {
        std::uint64_t id;
        Handler handler;
        Data data;
    };

    std::uint64_t push(Handler handler, Data data = Data{}) {
        entries_.push_back(Entry{next_id_, std::move(handler), std::move(data)});
        return next_id_++;
    }

    std::optional<Entry> take(std::uint64_t id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                Entry entry = std::move(*it);
                entries_.erase(it);
                return entry;
            }
        }
        return std::nullopt;
    }

    std::optional<Entry> take_front() {
        if (entries_.empty()) {
            return std::nullopt;
        }
        Entry entry = std::move(entries_.front());
        entries_.pop_front();
        return entry;
    }

    template <class Predicate>
    std::vector<Entry> take_if(Predicate predicate) {
        std::vector<Entry> taken;
        std::deque<Entry> kept;
        for (auto& entry : entries_) {
            if (predicate(entry.data)) {
                taken.push_back(std::move(entry));
            } else {
                kept.push_back(std::move(entry));
            }
        }
        entries_ = std::move(kept);
        return taken;
    }

    std::vector<Entry> take_all() {
        return take_if([](const Data&) { return true; });
    }

    bool empty() const { return entries_.empty(); }

  private:
    std::deque<Entry> entries_;
    std::uint64_t next_id_ = 1;
};

// Completes every taken waiter with the same arguments; call it after unlocking.
template <class Entry, class... Args>
void complete_all(std::vector<Entry>& entries, Args... args) {
    for (auto& entry : entries) {
        std::move(entry.handler).complete(args...);
    }
}

// Throws operation_aborted when the calling coroutine has been cancelled (and has not turned
// throwing off). A wait that completed in a race with its cancellation uses it before it
// consumes anything, so a cancelled caller leaves the item where it was.
asio::awaitable<void> throw_if_cancelled();

}  // namespace ostrane::runtime::detail
