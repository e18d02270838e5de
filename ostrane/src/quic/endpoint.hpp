#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <string>

// What the client's and the server's sockets have in common.
namespace ostrane::quic::detail {

// The largest UDP payload a receive can return.
constexpr std::size_t kMaxUdpPayload = 65527;
// Packets drained from a readable socket before the connection answers them all at once:
// one flush per batch instead of one per packet is several times faster under load.
constexpr std::size_t kReceiveBatch = 64;

// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

// Asks for large kernel buffers, so bursts of small datagrams are not dropped while the
// receiving thread is busy; the kernel caps the request at its configured maximum.
void enlarge_buffers(boost::asio::ip::udp::socket& socket);

}  // namespace ostrane::quic::detail
