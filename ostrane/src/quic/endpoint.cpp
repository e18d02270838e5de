#include "quic/endpoint.hpp"

#include <fmt/format.h>

namespace ostrane::quic::detail {

std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) {
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    }
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

void enlarge_buffers(boost::asio::ip::udp::socket& socket) {
    constexpr int kBufferBytes = 4 * 1024 * 1024;
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::receive_buffer_size(kBufferBytes), ignored);
    socket.set_option(boost::asio::socket_base::send_buffer_size(kBufferBytes), ignored);
}

}  // namespace ostrane::quic::detail
