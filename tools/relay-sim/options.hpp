#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "session.hpp"

// Everything the simulator can be told, from its command line or by a test in-process.
namespace ostrane::relay_sim {

struct Options {
    // Listen addresses, "host:port" or "[v6]:port"; port 0 picks a free one.
    std::vector<std::string> ws_listen;
    std::vector<std::string> wss_listen;
    // Accepted `api_key` values; empty accepts any key or none.
    std::vector<std::string> api_keys;
    // TLS identity of the wss listeners (e.g. from make_ca).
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
};

// Options to run with, or the exit status when help was shown or the line was wrong.
std::variant<Options, int> parse_command_line(int argc, const char* const* argv);

}  // namespace ostrane::relay_sim
