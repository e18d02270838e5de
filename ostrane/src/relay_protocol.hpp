#pragma once

#include <spdlog/logger.h>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "book.hpp"
#include "ibkr_items.hpp"
#include "l2_types.hpp"
#include "luld.hpp"
#include "runtime/channel.hpp"
#include "runtime/stop_signal.hpp"

// The six channels of a session are compiled once, in relay_protocol.cpp: every relay client,
// the application and the tests use them, and each of their coroutines costs seconds of
// compile time in every file that would otherwise instantiate it.
namespace ostrane::runtime {
extern template class Sender<book::DepthUpdate>;
extern template class Sender<ibkr::TradeUpdate>;
extern template class Sender<ibkr::RtVolumeUpdate>;
extern template class Sender<std::optional<ibkr::CompanyInfo>>;
extern template class Sender<std::string>;
extern template class Sender<luld::LuldUpdate>;
extern template class Receiver<book::DepthUpdate>;
extern template class Receiver<ibkr::TradeUpdate>;
extern template class Receiver<ibkr::RtVolumeUpdate>;
extern template class Receiver<std::optional<ibkr::CompanyInfo>>;
extern template class Receiver<std::string>;
extern template class Receiver<luld::LuldUpdate>;
}  // namespace ostrane::runtime

// What both relay clients share: the session's six channels, the control messages, the
// processing every received document goes through, and the loop that reconnects.
namespace ostrane::relay_protocol {

// The book rows one relay client has put in the session's book. A relay reached over a new
// connection knows nothing of the rows the last one sent, and would never remove the ones it
// no longer holds: they must leave the book when the connection that put them there ends.
class LiveRows {
  public:
    void note(const l2_types::L2Message& message);
    // Sends a removal of every row noted and forgets them; ends at the first failed send, or
    // at the stop while the channel is full.
    boost::asio::awaitable<void> remove_all(runtime::Sender<book::DepthUpdate>& depth,
                                            runtime::StopReader* stop = nullptr);
    std::size_t size() const { return rows_.size(); }

  private:
    void note_row(book::Side side, std::int32_t position, bool present);
    // Side and position, one key.
    std::set<std::pair<int, std::int32_t>> rows_;
};

struct Senders {
    runtime::Sender<book::DepthUpdate> depth;
    runtime::Sender<ibkr::TradeUpdate> trades;
    runtime::Sender<ibkr::RtVolumeUpdate> rt_volume;
    runtime::Sender<std::optional<ibkr::CompanyInfo>> company_info;
    runtime::Sender<std::string> depth_status;
    runtime::Sender<luld::LuldUpdate> luld;
    // What the depth channel has been given on the current connection.
    LiveRows live_rows;
};

struct Receivers {
    runtime::Receiver<book::DepthUpdate> depth;
    runtime::Receiver<ibkr::TradeUpdate> trades;
    runtime::Receiver<ibkr::RtVolumeUpdate> rt_volume;
    runtime::Receiver<std::optional<ibkr::CompanyInfo>> company_info;
    runtime::Receiver<std::string> depth_status;
    runtime::Receiver<luld::LuldUpdate> luld;
};

struct Capacities {
    std::size_t depth = 1000;
    std::size_t trades = 1000;
    std::size_t rt_volume = 200;
    std::size_t company_info = 4;
    std::size_t depth_status = 16;
    std::size_t luld = 50;
};

std::pair<Senders, Receivers> make_channels(const Capacities& capacities = {});

// Control messages, compact JSON with the keys in the order the relay expects.
std::string subscribe_message(std::string_view symbol);
std::string subscribe_luld_message(std::string_view symbol);
std::string auth_message(std::string_view api_key);
inline constexpr std::string_view kPongMessage = R"({"action":"pong"})";

// Both relay clients read a busy feed in turns of this length instead of waking for every
// packet or segment. The book is drawn ten times a second and the window hands events to the
// page every 50 ms, so a turn of 10 ms is invisible there, while each turn costs a wake-up and
// a fixed set of system calls: at 5000 documents/s, 5 ms instead of 2 ms took about a quarter
// off the program's CPU per document, and 10 ms instead of 5 ms a sixth of the rest. A QUIC
// burst does not wait for the turn (see the dialer).
inline constexpr std::chrono::milliseconds kReadTurn{10};

// The value as a URL query component: every byte but the unreserved ones (letters, digits,
// '-', '.', '_', '~') percent-encoded, so a key holding '&', '#', '+' or a blank arrives whole.
std::string percent_encode(std::string_view value);

// The URL with the value of its api_key query parameter replaced by a fixed mask, so that
// no part of the key reaches a log line.
std::string mask_api_key(std::string_view url);

// Records the document's sequence number; logs a gap (with the transport's own text) when
// numbers were skipped. Smaller or repeated numbers move the tracking back silently.
void track_sequence(std::uint64_t& last, std::uint64_t seq, std::string_view gap_format,
                    spdlog::logger& log);

enum class Routing { carry_on, stop };

// Sends the message's items to their channels, waiting while a channel is full. Reports
// stop when the consumer of a required channel (depth, trades, volume) is gone. With a stop
// signal, a full channel is waited on only until the stop: the items are then dropped and
// routing carries on, for the caller to see the stop and end.
boost::asio::awaitable<Routing> dispatch(l2_types::L2Message message, Senders& senders,
                                         runtime::StopReader* stop = nullptr);

// Inserts every bid entry, then every ask entry; ends at the first failed send, or at the stop
// while the channel is full.
boost::asio::awaitable<void> replay_snapshot_entries(l2_types::Snapshot snapshot,
                                                     runtime::Sender<book::DepthUpdate>& depth,
                                                     runtime::StopReader* stop = nullptr);

// What a relay client does after one connection attempt: end the task, or wait the reconnect
// delay and try again, with the reconnecting line or (when the attempt has said why already)
// without it.
enum class Step { end, reconnect, retry_quietly };

// The transport's own texts and delay for the reconnect loop. Both texts are info lines whose
// one place is the symbol.
struct Reconnection {
    std::string_view shutdown_before_connect;
    std::string_view reconnecting;
    std::chrono::steady_clock::duration delay;
};

// Runs `attempt` until it says to end or the stop signal does. Before each attempt a stop
// already written ends the task; after an attempt that did not end it, the rows the
// connection put in the book leave it, and the next attempt waits the delay unless the stop
// signal changes first (or its writer goes away, which leaves nobody able to stop the task).
// `attempt` is called again for every connection and must stay alive until the loop ends.
boost::asio::awaitable<void> reconnect_loop(
    const Reconnection& reconnection, std::string_view symbol, runtime::StopReader& stop,
    Senders& senders, spdlog::logger& log,
    const std::function<boost::asio::awaitable<Step>()>& attempt);

}  // namespace ostrane::relay_protocol
