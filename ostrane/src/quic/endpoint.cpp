/*
 * Moves datagrams from the kernel into fixed slots of one buffer, so a batch needs no allocation
 * per packet. The constructor ties the slots to the buffer once; receive() fills them, and
 * packet() and sender() read the results until the next receive() overwrites them.
 */
#include "quic/endpoint.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace ostrane::quic::detail {

void enlarge_buffers(boost::asio::ip::udp::socket& socket) {
    constexpr int kBufferBytes = 4 * 1024 * 1024;
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::receive_buffer_size(kBufferBytes), ignored);
    socket.set_option(boost::asio::socket_base::send_buffer_size(kBufferBytes), ignored);
}

ReceiveBatch::ReceiveBatch() : storage_(kSlots * kMaxUdpPayload) {
    // These pointers stay valid because storage_ is never resized; slot 3 starts at byte 6144.
    for (std::size_t i = 0; i < kSlots; ++i) {
        vectors_[i].iov_base = storage_.data() + i * kMaxUdpPayload;
        vectors_[i].iov_len = kMaxUdpPayload;
    }
}

ReceiveBatch::Outcome ReceiveBatch::receive(int fd) {
    // The kernel overwrites the name length and flags, so both are reset before each call.
    for (std::size_t i = 0; i < kSlots; ++i) {
        headers_[i].msg_hdr = msghdr{};
        headers_[i].msg_hdr.msg_name = &senders_[i];
        headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        headers_[i].msg_hdr.msg_iov = &vectors_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
        headers_[i].msg_len = 0;
    }
    Outcome outcome;
    const int n = ::recvmmsg(fd, headers_.data(), kSlots, MSG_DONTWAIT, nullptr);
    if (n < 0) {
        // A refusal is reported once, in place of a datagram; there may be more behind it.
        outcome.refused = errno == ECONNREFUSED;
        // Any other error, an empty socket included, ends the caller's drain loop.
        outcome.drained = !outcome.refused;
        return outcome;
    }
    outcome.count = static_cast<std::size_t>(n);
    // A full 64 may have left more waiting; 63 counts as drained.
    outcome.drained = outcome.count < kSlots;
    return outcome;
}

std::span<const std::uint8_t> ReceiveBatch::packet(std::size_t i) const {
    if (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) {
        return {};
    }
    return {storage_.data() + i * kMaxUdpPayload, headers_[i].msg_len};
}

boost::asio::ip::udp::endpoint ReceiveBatch::sender(std::size_t i) const {
    boost::asio::ip::udp::endpoint endpoint;
    // The kernel set msg_namelen to the address's real size; the cap keeps the copy inside
    // endpoint.
    const std::size_t length =
        std::min<std::size_t>(headers_[i].msg_hdr.msg_namelen, endpoint.capacity());
    std::memcpy(endpoint.data(), &senders_[i], length);
    endpoint.resize(length);
    return endpoint;
}

}  // namespace ostrane::quic::detail
