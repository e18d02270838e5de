#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <variant>

#include "app_state.hpp"
#include "direct_transport.hpp"
#include "luld.hpp"
#include "relay_protocol.hpp"
#include "runtime/channel.hpp"
#include "runtime/stop_signal.hpp"

// The "quic-tunnel" transport: the QUIC tunnel's local listener, and the broker session run
// through it. The tunnel has no source of depth-status texts or LULD bands, so those two
// channels come without a producer; their senders go back to the caller, who drops them once
// the pumps have started, so that those pumps find their channels closed at once.
namespace ostrane::gui {

boost::asio::awaitable<Result<BrokerTransport>> start_tunnel_transport(AppSettings settings,
                                                                       std::string symbol,
                                                                       runtime::StopReader stop);

}  // namespace ostrane::gui
