/*
 * Calls on the shell are stored under one mutex, and the readers hand back copies, so a test can
 * inspect them while other threads keep calling. Window operations pass through a shared label
 * check that makes the change and yields an error or nothing, which then goes to the caller's
 * callback. Emitted events also wake waiting threads.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shell.hpp"

namespace ostrane::gui {

// A shell without a window: remembers every event and window operation, and lets a test
// wait for them.
class RecordingShell final : public Shell {
  public:
    struct Event {
        std::string name;
        Json payload;
    };

    void emit(std::string_view event, const Json& payload) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), payload});
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        changed_.notify_all();
    }

    void set_title(std::string_view label, std::string_view title, ShellDone done) override {
        // The lock is gone before the callback runs, so the callback may call this shell again
        // without deadlock.
        answer(done, operate(label, [&] { titles_.emplace_back(title); }));
    }

    void set_keep_above(std::string_view label, bool above, ShellDone done) override {
        answer(done, operate(label, [&] { keep_above_ = above; }));
    }

    void close_window(std::string_view label, ShellDone done) override {
        answer(done, operate(label, [&] { closed_ = true; }));
    }

    void set_refresh(unsigned per_second) override {
        std::lock_guard lock(mutex_);
        refreshes_.push_back(per_second);
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<Event> events(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_) {
            if (e.name == name) {
                out.push_back(e);
            }
        }
        return out;
    }

    // Waits until at least `count` events of the name were emitted; false on timeout.
    bool wait_for(std::string_view name, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        // Counts the whole history, so events emitted before the call count too: with two already
        // stored, a count of 2 returns at once. The mutex is released while waiting, which lets
        // new events in.
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& e : events_) {
                n += e.name == name ? 1 : 0;
            }
            return n >= count;
        });
    }

    std::vector<std::string> titles() const {
        std::lock_guard lock(mutex_);
        return titles_;
    }

    std::vector<unsigned> refreshes() const {
        std::lock_guard lock(mutex_);
        return refreshes_;
    }

    bool keep_above() const {
        std::lock_guard lock(mutex_);
        return keep_above_;
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

  private:
    template <class F>
    ShellError operate(std::string_view label, F change) {
        // Held while the change runs, so the change must not call a method that locks: the mutex
        // is not recursive.
        std::lock_guard lock(mutex_);
        // Any other label leaves the state untouched; "side" yields "window not found: side".
        if (label != "main") {
            return "window not found: " + std::string(label);
        }
        change();
        return std::nullopt;
    }

    static void answer(const ShellDone& done, ShellError error) {
        // An empty callback is skipped, since calling it would throw.
        if (done) {
            done(std::move(error));
        }
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::string> titles_;
    // Keeps the latest value only, unlike the titles, which keep their order.
    bool keep_above_ = false;
    std::vector<unsigned> refreshes_;
    bool closed_ = false;
};

}  // namespace ostrane::gui
