#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "options.hpp"
#include "registry.hpp"

// The relay's WebSocket endpoint: one listener for ws:// or, with a TLS context, wss://. Each
// accepted client gets one connection object with its own strand, a reader that feeds the
// client's control messages to its Session and a writer that paces the Session's documents,
// periodic frames and frames injected through the Registry.
namespace ostrane::relay_sim {

inline constexpr std::string_view kWsPath = "/api/ws/l2";

class WsServer {
  public:
    // `tls` null means plain ws://.
    WsServer(boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint endpoint,
             std::shared_ptr<boost::asio::ssl::context> tls, std::shared_ptr<const Options> options,
             std::shared_ptr<Registry> registry);
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    // Binds and starts accepting; throws boost::system::system_error when binding fails.
    void start();
    // Stops accepting. Connections already accepted are ended through the Registry.
    void stop();

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // "ws://127.0.0.1:PORT/api/ws/l2", "wss://[::1]:PORT/api/ws/l2"
    std::string url() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ostrane::relay_sim
