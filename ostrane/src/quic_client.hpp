#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "relay_protocol.hpp"
#include "result.hpp"
#include "runtime/stop_signal.hpp"

// The relay over QUIC: JSON control lines on one bidirectional stream, documents as
// datagrams and as length-prefixed unidirectional streams.
namespace ostrane::quic_client {

// Connection runs three seconds apart until the stop signal turns true.
boost::asio::awaitable<void> subscribe(std::string url, std::string symbol,
                                       std::optional<std::string> api_key, runtime::StopReader stop,
                                       relay_protocol::Senders senders, bool luld_wanted);

// One connection run: ok on a normal end (stop signal, or a required consumer gone), else
// the error text.
boost::asio::awaitable<Result<void>> connect_and_run(const std::string& url,
                                                     const std::string& symbol,
                                                     const std::optional<std::string>& api_key,
                                                     bool luld_wanted, runtime::StopReader& stop,
                                                     relay_protocol::Senders& senders);

void track_sequence(std::uint64_t& last, std::uint64_t seq);

boost::asio::awaitable<relay_protocol::Routing> dispatch_l2_message(
    l2_types::L2Message message, relay_protocol::Senders& senders);

// Where a quic:// URL points: the address to connect to and the TLS server name.
struct Target {
    std::string host;  // resolved later when it is not an IP literal
    std::uint16_t port = 0;
    bool is_ip = false;
};
Result<Target> parse_url(std::string_view url);

}  // namespace ostrane::quic_client
