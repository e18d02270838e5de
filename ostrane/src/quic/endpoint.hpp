#pragma once

#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// What the client's and the server's sockets have in common.
namespace ostrane::quic::detail {

// The largest UDP payload this side accepts, announced to the peer as max_udp_payload_size
// so that a conforming peer never sends more than a receive slot holds.
constexpr std::size_t kMaxUdpPayload = 2048;

// The length of every connection id this side issues. The server routes short-header packets
// by reading exactly this many bytes, so the connections it creates and its router must agree.
constexpr std::size_t kConnectionIdLength = 18;

// Asks for large kernel buffers, so bursts of small datagrams are not dropped while the
// receiving thread is busy; the kernel caps the request at its configured maximum.
void enlarge_buffers(boost::asio::ip::udp::socket& socket);

// Up to 64 datagrams taken from a non-blocking socket with one system call. The connection
// answers a whole batch with one flush, which is several times faster under load than a
// flush per packet.
class ReceiveBatch {
  public:
    static constexpr std::size_t kSlots = 64;

    struct Outcome {
        std::size_t count = 0;
        bool drained = false;  // the socket had no more: wait for it to become readable
        bool refused = false;  // a packet sent earlier met a closed port
    };

    ReceiveBatch();
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    Outcome receive(int fd);
    // The i-th datagram of the last receive; empty if it did not fit a slot.
    std::span<const std::uint8_t> packet(std::size_t i) const;
    boost::asio::ip::udp::endpoint sender(std::size_t i) const;

  private:
    std::vector<std::uint8_t> storage_;
    std::array<mmsghdr, kSlots> headers_{};
    std::array<iovec, kSlots> vectors_{};
    std::array<sockaddr_storage, kSlots> senders_{};
};

}  // namespace ostrane::quic::detail
