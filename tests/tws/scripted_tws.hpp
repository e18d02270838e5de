#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tws/wire.hpp"

// A TWS server played by the test itself, over loopback with blocking sockets: the test
// accepts the client's connection, reads what it sent and writes hand-written frames, step by
// step. Every read gives up after a timeout, so a missing message fails the test instead of
// hanging it.
namespace ostrane::testing {

// "a|b||" with '|' for each field's NUL: the body of one message, as the protocol notes write it.
inline std::string body(std::string_view fields) {
    std::string out(fields);
    for (auto& c : out) {
        if (c == '|') {
            c = '\0';
        }
    }
    return out;
}

// The same behind its 4-byte big-endian length.
inline std::string frame(std::string_view fields) {
    std::string text = body(fields);
    std::string out;
    const auto n = static_cast<std::uint32_t>(text.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    return out + text;
}

// The fields of a message body.
inline std::vector<std::string> fields_of(std::string_view body) {
    std::vector<std::string> out;
    while (!body.empty()) {
        auto end = body.find('\0');
        out.emplace_back(body.substr(0, end));
        body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    }
    return out;
}

// One accepted connection.
class TwsPeer {
  public:
    explicit TwsPeer(int fd) : fd_(fd) {}
    ~TwsPeer() { close(); }
    TwsPeer(const TwsPeer&) = delete;
    TwsPeer& operator=(const TwsPeer&) = delete;

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    std::string read_exact(std::size_t n, std::chrono::milliseconds timeout = kTimeout) {
        std::string out;
        while (out.size() < n) {
            wait_readable(timeout);
            char chunk[4096];
            auto got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
            if (got <= 0) {
                throw std::runtime_error("the client closed the connection");
            }
            out.append(chunk, static_cast<std::size_t>(got));
        }
        return out;
    }

    // The unframed "API\0" and the framed version range; returns the range text.
    std::string read_prefix() {
        auto api = read_exact(4);
        if (api != std::string("API\0", 4)) {
            throw std::runtime_error("no API prefix");
        }
        return read_body();
    }

    std::string read_body(std::chrono::milliseconds timeout = kTimeout) {
        auto header = read_exact(4, timeout);
        return read_exact(tws::frame_length(header), timeout);
    }

    std::vector<std::string> read_message(std::chrono::milliseconds timeout = kTimeout) {
        return fields_of(read_body(timeout));
    }

    void send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                throw std::runtime_error("send failed");
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // One message from '|'-separated fields.
    void send(std::string_view fields) { send_raw(frame(fields)); }

    // Answers the version request with `version`, and reads startApi; returns its client id.
    int start_session(int version = 193) {
        read_prefix();
        send(std::to_string(version) + "|20250102 09:30:00 EST|");
        auto start = read_message();
        if (start.size() < 3 || start[0] != "71") {
            throw std::runtime_error("no startApi");
        }
        return std::stoi(start[2]);
    }

    // A whole handshake: version, startApi, accounts, the next order id, a farm notice.
    int handshake(int version = 193) {
        int client_id = start_session(version);
        send("15|1|DU1234567|");
        send("9|1|1|");
        send("4|2|-1|2104|Market data farm connection is OK:usfarm||");
        return client_id;
    }

    // Refuses the client id as TWS does: error 326, then the socket closes.
    void refuse_client_id(int client_id) {
        send(
            "4|2|-1|326|Unable to connect as the client id is already in use. Retry with a "
            "unique client id.||");
        close();
        (void)client_id;
    }

    // True once the client has closed its side (end of stream) within the timeout; data
    // arriving before that is read and dropped.
    bool wait_closed(std::chrono::milliseconds timeout = kTimeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char chunk[4096];
            if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) {
                return true;
            }
        }
    }

    static constexpr std::chrono::milliseconds kTimeout{10000};

  private:
    void wait_readable(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            throw std::runtime_error("timed out waiting for the client");
        }
    }

    int fd_;
};

// The listening side, on 127.0.0.1 and a free port.
class ScriptedTws {
  public:
    ScriptedTws() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ScriptedTws() { ::close(fd_); }
    ScriptedTws(const ScriptedTws&) = delete;
    ScriptedTws& operator=(const ScriptedTws&) = delete;

    std::uint16_t port() const { return port_; }

    std::unique_ptr<TwsPeer> accept(std::chrono::milliseconds timeout = TwsPeer::kTimeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            throw std::runtime_error("no connection");
        }
        return std::make_unique<TwsPeer>(::accept(fd_, nullptr, nullptr));
    }

    // Whether a connection is waiting to be accepted within the timeout.
    bool connection_pending(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The requests a broker session made, by message id (10 depth, 97 trades, 1 market data,
// 9 contract details), each with its fields; the tasks send them in no fixed order.
inline std::map<std::string, std::vector<std::string>> read_requests(TwsPeer& peer,
                                                                     std::size_t count) {
    std::map<std::string, std::vector<std::string>> out;
    for (std::size_t i = 0; i < count; ++i) {
        auto message = peer.read_message();
        out[message.at(0)] = message;
    }
    return out;
}

}  // namespace ostrane::testing
