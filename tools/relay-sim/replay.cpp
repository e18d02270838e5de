/*
 * Turns a recording file into per-symbol document lists and plays them back against a clock.
 * Recording::load drains the reader once, groups the messages by symbol and stamps each with its
 * distance from the file's first record. The result is shared as const, so several Replays can
 * walk the same lists, each with its own position and start time. Replay::next is polled with the
 * current time and returns a pointer into those lists, or null.
 */
#include "replay.hpp"

#include <algorithm>
#include <cmath>

#include "logging.hpp"

namespace ostrane::relay_sim {
namespace {

// The explicit reference return type keeps the visitor from copying the string; the result refers
// into `message`.
const std::string& symbol_of(const l2_types::L2Message& message) {
    return std::visit([](const auto& body) -> const std::string& { return body.symbol; }, message);
}

}  // namespace

Result<std::shared_ptr<const Recording>> Recording::load(const std::filesystem::path& path) {
    auto opened = recording::Reader::open(path);
    if (!opened) {
        return fail(opened.error());
    }
    auto& reader = *opened;
    auto loaded = std::make_shared<Recording>();
    std::optional<std::uint64_t> first;
    while (auto record = reader.next()) {
        if (!first) {
            first = record->receive_ns;
        }
        // A clock set back while recording must not make a document due before its
        // predecessors.
        const std::uint64_t offset = record->receive_ns > *first ? record->receive_ns - *first : 0;
        auto& documents = loaded->symbols_[symbol_of(record->envelope.body)];
        // Each offset is raised to at least its predecessor's within the symbol: receive times
        // 100, 105, 103 become 0, 5, 5.
        const std::uint64_t previous = documents.empty() ? 0 : documents.back().offset_ns;
        documents.push_back(Document{std::max(offset, previous), std::move(record->envelope.body)});
        ++loaded->size_;
    }
    const auto log = logging::get("ostrane::relay_sim");
    loaded->damage_ = reader.damage();
    if (loaded->damage_) {
        log->warn("replay of {} stops early: {}", path.string(), loaded->damage_->text());
    }
    log->info("replaying {} records of {} symbols from {}", loaded->size_, loaded->symbols_.size(),
              path.string());
    return std::shared_ptr<const Recording>(std::move(loaded));
}

const std::vector<Recording::Document>& Recording::documents(std::string_view symbol) const {
    // Static because callers keep the address: Replay stores a pointer to the returned vector.
    static const std::vector<Document> none;
    auto it = symbols_.find(symbol);
    return it == symbols_.end() ? none : it->second;
}

// `keep_` shares ownership of the recording, so the vector behind `documents_` outlives this
// object. A speed of zero or less becomes 1, which also keeps next() from dividing by zero.
Replay::Replay(const std::vector<Recording::Document>& documents, const ReplayOptions& options)
    : documents_(&documents),
      keep_(options.recording),
      speed_(options.speed > 0 ? options.speed : 1),
      from_ns_(
          static_cast<std::uint64_t>(std::llround(std::max(options.from_seconds, 0.0) * 1e9))) {}

const l2_types::L2Message* Replay::next(Clock::time_point now) {
    if (!start_) {
        start_ = now;
    }
    while (next_ < documents_->size()) {
        const auto& document = (*documents_)[next_];
        if (document.offset_ns < from_ns_) {
            ++next_;
            if (std::holds_alternative<l2_types::Trade>(document.message)) {
                continue;  // the tape starts where playing starts
            }
            return &document.message;
        }
        // Playing from 3 s at speed 2, a document at offset 5 s falls due 1 s after the start.
        // While it is not due, `next_` stays put and the same document is tried again on the next
        // call.
        const double after = static_cast<double>(document.offset_ns - from_ns_) / speed_;
        const auto due = *start_ + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double, std::nano>(after));
        if (now < due) {
            return nullptr;
        }
        ++next_;
        return &document.message;
    }
    return nullptr;
}

}  // namespace ostrane::relay_sim
