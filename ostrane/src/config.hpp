#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrane_version.hpp"  // kVersion, generated from the project version

// The command line shared by every front end of the library.
namespace ostrane::config {

inline constexpr std::string_view kCommandName = "ostrane";
inline constexpr std::string_view kDescription = "Level II market depth viewer";

// The relay that the URL defaults point at; one host for the WebSocket and both QUIC URLs.
inline constexpr std::string_view kDefaultRelayHost = "relay.vorlanth.com";

std::string default_remote_url();  // wss://<relay>/api/ws/l2
std::string default_quic_url();    // quic://<relay>:4433

// Every option with its default. Options that a front end does not use are still parsed and
// validated, so that one command line serves every front end.
struct Args {
    std::optional<std::string> symbol;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
    std::uint64_t depth = 10;
    bool luld_enabled = false;
    bool chart = false;
    std::string remote = default_remote_url();
    std::optional<std::string> api_key;
    bool direct = false;
    std::string quic_url = default_quic_url();
    std::string protocol = "quic";
    std::string tunnel_quic_url = default_quic_url();
    std::optional<std::string> tunnel_ibkr_host;
    std::string log_level = "info";
    std::string log_file = "/tmp/ostrane-tui.log";
    // Every item the session receives is appended to this recording file.
    std::optional<std::string> record;

    bool operator==(const Args&) const = default;
};

// Help or version was asked for: the text goes to standard output and the process exits
// with status 0.
struct PrintAndExit {
    std::string text;
};

using ParseOutcome = std::variant<Args, PrintAndExit>;

// Parses argv. Any fault other than a request for help or version (unknown option, missing
// or malformed value, number out of range, a second positional) discards the whole command
// line, symbol included, and yields the defaults; nothing is printed.
ParseOutcome parse_args(int argc, const char* const* argv);

// A flag that one front end adds to the shared command line (a testing aid, say). It shows in
// the help text; `value` is set only when the whole line parses.
struct FrontEndFlag {
    std::string name;  // with the leading dashes
    std::string help;
    bool* value;
};
ParseOutcome parse_args(int argc, const char* const* argv, const std::vector<FrontEndFlag>& extras);

}  // namespace ostrane::config
