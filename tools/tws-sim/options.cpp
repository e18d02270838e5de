/*
 * Turns the command line into an Options value, or into an exit status when there is nothing to
 * run. Some flags bind straight to fields of Options, so its defaults appear in the help; the
 * others land in local variables first, because they need converting or because "not given" must
 * stay distinct from a value. After parsing, the locals are folded into the result: host and port
 * are joined, the seed is chosen, and each optional fault is set if its flag was present. The
 * range checks run during parsing, so the folding code can rely on them.
 */
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <map>
#include <random>

namespace ostrane::tws_sim {
namespace {

// Given to CLI::App as the description, so it is printed with the help. It has to be a raw string:
// in an ordinary literal the \0 after API would be a real NUL and end the text there.
constexpr const char* kDescription =
    R"(Test TWS server: a stand-in for TWS / IB Gateway on the TWS API socket protocol.

A client connects over TCP and sends "API\0" and its version range (e.g. v100..193); the
server answers with the highest common version (at most --server-version) and the time.
After startApi it sends managedAccounts, nextValidId and the farm-status notices 2104, 2106
and 2158 (errMsg with id -1), unless the client id is taken: then error 326 and the socket
closes. Ids are taken while another connection holds them, when listed in --taken-ids, and
for the first --reject-first startApi messages.

Requests served, each driven by the same synthetic market as the simulated relay (one market
per symbol and connection, seeded by --seed):
  reqMktDepth (10)         SMART depth: the current rows as inserts, then updateMktDepthL2
                           rows (position, exchange code as market maker, insert/update/
                           delete, side 0 ask / 1 bid); rows past numRows are never sent
  reqTickByTickData (97)   AllLast or Last trades: tickByTick with Unix seconds, price,
                           size, attributes 0, exchange
  reqMktData (1)           tickSize 8 (Volume); with generic tick 233 tickString 48
                           (RTVolume "price;size;time_ms;totalVolume;vwap;singleTrade"); also
                           bid, ask, last and other ticks a client ignores
  reqContractDetails (9)   one contractData (long name, industry, category) and its end
  cancelMktDepth (11), cancelTickByTickData (98), cancelMktData (2) end those streams.
Every request and cancel is logged.

Once listening, the first line on standard output is "listening tws://HOST:PORT".

Example:
  ostrane-tws-sim --port 4001 --taken-ids 1100 --seed 7
  ostrane --direct --port 4001 AAPL)";

// Rounds to the nearest millisecond instead of cutting off: 0.25 gives 250 ms and 0.0016 gives 2
// ms.
std::chrono::milliseconds to_ms(double seconds) {
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

}  // namespace

std::variant<Options, int> parse_command_line(int argc, const char* const* argv) {
    Options o;
    CLI::App app(kDescription, "ostrane-tws-sim");
    app.get_formatter()->column_width(36);

    // Options holds one HOST:PORT string, so the two parts wait here until both are known.
    std::string host = "127.0.0.1";
    int port = 0;
    app.add_option("--host", host, "Address to listen on")->capture_default_str();
    app.add_option("--port", port, "Port to listen on; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--server-version", o.server_version,
                   "Highest API version offered (clients refuse below 164)")
        ->check(CLI::Range(100, 200))
        ->capture_default_str();
    // The option handle is kept beside the value, so that a missing --seed can be told from --seed
    // 0.
    std::uint64_t seed = 0;
    auto* seed_opt =
        app.add_option("--seed", seed, "Random seed; the same seed gives the same market")
            ->type_name("N");
    app.add_flag("--fixed-clock", o.fixed_clock,
                 "Trade and connection times from a simulated clock (with --seed: identical "
                 "bytes every run)");
    app.add_option("--rate", o.rate,
                   "Market messages (depth rows, trades, volume updates) per second and "
                   "connection")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    bool full_speed = false;
    app.add_flag("--full-speed", full_speed,
                 "As fast as the socket takes them (the same as --rate 0), for benchmarks");
    // A count of 0 is still a limit, reached at once: depth requests get their snapshot, but no
    // new market step begins.
    std::uint64_t count = 0;
    auto* count_opt = app.add_option("--count", count,
                                     "Stop a connection's market data after N depth rows "
                                     "(snapshots included; the market step in progress ends)")
                          ->type_name("N");
    app.add_option("--start-with-subscriptions", o.start_with_subscriptions,
                   "Hold a connection's market until it has N subscriptions open")
        ->check(CLI::PositiveNumber)
        ->type_name("N")
        ->capture_default_str();
    app.add_option("--max-depth-subscriptions", o.max_depth_subscriptions,
                   "Depth subscriptions open at once over all connections; more get error 309")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--accounts", o.accounts, "The managedAccounts list")->capture_default_str();

    auto* faults = app.add_option_group("Faults", "Misbehaviour on demand");
    faults->add_flag("--close-in-handshake", o.faults.close_in_handshake,
                     "Read the client's version range, then close without an answer");
    faults->add_flag(
        "--never-answer", o.faults.never_answer,
        "Accept connections and never answer (what the client sends is read and dropped)");
    faults
        ->add_option("--reject-first", o.faults.reject_first,
                     "Error 326 for the first N startApi messages, whatever their client id")
        ->type_name("N");
    // CLI11 splits the list at the commas into this vector; copying it into the set later drops
    // repeats, so "1100,7,1100" ends as 7 and 1100.
    std::vector<std::int64_t> taken;
    faults
        ->add_option("--taken-ids", taken,
                     "Client ids always refused with error 326 (comma-separated)")
        ->delimiter(',')
        ->type_name("ID,...");
    // There is no range check, so any integer can be sent as the code; the server has a general
    // text for codes it does not list.
    int refuse_depth = 0;
    auto* refuse_opt =
        faults
            ->add_option("--refuse-depth", refuse_depth,
                         "Answer every reqMktDepth with this error code (354 not subscribed, "
                         "10092 not supported, 309 too many) and send no rows")
            ->type_name("CODE");
    std::uint64_t reset_rows = 0;
    auto* reset_rows_opt =
        faults
            ->add_option("--reset-depth-every", reset_rows,
                         "Error 317 (depth RESET) on a depth request after every N rows, "
                         "then a fresh snapshot of inserts")
            ->check(CLI::PositiveNumber)
            ->type_name("N");
    double reset_seconds = 0;
    auto* reset_seconds_opt =
        faults
            ->add_option("--reset-depth-after", reset_seconds,
                         "Error 317 on a depth request every S seconds, then a fresh snapshot")
            ->check(CLI::PositiveNumber)
            ->type_name("S");
    std::string bad_frame;
    faults
        ->add_option("--bad-frame", bad_frame,
                     "After the first request's answer send one broken frame: oversized (a "
                     "length over 16 MiB, then nothing), malformed (a depth row whose position "
                     "is not a number) or truncated (a depth row ending after its request id)")
        ->check(CLI::IsMember({"oversized", "malformed", "truncated"}))
        ->type_name("KIND");
    std::uint64_t stop_reading = 0;
    auto* stop_reading_opt =
        faults
            ->add_option("--stop-reading-after", stop_reading,
                         "Slow reader: stop reading a client's socket after its N-th message "
                         "(startApi is the first), so that its writes back up")
            ->check(CLI::PositiveNumber)
            ->type_name("N");

    // CLI11 throws for --help as well as for a wrong line. exit() prints the help or the message
    // and returns the status to end with, 0 for help.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    o.listen = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
               std::to_string(port);
    // The handle tests true when the flag was on the line. Without it each start draws a new seed,
    // so the default in Options applies to in-process use, not here.
    o.seed = *seed_opt ? seed : std::random_device{}();
    // Applied after parsing, so --full-speed wins over --rate in whatever order the two were
    // written.
    if (full_speed) {
        o.rate = 0;
    }
    // Without the flag the optional stays empty, which means no limit; copying the 0 across
    // unconditionally would stop the market instead.
    if (*count_opt) {
        o.count = count;
    }
    o.faults.taken_ids.insert(taken.begin(), taken.end());
    if (*refuse_opt) {
        o.faults.refuse_depth = refuse_depth;
    }
    if (*reset_rows_opt) {
        o.faults.reset_depth_every_rows = reset_rows;
    }
    if (*reset_seconds_opt) {
        o.faults.reset_depth_every = to_ms(reset_seconds);
    }
    static const std::map<std::string, BadFrame> kinds = {{"oversized", BadFrame::oversized},
                                                          {"malformed", BadFrame::malformed},
                                                          {"truncated", BadFrame::truncated}};
    // The IsMember check has already limited the name to the keys of the map, so at() finds it.
    // Without the flag the fault stays BadFrame::none.
    if (!bad_frame.empty()) {
        o.faults.bad_frame = kinds.at(bad_frame);
    }
    if (*stop_reading_opt) {
        o.faults.stop_reading_after = stop_reading;
    }
    return o;
}

}  // namespace ostrane::tws_sim
