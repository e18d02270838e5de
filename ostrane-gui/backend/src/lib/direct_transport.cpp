/*
 * Opens a session with the broker and repackages its streams in the form a relay session reads.
 * start_direct_transport subscribes and, on success, passes the streams to broker_transport, which
 * adds two channels of its own that carry nothing.
 */
#include "direct_transport.hpp"

#include <fmt/format.h>

#include "logging.hpp"

namespace ostrane::gui {

BrokerTransport broker_transport(ibkr_client::Receivers broker) {
    // The senders leave together with the receivers: dropped here, they would close both channels
    // before the session had started.
    auto [status_tx, status_rx] = runtime::make_channel<std::string>(1);
    auto [luld_tx, luld_rx] = runtime::make_channel<luld::LuldUpdate>(1);
    return BrokerTransport{
        relay_protocol::Receivers{std::move(broker.depth), std::move(broker.trades),
                                  std::move(broker.rt_volume), std::move(broker.company_info),
                                  std::move(status_rx), std::move(luld_rx)},
        std::move(status_tx), std::move(luld_tx)};
}

boost::asio::awaitable<Result<BrokerTransport>> start_direct_transport(config::Args settings,
                                                                       std::int32_t rows,
                                                                       std::string symbol,
                                                                       runtime::StopReader stop) {
    settings.ibkr_rows = rows;
    // Logged before the subscription, which takes `settings` and `symbol` by move. The fallback
    // address and port are used for this line only.
    logging::get("ostrane_gui")
        ->info("L2 GUI: connecting directly to IBKR at {}:{} for {}",
               settings.host.value_or("127.0.0.1"), settings.port.value_or(4001), symbol);
    // Named before it is awaited: g++ 12 can destroy argument temporaries of an awaited call
    // twice.
    auto subscribing =
        ibkr_client::subscribe(std::move(settings), std::move(symbol), std::move(stop));
    auto broker = co_await std::move(subscribing);
    if (!broker) {
        co_return fail(fmt::format("IBKR connect failed: {}", broker.error()));
    }
    co_return broker_transport(*std::move(broker));
}

}  // namespace ostrane::gui
