#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

#include "book.hpp"
#include "config.hpp"
#include "ibkr.hpp"
#include "runtime/channel.hpp"
#include "runtime/stop_signal.hpp"

// The broker session for one symbol: one TWS API connection, its three streams and the
// company lookup, released when the session stops.
namespace ostrane::ibkr_client {

// The four streams of a broker session. The company stream yields exactly one item (none
// when the lookup found nothing) and then closes.
struct Receivers {
    runtime::Receiver<book::DepthUpdate> depth;
    runtime::Receiver<ibkr::TradeUpdate> trades;
    runtime::Receiver<ibkr::RtVolumeUpdate> rt_volume;
    runtime::Receiver<std::optional<ibkr::CompanyInfo>> company_info;
};

// Connects to TWS at the settings' host and port (client-id fallback included), starts the
// subscriptions and returns their receivers, or the connection error text unchanged. When the
// stop signal turns true or its writer goes away, every subscription cancels itself at the
// broker and the connection closes.
boost::asio::awaitable<Result<Receivers>> subscribe(config::Args settings, std::string symbol,
                                                    runtime::StopReader stop);

}  // namespace ostrane::ibkr_client
