#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "book.hpp"
#include "config.hpp"
#include "ibkr_items.hpp"
#include "result.hpp"
#include "runtime/channel.hpp"
#include "runtime/stop_signal.hpp"

namespace ostrane::tws {
class Client;
struct DepthRow;
struct TradeTick;
}  // namespace ostrane::tws

// The broker feed: one TWS API connection with client-id fallback, and the subscriptions that
// turn its market data into the items the relay clients also produce (ibkr_items.hpp).
namespace ostrane::ibkr {

// The shared handle of one TWS API connection; it closes when the last holder lets go.
using Client = std::shared_ptr<tws::Client>;

// Connects to TWS at the settings' host and port (127.0.0.1:4001 when absent) with their
// client id, trying the next id, up to ten in all, while the server reports the id in use.
// Returns the handle or the last attempt's error text unchanged.
boost::asio::awaitable<Result<Client>> connect(config::Args settings);

// Each subscription starts one task that feeds the returned receiver. The task ends when its
// stream ends, its receiver is gone, or the stop signal turns true (or loses its writer); it
// then withdraws its request at the broker and lets go of its handle.
runtime::Receiver<book::DepthUpdate> subscribe_depth(Client client, std::string symbol,
                                                     std::int32_t rows, runtime::StopReader stop);
runtime::Receiver<TradeUpdate> subscribe_trades(Client client, std::string symbol,
                                                runtime::StopReader stop);
runtime::Receiver<RtVolumeUpdate> subscribe_rtvolume(Client client, std::string symbol,
                                                     runtime::StopReader stop);

// The first contract-details entry's names; none on any failure, or when the stop signal
// turns true first.
boost::asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(Client client,
                                                                      std::string symbol,
                                                                      runtime::StopReader stop);

// The conversions the subscriptions apply, exposed for their tests.

// Truncates toward zero; NaN gives 0 and out-of-range values the nearest bound.
std::int64_t size_from_decimal(double size);
book::DepthUpdate to_depth_update(const tws::DepthRow& row);
// hh:mm:ss of the Unix time, in UTC.
std::string trade_time(std::int64_t unix_seconds);
TradeUpdate to_trade_update(const tws::TradeTick& tick);
// The VWAP (fifth field) of an RTVolume text, or nothing when the text has fewer than five
// fields or that field is not a number.
std::optional<double> rtvolume_vwap(std::string_view text);

}  // namespace ostrane::ibkr
