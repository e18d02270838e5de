#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <variant>

#include "result.hpp"
#include "runtime/stop_signal.hpp"

// A local TCP listener whose connections are each carried over their own bidirectional stream
// of one shared, authenticated QUIC connection to the relay's tunnel endpoint, which joins the
// stream to a named backend service. The QUIC connection is made when the first local
// connection arrives, made again when a later one finds it closed, and closed with code 0
// "shutdown" when the stop signal turns true or its writer goes away.
//
// Only local connections whose peer socket belongs to this process's user are carried: every
// carried connection acts with the user's relay credentials.
namespace ostrane::tunnel_client {

// A failure with its own message and, when a lower layer caused it, that cause.
struct Error {
    std::string message;
    std::string cause;

    // "message: cause", or the message alone.
    std::string describe() const;
};

// Binds the listener on `bind_address` ("host:port"; port 0 picks a free one) and starts the
// accept loop. Returns the bound address; no QUIC traffic has happened yet.
boost::asio::awaitable<std::variant<boost::asio::ip::tcp::endpoint, Error>> start_tunnel(
    std::string bind_address, std::string quic_url, std::string api_key, std::string service,
    runtime::StopReader stop);

// The user owning the local TCP socket whose own address is `peer` and whose remote address is
// `local`, i.e. the other end of a connection this process accepted; or why it is unknown (no
// such socket on this machine, for one).
Result<uid_t> peer_uid(const boost::asio::ip::tcp::endpoint& peer,
                       const boost::asio::ip::tcp::endpoint& local);

}  // namespace ostrane::tunnel_client
