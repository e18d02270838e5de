#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <stdexcept>
#include <string>

// Addresses as people and peers write them.
namespace ostrane {

// "127.0.0.1:4001", "[::1]:4433": an IPv6 address in brackets so the port stays readable.
template <class Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
    const auto address = endpoint.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                           : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// A host given as an address rather than a name: TLS then checks the certificate's IP
// addresses and sends no server name.
inline bool is_ip_literal(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// "host:port" or "[v6]:port", as the test servers take their listen address.
inline boost::asio::ip::tcp::endpoint resolve_listen_address(
    const boost::asio::any_io_executor& executor, const std::string& address) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size()) {
        throw std::runtime_error("listen address needs HOST:PORT: " + address);
    }
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::asio::ip::tcp::resolver resolver(executor);
    boost::system::error_code ec;
    const auto results = resolver.resolve(host, address.substr(colon + 1),
                                          boost::asio::ip::tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        throw std::runtime_error("cannot resolve listen address " + address +
                                 (ec ? ": " + ec.message() : ""));
    }
    return results.begin()->endpoint();
}

}  // namespace ostrane
