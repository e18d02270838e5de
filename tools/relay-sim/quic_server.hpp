#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "options.hpp"
#include "registry.hpp"

// The relay's QUIC endpoint. Each client opens one bidirectional control stream and writes
// JSON lines on it: the authentication line, answered with one reply line, then subscribe
// lines. Documents then go out as datagrams or, framed by a 4-byte big-endian length, on
// unidirectional streams of their own, paced like the WebSocket side. Each connection runs on
// its own strand with its own Session.
namespace ostrane::relay_sim {

inline constexpr std::string_view kQuicAlpn = "vorlanth-l2";
// The longest document a client reads from a stream; a length field above it is refused.
inline constexpr std::uint32_t kLargestStreamDocument = 1000000;

class QuicServer {
  public:
    // Needs options->cert_file and key_file.
    QuicServer(boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint endpoint,
               std::shared_ptr<const Options> options, std::shared_ptr<Registry> registry);
    ~QuicServer();
    QuicServer(const QuicServer&) = delete;
    QuicServer& operator=(const QuicServer&) = delete;

    // Binds and starts accepting; throws std::runtime_error when binding or the TLS files fail.
    void start();
    // Stops accepting and closes every connection (application code 0, "server shutdown").
    void stop();

    boost::asio::ip::udp::endpoint local_endpoint() const;
    // "quic://127.0.0.1:PORT", "quic://[::1]:PORT"
    std::string url() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ostrane::relay_sim
