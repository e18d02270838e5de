#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quic/error.hpp"
#include "quic/stream.hpp"

// The server endpoint: one UDP socket for all its connections, each connection on its own
// strand. It serves the relay simulator and the tunnel's test peer.
namespace ostrane::quic {

namespace detail {
class ServerEndpoint;
}

struct ServerOptions {
    std::string cert_file;  // PEM certificate chain
    std::string key_file;   // PEM private key
    std::string alpn;       // clients that do not offer it are refused
    // Packs several small datagrams into one packet when they fit; off sends one per packet.
    bool coalesce_datagrams = true;
};

// A connection accepted by the server; shared, usable from several coroutines on different
// threads. Dropping the last handle (and the last of its streams) closes it with code 0.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
  public:
    explicit ServerConnection(std::shared_ptr<detail::ConnectionCore> core);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    boost::asio::awaitable<std::shared_ptr<Stream>> accept_bidi_stream();
    boost::asio::awaitable<std::shared_ptr<SendStream>> open_uni_stream();
    // Queues one datagram; false when it is larger than max_datagram_payload(), the peer
    // takes none, the connection has ended, or too many are already waiting. Never blocks.
    bool send_datagram(std::span<const std::uint8_t> payload);
    std::size_t max_datagram_payload() const;

    void close(std::uint64_t app_error_code, std::string_view reason);
    bool is_closed() const;
    std::string close_reason() const;
    // The code and reason of the client's CONNECTION_CLOSE, once it has closed.
    std::optional<PeerClose> peer_close() const;
    boost::asio::ip::udp::endpoint remote_endpoint() const;

  private:
    std::shared_ptr<detail::ConnectionCore> core_;
};

class Server {
  public:
    // Binds the socket and loads the certificate; throws quic::Error.
    Server(boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint bind,
           ServerOptions options);
    // Closes the server as close() does.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    boost::asio::ip::udp::endpoint local_endpoint() const;
    // The next connection whose handshake has completed. Throws quic::Error once closed.
    boost::asio::awaitable<std::shared_ptr<ServerConnection>> accept();
    // Stops accepting and closes every connection (application code 0, "server shutdown");
    // the socket closes once their closing periods are over. Any thread.
    void close();

  private:
    std::shared_ptr<detail::ServerEndpoint> endpoint_;
};

}  // namespace ostrane::quic
