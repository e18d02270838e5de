#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "quic/error.hpp"

// The relay's tunnel endpoint. A client's first bidirectional stream carries the
// authentication line and its reply, and then stays idle. Every later stream starts with a
// service line, {"service":"ibkr"}, answered with one reply line once the stream is joined to
// the TCP backend; after that, bytes pass both ways and each side's end is passed on as a
// half-close. Each connection runs on its own strand.
namespace ostrane::relay_sim {

inline constexpr std::string_view kTunnelAlpn = "vorlanth-tunnel";

// What the endpoint has seen, for tests.
struct TunnelStats {
    std::uint64_t connections = 0;       // QUIC connections accepted
    std::uint64_t auth_lines = 0;        // authentication lines answered or refused
    std::uint64_t service_lines = 0;     // service lines received
    std::uint64_t joined = 0;            // streams joined to the backend
    std::vector<std::string> auth_keys;  // the api_key of every authentication line
    // How every connection that has ended was closed by its client (none when the
    // endpoint closed it first).
    std::vector<quic::PeerClose> client_closes;
};

class TunnelServer {
  public:
    // Needs options->cert_file and key_file.
    TunnelServer(boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint endpoint,
                 std::shared_ptr<const Options> options);
    ~TunnelServer();
    TunnelServer(const TunnelServer&) = delete;
    TunnelServer& operator=(const TunnelServer&) = delete;

    // Binds and starts accepting; throws std::runtime_error when binding or the TLS files fail.
    void start();
    void stop();

    boost::asio::ip::udp::endpoint local_endpoint() const;
    std::string url() const;  // "quic://127.0.0.1:PORT"
    TunnelStats stats() const;

    // Refuses (or accepts again) the authentication lines that arrive from now on.
    void set_refuse_auth(bool refuse);
    // Closes every open connection with code 0 "drop", as a relay restart would.
    void drop_connections();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ostrane::relay_sim
