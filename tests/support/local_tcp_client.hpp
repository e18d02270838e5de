#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

// A local TCP client of a tunnel on plain blocking sockets, the way a TWS API client uses it.
// Reads give up after 30 s of silence.
namespace ostrane::testing {

class LocalTcpClient {
  public:
    explicit LocalTcpClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~LocalTcpClient() { ::close(fd_); }
    LocalTcpClient(const LocalTcpClient&) = delete;
    LocalTcpClient& operator=(const LocalTcpClient&) = delete;

    bool connected() const { return connected_; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void finish() { ::shutdown(fd_, SHUT_WR); }

    // Everything until the tunnel ends its side (or a reset, or 30 s of silence).
    std::string read_all() {
        std::string out;
        char buffer[65536];
        for (;;) {
            const auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    std::string read_exactly(std::size_t count) {
        std::string out;
        char buffer[4096];
        while (out.size() < count) {
            const auto n = ::recv(fd_, buffer, std::min(sizeof(buffer), count - out.size()), 0);
            if (n <= 0) {
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int fd_;
    bool connected_ = false;
};

}  // namespace ostrane::testing
