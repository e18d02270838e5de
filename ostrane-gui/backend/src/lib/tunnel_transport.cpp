/*
 * Opens a broker session through a QUIC tunnel: the settings are checked first, then the tunnel is
 * started, and last the broker client connects to the tunnel's local listener as if that were the
 * broker. A step that fails ends the coroutine with an error text, so each later step can rely on
 * the earlier ones. The same stop reader goes to both steps that wait.
 */
#include "tunnel_transport.hpp"

#include "config.hpp"
#include "ibkr_client.hpp"
#include "logging.hpp"
#include "tunnel_client.hpp"

namespace ostrane::gui {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Port 0 lets the system pick a free port; the real one is read from the endpoint that
// start_tunnel returns.
constexpr const char* kBindAddress = "127.0.0.1:0";
constexpr const char* kService = "ibkr";

spdlog::logger& log() {
    static const auto logger = logging::get("ostrane_gui");
    return *logger;
}

}  // namespace

awaitable<Result<BrokerTransport>> start_tunnel_transport(AppSettings settings, std::string symbol,
                                                          runtime::StopReader stop) {
    // An unset key and an empty one are refused alike.
    const std::string key = settings.api_key.value_or("");
    if (key.empty()) {
        co_return fail("API key is required for quic-tunnel mode");
    }
    if (settings.tunnel_ibkr_host.empty()) {
        co_return fail("Tunnel IBKR Host is required for quic-tunnel mode");
    }
    auto started = co_await tunnel_client::start_tunnel(kBindAddress, settings.tunnel_quic_url, key,
                                                        kService, stop);
    if (const auto* error = std::get_if<tunnel_client::Error>(&started)) {
        co_return fail("Failed to start tunnel: " + error->message);
    }
    const auto local = std::get<boost::asio::ip::tcp::endpoint>(started);
    log().info("L2 GUI: tunnel started on {}:{} -> {} -> {}", local.address().to_string(),
               local.port(), settings.tunnel_quic_url, settings.tunnel_ibkr_host);

    // The built-in defaults, not this run's options: the broker session through the tunnel
    // always uses client id 1100 and 10 depth rows.
    config::Args broker;
    // Must be the listener's actual address and port, or the session would not go through the
    // tunnel.
    broker.host = local.address().to_string();
    broker.port = local.port();
    auto subscribed = co_await ibkr_client::subscribe(broker, symbol, stop);
    if (!subscribed) {
        co_return fail("IBKR connect via tunnel failed: " + subscribed.error());
    }
    auto transport = broker_transport(*std::move(subscribed));
    co_return transport;
}

}  // namespace ostrane::gui
