#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quic/error.hpp"
#include "quic/stream.hpp"

// The dialer, QUIC's client side: one UDP socket bound to 0.0.0.0 (IPv4, a port of the
// system's choice) and one connection over it, TLS 1.3 with the server's certificate always
// verified. The relay client (quic_client) and the tunnel dial their connections here.
namespace ostrane::quic {

struct DialOptions {
    // The name the certificate must be valid for: a host name, or an IP address in text form
    // (matched against the certificate's IP addresses; no SNI is sent for it).
    std::string server_name;
    std::string alpn;
    std::chrono::milliseconds handshake_timeout{10000};
    // Zero reads every packet as it arrives. Otherwise, while packets keep coming, the socket
    // is read once per this interval instead of once per packet: at a steady feed of small
    // packets the wake-up per packet, not the packet, is what costs, so a market feed trades
    // this much delay for a fraction of the CPU. Request/reply traffic keeps zero.
    std::chrono::microseconds receive_coalescing{0};
};

// A client connection. The handle may be shared and used from several coroutines on
// different threads; dropping the last handle (and the last of its streams) closes the
// connection with application code 0.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    boost::asio::awaitable<std::shared_ptr<Stream>> open_bidi_stream();
    // The next unidirectional stream the server opened, in the order it opened them.
    boost::asio::awaitable<std::shared_ptr<RecvStream>> accept_uni_stream();
    // The next datagram. Datagrams that arrived before the connection ended are still
    // delivered; after them it throws the reason the connection ended.
    boost::asio::awaitable<std::vector<std::uint8_t>> receive_datagram();

    // Datagrams and unidirectional streams taken together, in the order they arrived (a
    // stream counts from its first data), for a reader that must handle them in that order.
    // Use these or the two calls above, not both.
    struct Arrival {
        std::vector<std::uint8_t> datagram;
        std::shared_ptr<RecvStream> stream;  // null for a datagram
    };
    // Something can be taken, or the connection has ended.
    bool arrival_ready() const;
    // Completes when arrival_ready() holds; takes nothing; cancellable.
    boost::asio::awaitable<void> wait_arrival();
    // The earliest arrival not yet taken, if any. Once the connection has ended and
    // everything that arrived before has been taken, throws the reason it ended.
    std::optional<Arrival> take_arrival();

    // Sends CONNECTION_CLOSE with an application error code and keeps repeating it to a peer
    // that has not heard it for the closing period. Any thread; later calls do nothing.
    void close(std::uint64_t app_error_code, std::string_view reason);
    bool is_closed() const;
    // Streams the QUIC library still keeps state for: open ones and finished ones it has not
    // closed yet. Finished and dropped streams must not pile up here.
    std::size_t live_streams() const;
    // Received datagram and stream bytes the application has not taken yet; bounded, so a
    // reader that stalls costs little.
    std::size_t received_bytes_waiting() const;
    // Why the connection ended ("connection closed by peer (application code 0: shutdown)",
    // "idle timeout", ...); empty while it is open.
    std::string close_reason() const;
    std::optional<PeerClose> peer_close() const;
    boost::asio::ip::udp::endpoint remote_endpoint() const;

  private:
    std::shared_ptr<detail::ConnectionCore> core_;
};

// Connects and completes the handshake. Throws quic::Error with the reason on failure
// ("certificate verification failed: ...", "handshake timeout", ...). A port that refuses
// the first packets is retried until the handshake timeout, so a server may come up late.
// Cancelling through the awaiting coroutine's cancellation slot abandons the attempt.
boost::asio::awaitable<std::shared_ptr<Connection>> dial(boost::asio::any_io_executor executor,
                                                         boost::asio::ip::udp::endpoint remote,
                                                         DialOptions options);

}  // namespace ostrane::quic
