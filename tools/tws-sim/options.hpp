#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

// Everything the test TWS server can be told, from its command line or by a test in-process.
namespace ostrane::tws_sim {

// A broken frame sent once, in answer to a connection's first request.
enum class BadFrame : std::uint8_t {
    none,
    oversized,  // a length prefix over 16 MiB, then nothing more
    malformed,  // an updateMktDepthL2 whose position is not a number
    truncated,  // an updateMktDepthL2 that ends after its request id
};

// Ways the server misbehaves on purpose. They apply to connections (and requests) that start
// after they are set.
struct Faults {
    bool close_in_handshake = false;   // read the version range, then close without an answer
    bool never_answer = false;         // accept, then read and send nothing until stopped
    std::uint64_t reject_first = 0;    // error 326 for the first N startApi messages
    std::set<std::int64_t> taken_ids;  // error 326 for these client ids, whenever they come
    // Refuse every reqMktDepth with this error code (354, 10092, 309, ...) and send no rows.
    std::optional<int> refuse_depth;
    // Error 317 on a depth request after every N rows it was sent, or every period; a fresh
    // snapshot of inserts follows.
    std::optional<std::uint64_t> reset_depth_every_rows;
    std::optional<std::chrono::milliseconds> reset_depth_every;
    BadFrame bad_frame = BadFrame::none;
    // Stop reading a client's socket after its N-th message (startApi counts).
    std::optional<std::uint64_t> stop_reading_after;
};

struct Options {
    std::string listen = "127.0.0.1:0";  // HOST:PORT; port 0 picks a free one
    int server_version = 193;            // the highest version offered to clients
    std::uint64_t seed = 1;
    bool fixed_clock = false;  // trade and connection times from a simulated clock
    // Market messages (depth rows, trades, volume updates) per second and connection; 0 = as
    // fast as the socket takes them.
    double rate = 200;
    // Stop a connection's market after this many depth rows (snapshots included), at the end
    // of the market step in progress so that every book is whole.
    std::optional<std::uint64_t> count;
    // A connection's market stands still until it has this many subscriptions open, so that a
    // session's depth, trade and market-data requests all see its first step.
    std::size_t start_with_subscriptions = 1;
    // Market depth subscriptions open at once over all connections; more get error 309.
    int max_depth_subscriptions = 3;
    std::string accounts = "DU1234567";
    Faults faults;
};

// Options to run with, or the exit status when help was shown or the line was wrong.
std::variant<Options, int> parse_command_line(int argc, const char* const* argv);

}  // namespace ostrane::tws_sim
