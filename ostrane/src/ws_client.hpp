#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "relay_protocol.hpp"
#include "runtime/stop_signal.hpp"

// The relay over WebSocket (wss:// or ws://): one long-running task per session.
namespace ostrane::ws_client {

// Connects, subscribes, routes every document to the senders and reconnects 5 s after each
// loss, until the stop signal turns true or a required consumer is gone. `url` already
// carries the api_key query parameter when a key is configured.
boost::asio::awaitable<void> subscribe(std::string symbol, std::string url,
                                       runtime::StopReader stop, relay_protocol::Senders senders,
                                       bool luld_wanted);

void track_sequence(std::uint64_t& last, std::uint64_t seq);

boost::asio::awaitable<relay_protocol::Routing> dispatch_l2_message(
    l2_types::L2Message message, relay_protocol::Senders& senders);

boost::asio::awaitable<void> replay_snapshot_entries(l2_types::Snapshot snapshot,
                                                     runtime::Sender<book::DepthUpdate>& depth);

}  // namespace ostrane::ws_client
