#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <variant>

#include "config.hpp"
#include "ibkr_client.hpp"
#include "luld.hpp"
#include "relay_protocol.hpp"
#include "result.hpp"
#include "runtime/channel.hpp"
#include "runtime/stop_signal.hpp"

// The broker as a session transport: a TWS API session (straight to TWS / IB Gateway, or
// through the tunnel's listener) made into the session's six receivers.
namespace ostrane::gui {

struct BrokerTransport {
    relay_protocol::Receivers receivers;
    // The broker has no depth-status texts and no LULD bands. The session start keeps these
    // senders until finish_connect has returned and then drops them, so those two pumps find
    // their channels closed at once.
    runtime::Sender<std::string> depth_status;
    runtime::Sender<luld::LuldUpdate> luld;
};

// The four broker streams plus the two channels nobody feeds (capacity 1 each).
BrokerTransport broker_transport(ibkr_client::Receivers broker);

// Direct mode: the broker session at the settings' host, port and client id with `rows` depth
// rows; the error is "IBKR connect failed: {}" with the connection error's text.
boost::asio::awaitable<Result<BrokerTransport>> start_direct_transport(config::Args settings,
                                                                       std::int32_t rows,
                                                                       std::string symbol,
                                                                       runtime::StopReader stop);

}  // namespace ostrane::gui
