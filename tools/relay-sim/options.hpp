#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "session.hpp"

// Everything the simulator can be told, from its command line or by a test in-process.
namespace ostrane::relay_sim {

// Ways the QUIC side breaks the protocol on purpose.
struct QuicFaults {
    bool refuse_auth = false;  // refuse every authentication line
    // The reply line padded to this many bytes before its line feed (when longer than it is).
    std::optional<std::size_t> reply_bytes;
    // The reply without its line feed; the control stream is then finished.
    bool reply_without_newline = false;
    // Once, after the first document: a depth_status document of exactly this many bytes on a
    // stream, its length prefix saying so.
    std::optional<std::uint32_t> big_document;
    // After every N documents, one stream that ends before its announced length: alternately
    // after 2 of the 4 length bytes and halfway through the document.
    std::optional<std::uint64_t> truncated_every;
};

// The tunnel endpoint's faults, for the tunnel client's tests.
struct TunnelFaults {
    bool refuse_auth = false;     // refuse every authentication line
    bool silent_auth = false;     // never answer the authentication line
    bool refuse_service = false;  // answer every service line with a refusal
    // The service reply padded to this many bytes before its line feed.
    std::optional<std::size_t> reply_bytes;
    // The service reply without its line feed; the stream is then finished.
    bool reply_without_newline = false;
    // Close the QUIC connection (code 0, "drop") once this many tunnelled bytes, both
    // directions together, have passed through it.
    std::optional<std::uint64_t> close_after_bytes;
    // Close the QUIC connection (code 0, "drop") instead of answering the service line with
    // this number (1 for the first the endpoint receives), as a relay going away while a
    // session starts.
    std::optional<std::size_t> close_at_service_line;
    // Bytes sent right behind the connected reply, in the same write, before any backend data.
    std::string greeting;
};

struct Options {
    // Listen addresses, "host:port" or "[v6]:port"; port 0 picks a free one.
    std::vector<std::string> ws_listen;
    std::vector<std::string> wss_listen;
    std::vector<std::string> quic_listen;
    // Tunnel endpoint listen addresses (QUIC, ALPN vorlanth-tunnel).
    std::vector<std::string> tunnel_listen;
    // "host:port" of the TCP backend the service "ibkr" is joined to.
    std::optional<std::string> tunnel_backend;
    // Accepted `api_key` values; empty accepts any key or none.
    std::vector<std::string> api_keys;
    // TLS identity of the wss and QUIC listeners (e.g. from make_ca).
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    // Program only: create a CA and certificate there first and use them.
    std::optional<std::filesystem::path> make_ca_dir;

    double rate = 200;  // documents per second and connection; 0 = as fast as possible
    std::uint32_t burst = 1;
    bool close_when_done = false;  // close once the count or duration is reached
    SessionOptions session;

    std::optional<std::chrono::milliseconds> ping_every;     // {"type":"Ping"} text frames
    std::optional<std::chrono::milliseconds> status_every;   // {"type":"Status"} text frames
    std::optional<std::chrono::milliseconds> ws_ping_every;  // WebSocket ping control frames
    // Stop reading from a client after this many of its frames.
    std::optional<std::uint64_t> stall_after;

    // QUIC: the share (0..1) of the documents that fit a datagram sent on a stream instead,
    // spread evenly. Snapshots and documents too large for a datagram always take a stream.
    double quic_stream_share = 0;
    // QUIC: several small datagrams share a packet when they fit; off sends one per packet.
    bool quic_coalesce = true;
    QuicFaults quic;
    TunnelFaults tunnel;
};

// Serves the recording instead of the synthetic market. Its documents fall due at recorded
// times, so the transports look for due ones every millisecond, up to 64 at a time.
void use_replay(Options& options, ReplayOptions replay);

// Options to run with, or the exit status when help was shown or the line was wrong.
std::variant<Options, int> parse_command_line(int argc, const char* const* argv);

}  // namespace ostrane::relay_sim
