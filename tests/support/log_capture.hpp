/*
 * Hooks a spdlog sink into the application's logging for the lifetime of one object and keeps each
 * record as a searchable text line. Logging threads append under the sink's lines_mutex and then
 * signal a condition variable; readers take the same mutex, either to copy the lines or to sleep
 * until a wanted one arrives.
 */
#pragma once

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging.hpp"

namespace ostrane::testing {

// Collects every log line as "LEVEL target: message" while it lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) { logging::add_sink(sink_); }
    ~LogCapture() { logging::remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy, so a caller can loop over it while other threads keep logging.
    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }

    // Number of lines holding the text.
    std::size_t count(const std::string& text) const {
        // Counts lines, not occurrences: a line holding the text twice adds one.
        std::size_t n = 0;
        for (const auto& line : lines()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    bool contains(const std::string& text) const { return count(text) > 0; }

    // Waits until a line holds the text; false on timeout.
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        // The predicate runs before the first sleep, so a line logged before the call counts too.
        std::unique_lock lock(sink_->lines_mutex);
        return sink_->grew.wait_for(lock, timeout, [&] {
            for (const auto& line : sink_->lines) {
                if (line.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        // base_sink serialises the writers with its own mutex, but readers never take that one, so
        // both sides share this lock.
        mutable std::mutex lines_mutex;
        std::condition_variable grew;
        std::vector<std::string> lines;

        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string line = std::string(spdlog::level::to_string_view(msg.level).data(),
                                           spdlog::level::to_string_view(msg.level).size());
            for (auto& c : line) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            line += ' ';
            line.append(msg.logger_name.data(), msg.logger_name.size());
            line += ": ";
            line.append(msg.payload.data(), msg.payload.size());
            {
                std::lock_guard lock(lines_mutex);
                lines.push_back(std::move(line));
            }
            // Signalled after the lock is released, so a woken waiter can take it at once.
            grew.notify_all();
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace ostrane::testing
