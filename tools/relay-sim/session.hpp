#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control.hpp"
#include "documents.hpp"
#include "market.hpp"
#include "replay.hpp"

// What one client connection receives, whatever carries it: the markets it subscribed to, its
// sequence numbers and the faults it was asked to suffer. A transport feeds it the client's
// control messages and asks it for the next encoded document; pacing is the transport's, with
// the Pacer below.
namespace ostrane::relay_sim {

using Clock = std::chrono::steady_clock;

struct SkipSeq {
    std::uint64_t every = 0;  // after every `every` documents ...
    std::uint64_t skip = 0;   // ... this many sequence numbers go unused
};

struct SessionOptions {
    std::uint64_t seed = 1;
    bool fixed_clock = false;
    bool snapshot_array_rows = false;
    // Limits, counted in valid documents (malformed ones do not count).
    std::optional<std::uint64_t> count;                 // then send nothing more
    std::optional<std::chrono::milliseconds> duration;  // from the first subscription
    std::optional<std::uint64_t> drop_after;            // then close the connection
    std::optional<std::uint64_t> abort_after;           // then break the connection without a close
    std::optional<SkipSeq> skip_seq;
    // After every N valid documents one malformed document follows; it takes no seq.
    std::optional<std::uint64_t> malformed_every;
    // When a limit stops the feed, print each symbol's book aggregated to this many levels a
    // side (see book_text). The feed first runs on to the end of the market's current step,
    // so that the book printed is the one a client holds.
    std::optional<std::size_t> print_book;
    // Markets come from this recording instead of the synthetic market (see use_replay).
    std::optional<ReplayOptions> replay;
};

// A market's book as the viewer shows it: rows summed by price, at most `depth` levels a side
// (bids from the highest price, asks from the lowest), each level's exchanges in position
// order. One JSON object {"bids":[...],"asks":[...]} whose levels read
// {"price":P,"total_size":N,"exchanges":[["CODE",SIZE],...]}, the viewer's own layout, so
// that the two can be compared as text.
std::string book_text(const Market& market, std::size_t depth);

enum class Produced {
    document,   // a valid document
    malformed,  // a document every reader must refuse
    idle,       // nothing subscribed yet
    finished,   // count or duration reached
    drop,       // drop_after reached: close the connection
    abort,      // abort_after reached: break the connection
};

class Session {
  public:
    explicit Session(SessionOptions options);

    // Subscriptions create (or re-announce) a market; LULD subscriptions may come first.
    void apply(const ControlMessage& message);

    // Writes the next document into `out` (replacing its content) when the result is document
    // or malformed.
    Produced next(std::string& out, Clock::time_point now);

    bool subscribed() const { return !markets_.empty() || !replays_.empty(); }
    std::uint64_t documents() const { return documents_; }
    std::uint64_t malformed() const { return malformed_; }
    // The seq of the last valid document; 0 before the first.
    std::uint64_t last_seq() const { return next_seq_ - 1; }
    // What the last document written by next() was; nothing for a malformed one.
    std::optional<MessageKind> last_kind() const { return last_kind_; }
    const Market* market(std::string_view symbol) const;
    std::vector<std::string> symbols() const;

    // A client cannot make the session hold more markets than this.
    static constexpr std::size_t kMaxSymbols = 100;

  private:
    Market* find(std::string_view symbol);
    void subscribe_replay(const std::string& symbol);
    Produced next_replayed(std::string& out, Clock::time_point now);

    SessionOptions options_;
    EncodeOptions encode_options_;
    std::vector<std::unique_ptr<Market>> markets_;
    std::vector<std::pair<std::string, Replay>> replays_;
    std::set<std::string, std::less<>> luld_before_subscribe_;
    std::size_t turn_ = 0;
    std::uint64_t next_seq_ = 1;
    std::uint64_t documents_ = 0;
    std::uint64_t malformed_ = 0;
    bool malformed_due_ = false;
    std::optional<MessageKind> last_kind_;
    std::optional<Clock::time_point> started_;
    bool book_printed_ = false;
};

// Spaces documents out to a target rate, `burst` at a time on a fixed grid from the first one,
// so that a late start or a blocked write is caught up rather than drifting.
class Pacer {
  public:
    // A rate of 0 means as fast as possible.
    Pacer(double rate, std::uint32_t burst);

    // The documents that may go out at `now`: a whole burst when one is due, else 0.
    std::uint32_t due(Clock::time_point now);
    // When the next burst falls due; meaningless when unpaced.
    Clock::time_point next_due() const;
    bool unpaced() const { return rate_ <= 0; }
    // Documents the schedule expected to be out by `now`.
    std::uint64_t expected_by(Clock::time_point now) const;

  private:
    Clock::time_point burst_time(std::uint64_t index) const;

    double rate_;
    std::uint32_t burst_;
    std::optional<Clock::time_point> start_;
    std::uint64_t bursts_ = 0;
};

}  // namespace ostrane::relay_sim
