/*
 * Decides what one connection is sent next and when a burst of documents may go out. Control
 * messages reach Session::apply, which adds synthetic markets or, when a recording is configured,
 * Replays; Session::next then takes these in turn and encodes one document per call. The sequence
 * number, document count and turn counter are shared by all symbols of the session, and the limits
 * and faults are derived from that count. Pacer is independent of Session and only does the timing
 * arithmetic. book_text renders a market's two sides as JSON for the final printout.
 */
#include "session.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>

namespace ostrane::relay_sim {

// `encode_options_` reads `options_`, not the moved-from parameter, and so depends on `options_`
// being declared first in the class.
Session::Session(SessionOptions options)
    : options_(std::move(options)), encode_options_{options_.snapshot_array_rows} {}

Market* Session::find(std::string_view symbol) {
    for (auto& m : markets_) {
        if (m->symbol() == symbol) {
            return m.get();
        }
    }
    return nullptr;
}

const Market* Session::market(std::string_view symbol) const {
    for (const auto& m : markets_) {
        if (m->symbol() == symbol) {
            return m.get();
        }
    }
    return nullptr;
}

std::vector<std::string> Session::symbols() const {
    std::vector<std::string> out;
    for (const auto& m : markets_) {
        out.push_back(m->symbol());
    }
    return out;
}

void Session::subscribe_replay(const std::string& symbol) {
    const bool known = std::any_of(replays_.begin(), replays_.end(),
                                   [&](const auto& replay) { return replay.first == symbol; });
    // A repeated subscription leaves the running replay at its position instead of restarting it.
    if (known || replays_.size() >= kMaxSymbols) {
        return;
    }
    const auto& documents = options_.replay->recording->documents(symbol);
    if (documents.empty()) {
        std::cerr << "replay: the recording holds nothing for " << symbol << std::endl;
    }
    // A symbol without documents is added all the same: its Replay counts as finished from the
    // start, so the session can report finished rather than idle.
    replays_.emplace_back(symbol, Replay(documents, *options_.replay));
}

// Sends the first due document found in one round over the replays. Of the limits in the options,
// only `count` is consulted on this path.
Produced Session::next_replayed(std::string& out, Clock::time_point now) {
    if (replays_.empty()) {
        return Produced::idle;
    }
    if (options_.count && documents_ >= *options_.count) {
        return Produced::finished;
    }
    for (std::size_t k = 0; k < replays_.size(); ++k) {
        // `turn_` also advances past replays with nothing due, so the next call starts behind the
        // one that delivered. With three replays and `turn_` 0, if the second delivers, the third
        // is asked first next time.
        Replay& replay = replays_[turn_++ % replays_.size()].second;
        if (const l2_types::L2Message* message = replay.next(now)) {
            // The recording's own numbers belong to another connection.
            out.clear();
            recording::encode_envelope(l2_types::L2Envelope{next_seq_++, *message}, out);
            // The cast relies on MessageKind listing its values in the order of the L2Message
            // alternatives.
            last_kind_ = static_cast<MessageKind>(message->index());
            ++documents_;
            return Produced::document;
        }
    }
    // Nothing was due in the whole round: the session is finished if every replay has run out, and
    // idle if one is still waiting for its time.
    const bool all_sent = std::all_of(replays_.begin(), replays_.end(),
                                      [](const auto& replay) { return replay.second.finished(); });
    return all_sent ? Produced::finished : Produced::idle;
}

void Session::apply(const ControlMessage& message) {
    if (options_.replay) {
        // LULD bands come with the recording, subscribed or not.
        if (message.action == ControlAction::subscribe) {
            subscribe_replay(message.symbol);
        }
        return;
    }
    if (message.action == ControlAction::subscribe) {
        if (Market* existing = find(message.symbol)) {
            existing->subscribe();
            return;
        }
        if (markets_.size() >= kMaxSymbols) {
            return;
        }
        auto& market = markets_.emplace_back(std::make_unique<Market>(
            message.symbol, MarketConfig{options_.seed, options_.fixed_clock, std::nullopt}));
        market->subscribe();
        // erase() both tests for an earlier LULD request and forgets it, so the request is applied
        // once, when the market is created.
        if (luld_before_subscribe_.erase(message.symbol) > 0) {
            market->subscribe_luld();
        }
    } else if (message.action == ControlAction::subscribe_luld) {
        if (Market* existing = find(message.symbol)) {
            existing->subscribe_luld();
        } else if (luld_before_subscribe_.size() < kMaxSymbols) {
            // Requests for symbols without a market are capped too, so a client cannot grow this
            // set without bound.
            luld_before_subscribe_.insert(message.symbol);
        }
    }
}

Produced Session::next(std::string& out, Clock::time_point now) {
    if (options_.replay) {
        return next_replayed(out, now);
    }
    if (markets_.empty()) {
        return Produced::idle;
    }
    if (!started_) {
        started_ = now;
    }
    // The order of these checks decides which limit wins: with equal values, abort comes before
    // drop, and drop before count.
    if (options_.abort_after && documents_ >= *options_.abort_after) {
        return Produced::abort;
    }
    if (options_.drop_after && documents_ >= *options_.drop_after) {
        return Produced::drop;
    }
    if ((options_.count && documents_ >= *options_.count) ||
        (options_.duration && now - *started_ >= *options_.duration)) {
        // With `print_book` set, the feed goes on while a market has queued messages, so more than
        // `count` documents can be sent.
        const bool step_pending = std::any_of(markets_.begin(), markets_.end(),
                                              [](const auto& m) { return m->has_queued(); });
        if (!options_.print_book || !step_pending) {
            // A caller may ask again after finished; the flag keeps the books from being printed
            // twice.
            if (options_.print_book && !book_printed_) {
                book_printed_ = true;
                for (const auto& m : markets_) {
                    std::cout << "book " << m->symbol() << ' '
                              << book_text(*m, *options_.print_book) << std::endl;
                }
            }
            return Produced::finished;
        }
    }
    Market& market = *markets_[turn_++ % markets_.size()];
    if (malformed_due_) {
        malformed_due_ = false;
        // `next_seq_` is passed without being advanced, so the next valid document continues the
        // numbering with no gap.
        encode_malformed(market.symbol(), next_seq_, malformed_++, out);
        last_kind_.reset();
        return Produced::malformed;
    }
    // With every = 3 and skip = 2 the numbers run 1, 2, 3, 6, 7, 8, 11. The test on `documents_` >
    // 0 prevents a gap before the first document. This has to stay below the malformed branch,
    // which returns early: otherwise the gap would be added twice for the same document count.
    if (options_.skip_seq && options_.skip_seq->every > 0 && documents_ > 0 &&
        documents_ % options_.skip_seq->every == 0) {
        next_seq_ += options_.skip_seq->skip;
    }
    const Message& message = market.next();
    last_kind_ = message.kind;
    encode_document(market, message, next_seq_++, encode_options_, out);
    ++documents_;
    if (options_.malformed_every && *options_.malformed_every > 0 &&
        documents_ % *options_.malformed_every == 0) {
        malformed_due_ = true;
    }
    return Produced::document;
}

// A burst of at least 1 keeps due() from answering 0 forever and expected_by() from dividing by
// zero.
Pacer::Pacer(double rate, std::uint32_t burst) : rate_(rate), burst_(std::max(burst, 1U)) {}

// Computed from the start and the index rather than from the previous burst, so delays do not add
// up. At rate 100 and burst 10, burst 3 is due 0.3 s after the start. Needs `start_` to be set and
// a nonzero rate.
Clock::time_point Pacer::burst_time(std::uint64_t index) const {
    const double seconds = static_cast<double>(index) * burst_ / rate_;
    return *start_ +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::uint32_t Pacer::due(Clock::time_point now) {
    if (unpaced()) {
        return burst_;
    }
    if (!start_) {
        start_ = now;
    }
    // One call releases at most one burst, and a late caller catches up by calling again. At rate
    // 100 and burst 10, after the burst at 0 s, calls at 0.25 s yield 10, 10 and then 0.
    if (now < burst_time(bursts_)) {
        return 0;
    }
    ++bursts_;
    return burst_;
}

Clock::time_point Pacer::next_due() const {
    // Before the first due() there is no grid yet, and the earliest possible time reads as due at
    // once.
    return start_ ? burst_time(bursts_) : Clock::time_point::min();
}

std::uint64_t Pacer::expected_by(Clock::time_point now) const {
    if (unpaced() || !start_ || now < *start_) {
        return 0;
    }
    const double elapsed = std::chrono::duration<double>(now - *start_).count();
    // The 1 added is the burst due at the start itself: 0.25 s at rate 100 and burst 10 gives
    // floor(2.5) + 1 = 3 bursts, or 30 documents.
    const auto bursts = static_cast<std::uint64_t>(std::floor(elapsed * rate_ / burst_)) + 1;
    return bursts * burst_;
}

namespace {

nlohmann::ordered_json side_levels(const Market::Side& rows, bool bids, std::size_t depth) {
    // Price to the rows at it, in position order: the order the viewer lists exchanges in.
    std::map<std::int64_t, std::vector<const Quote*>> levels;
    for (const auto& row : rows) {
        if (row) {
            levels[row->price].push_back(&*row);
        }
    }
    // Starting from an explicit array makes an empty side print as [] instead of null.
    auto out = nlohmann::ordered_json::array();
    auto add = [&](const auto& level) {
        std::int64_t total = 0;
        auto exchanges = nlohmann::ordered_json::array();
        for (const Quote* quote : level.second) {
            total += quote->size;
            exchanges.push_back({std::string(kExchangeCodes[quote->exchange]), quote->size});
        }
        nlohmann::ordered_json entry;
        entry["price"] = static_cast<double>(level.first) / kPriceScale;
        entry["total_size"] = total;
        entry["exchanges"] = std::move(exchanges);
        out.push_back(std::move(entry));
    };
    // The map is sorted by ascending price, so the best bids are read from its end and the best
    // asks from its beginning.
    if (bids) {
        for (auto it = levels.rbegin(); it != levels.rend() && out.size() < depth; ++it) {
            add(*it);
        }
    } else {
        for (auto it = levels.begin(); it != levels.end() && out.size() < depth; ++it) {
            add(*it);
        }
    }
    return out;
}

}  // namespace

std::string book_text(const Market& market, std::size_t depth) {
    // ordered_json keeps keys in insertion order, which the comparison as text depends on.
    nlohmann::ordered_json book;
    book["bids"] = side_levels(market.side(BookSide::bid), true, depth);
    book["asks"] = side_levels(market.side(BookSide::ask), false, depth);
    return book.dump();
}

}  // namespace ostrane::relay_sim
