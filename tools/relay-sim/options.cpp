/*
 * Turns the command line into an Options value, or into an exit status when the parse ends early.
 * CLI11 writes plain settings straight into the fields bound to them, while settings kept as
 * std::optional go through locals and are copied once the parse has shown that their option was
 * given. Rules that span options, or that need more than a CLI11 check, run after the parse:
 * loading the recording, splitting the skip pattern and matching TLS listeners with a certificate.
 * Their failures leave through app.exit as a CLI::ValidationError, so they are reported in the
 * same way as a parse error.
 */
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <random>

namespace ostrane::relay_sim {
namespace {

// Handed to CLI::App, which prints it in the help. It is a raw string so that the JSON quotes and
// the backslash in the example stand as typed.
constexpr const char* kDescription = R"(Simulated Level II relay: the demo feed and the test peer.

Serves the relay protocol over ws:// and wss:// at the path /api/ws/l2. Clients send
{"action":"subscribe","symbol":"AAPL"} (and optionally {"action":"subscribe_luld",...})
as text frames and receive MessagePack documents in binary frames: company line, snapshot,
then depth, trades, volume/VWAP, LULD bands and status texts of a synthetic market.

Over QUIC (ALPN vorlanth-l2) the client opens one bidirectional stream and writes JSON lines:
{"action":"auth","api_key":"..."}, answered by {"status":"ok"} or a refusal line, then the
subscribe lines. Documents come as datagrams, or on unidirectional streams as a 4-byte
big-endian length and the document (snapshots, documents too large for a datagram, and the
--quic-stream-share of the rest).

The tunnel endpoint (--tunnel, ALPN vorlanth-tunnel) takes the same authentication line on
the first bidirectional stream of a connection, answered by {"status":"ok"}. Every later
stream starts with {"service":"ibkr"}, answered by {"status":"connected"} once the stream is
joined to the TCP backend of --tunnel-backend; then bytes pass both ways until each side ends.

For each listener a line "listening URL" is printed once it is bound ("listening tunnel URL"
for the tunnel endpoint).

Example:
  ostrane-relay-sim --ws 127.0.0.1:0 --wss 127.0.0.1:0 --quic 127.0.0.1:4433 \
      --make-ca /tmp/sim-ca
  SSL_CERT_FILE=/tmp/sim-ca/ca.pem ostrane ...)";

// llround takes the nearest millisecond instead of cutting off the fraction: 0.0006 s becomes 1
// ms, and a value below half a millisecond becomes 0.
std::chrono::milliseconds to_ms(double seconds) {
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

// "EVERY:K"
std::optional<SkipSeq> parse_skip(const std::string& text) {
    // The first colon splits the text: "100:3" gives every = 100 and skip = 3. In "1:2:3" the
    // second number stops at the second colon, short of the end, and the text is refused.
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    SkipSeq skip;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // from_chars skips no leading blanks and stops at the first character that is not part of the
    // number. Comparing ptr with the end of each half therefore rejects trailing text such as
    // "10x:3", and an empty half fails through ec. EVERY must not be 0, while K may be.
    const auto a = std::from_chars(begin, begin + colon, skip.every);
    const auto b = std::from_chars(begin + colon + 1, end, skip.skip);
    if (a.ec != std::errc() || a.ptr != begin + colon || b.ec != std::errc() || b.ptr != end ||
        skip.every == 0) {
        return std::nullopt;
    }
    return skip;
}

}  // namespace

// Replaces whatever --rate and --burst set: 64000 documents a second in bursts of 64 come to 1000
// wake-ups a second. It has to run after the parse, or the bound options would write over these
// values.
void use_replay(Options& options, ReplayOptions replay) {
    options.rate = 64000;
    options.burst = 64;
    options.session.replay = std::move(replay);
}

// CLI11 keeps references to the variables it is given and fills them during app.parse. The locals
// below are therefore declared at function scope, where they outlive the parse, and their option
// pointers are tested afterwards.
std::variant<Options, int> parse_command_line(int argc, const char* const* argv) {
    Options o;
    CLI::App app(kDescription, "ostrane-relay-sim");
    app.get_formatter()->column_width(34);

    // Binding a vector lets the option be repeated, with the addresses collected in order. The
    // HOST:PORT text is stored as it is and not taken apart here.
    app.add_option("--ws", o.ws_listen, "Listen for ws:// at HOST:PORT (repeatable; port 0 = any)")
        ->type_name("ADDR");
    app.add_option("--wss", o.wss_listen, "Listen for wss:// at HOST:PORT (repeatable)")
        ->type_name("ADDR");
    app.add_option("--quic", o.quic_listen, "Listen for QUIC at HOST:PORT (repeatable)")
        ->type_name("ADDR");
    app.add_option("--api-key", o.api_keys,
                   "Accept this api_key (repeatable); others get HTTP 401 or a QUIC refusal "
                   "line. None set: any key")
        ->type_name("KEY");
    // ExistingFile is tested during the parse, so a path that names no file ends the program's
    // start with an error that names the option.
    app.add_option("--cert", o.cert_file, "Server certificate chain (PEM) for wss and QUIC")
        ->check(CLI::ExistingFile);
    app.add_option("--key", o.key_file, "Server private key (PEM) for wss and QUIC")
        ->check(CLI::ExistingFile);
    std::string make_ca;
    app.add_option("--make-ca", make_ca,
                   "Create DIR/ca.pem, cert.pem, key.pem (localhost, 127.0.0.1, ::1) and serve "
                   "wss and QUIC with them; without listeners, create and exit")
        ->type_name("DIR");

    // capture_default_str copies the field's present value into the help, so the default shown
    // follows the initialiser in Options and needs no second copy here.
    app.add_option("--rate", o.rate, "Documents per second per connection; 0 = as fast as possible")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--burst", o.burst, "Documents sent back to back per wake-up")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    // The local and its option pointer together keep "not given" apart from zero: --duration 0
    // stores a duration of 0 ms, while leaving the option out keeps the field empty. The numeric
    // options below that have an _opt pointer follow the same pattern.
    double duration = 0;
    auto* duration_opt =
        app.add_option("--duration", duration, "Stop sending S seconds after the subscription")
            ->check(CLI::NonNegativeNumber)
            ->type_name("S");
    std::uint64_t count = 0;
    auto* count_opt =
        app.add_option("--count", count, "Stop sending after N documents")->type_name("N");
    app.add_flag("--close-when-done", o.close_when_done,
                 "Close the connection once --count or --duration is reached");
    std::uint64_t seed = 0;
    auto* seed_opt =
        app.add_option("--seed", seed, "Random seed; the same seed gives the same market")
            ->type_name("N");
    app.add_flag("--fixed-clock", o.session.fixed_clock,
                 "Trade times from a simulated clock (with --seed: identical bytes every run)");
    app.add_flag("--snapshot-arrays", o.session.snapshot_array_rows,
                 "Write every second snapshot row as a 5-element array");

    std::uint64_t drop_after = 0;
    auto* drop_opt =
        app.add_option(
               "--drop-after", drop_after,
               "Close the connection (close frame; QUIC: code 0, \"drop\") after N documents")
            ->type_name("N");
    std::uint64_t abort_after = 0;
    auto* abort_opt =
        app.add_option(
               "--abort-after", abort_after,
               "Reset the connection (no close frame; QUIC: close with code 1) after N documents")
            ->type_name("N");
    // Taken as plain text because the value holds two numbers. parse_skip splits it after the
    // parse, and a bad pattern is reported there.
    std::string skip;
    auto* skip_opt =
        app.add_option("--skip-seq", skip, "Skip K sequence numbers after every EVERY documents")
            ->type_name("EVERY:K");
    std::uint64_t malformed = 0;
    std::size_t print_book = 0;
    auto* print_book_opt =
        app.add_option("--print-book", print_book,
                       "When --count or --duration stops the feed, print each symbol's book as "
                       "\"book SYMBOL {JSON}\", aggregated by price to DEPTH levels a side the "
                       "way the viewer shows it (the feed first finishes the market's current "
                       "step, so the book is the one a client holds)")
            ->type_name("DEPTH")
            ->check(CLI::PositiveNumber);
    auto* malformed_opt = app.add_option("--malformed-every", malformed,
                                         "Send an undecodable document after every N documents")
                              ->check(CLI::PositiveNumber)
                              ->type_name("N");
    double ping = 0;
    auto* ping_opt = app.add_option("--ping-every", ping, "Send {\"type\":\"Ping\"} text frames")
                         ->check(CLI::PositiveNumber)
                         ->type_name("S");
    double status = 0;
    auto* status_opt =
        app.add_option("--status-every", status, "Send {\"type\":\"Status\",...} text frames")
            ->check(CLI::PositiveNumber)
            ->type_name("S");
    double ws_ping = 0;
    auto* ws_ping_opt = app.add_option("--ws-ping-every", ws_ping,
                                       "Send WebSocket ping control frames (the pongs are logged)")
                            ->check(CLI::PositiveNumber)
                            ->type_name("S");
    std::uint64_t stall = 0;
    auto* stall_opt =
        app.add_option("--stall-after", stall, "Stop reading from a client after N of its frames")
            ->type_name("N");

    app.add_option("--quic-stream-share", o.quic_stream_share,
                   "QUIC: share of the documents that fit a datagram sent on a stream instead")
        ->check(CLI::Range(0.0, 1.0))
        ->type_name("F")
        ->capture_default_str();
    // The flag says the opposite of quic_coalesce, which is true by default, so it lands in a
    // local and is negated after the parse.
    bool one_per_packet = false;
    app.add_flag("--quic-one-per-packet", one_per_packet,
                 "QUIC: one datagram per packet instead of packing small ones together");
    app.add_flag("--quic-refuse-auth", o.quic.refuse_auth,
                 "QUIC: refuse every authentication line");
    std::size_t reply_bytes = 0;
    auto* reply_bytes_opt =
        app.add_option("--quic-reply-bytes", reply_bytes,
                       "QUIC: pad the authentication reply to N bytes before its line feed")
            ->type_name("N");
    app.add_flag("--quic-reply-no-newline", o.quic.reply_without_newline,
                 "QUIC: send the authentication reply without its line feed, then end the "
                 "control stream");
    // 32 bits wide, like the length prefix that precedes the document on its stream.
    std::uint32_t big_document = 0;
    auto* big_document_opt =
        app.add_option("--quic-big-document", big_document,
                       "QUIC: after the first document, send one depth_status document of "
                       "exactly N bytes on a stream (clients refuse N > 1000000)")
            ->type_name("N");
    // PositiveNumber keeps 0 out because the connection takes its document count modulo this
    // value.
    std::uint64_t truncated = 0;
    auto* truncated_opt =
        app.add_option("--quic-truncated-every", truncated,
                       "QUIC: after every N documents, a stream that ends before its announced "
                       "length")
            ->check(CLI::PositiveNumber)
            ->type_name("N");

    app.add_option("--tunnel", o.tunnel_listen,
                   "Listen for tunnel connections over QUIC at HOST:PORT (repeatable)")
        ->type_name("ADDR");
    std::string backend;
    auto* backend_opt = app.add_option("--tunnel-backend", backend,
                                       "TCP backend HOST:PORT the tunnel service \"ibkr\" joins")
                            ->type_name("ADDR");
    app.add_flag("--tunnel-refuse-auth", o.tunnel.refuse_auth,
                 "Tunnel: refuse every authentication line");
    app.add_flag("--tunnel-silent-auth", o.tunnel.silent_auth,
                 "Tunnel: never answer the authentication line");
    app.add_flag("--tunnel-refuse-service", o.tunnel.refuse_service,
                 "Tunnel: refuse every service line");
    std::size_t tunnel_reply_bytes = 0;
    auto* tunnel_reply_bytes_opt =
        app.add_option("--tunnel-reply-bytes", tunnel_reply_bytes,
                       "Tunnel: pad the service reply to N bytes before its line feed")
            ->type_name("N");
    app.add_flag("--tunnel-reply-no-newline", o.tunnel.reply_without_newline,
                 "Tunnel: send the service reply without its line feed, then end the stream");
    std::uint64_t close_after = 0;
    auto* close_after_opt =
        app.add_option("--tunnel-close-after", close_after,
                       "Tunnel: close the QUIC connection after N tunnelled bytes")
            ->type_name("N");

    std::string replay_file;
    auto* replay_opt =
        app.add_option("--replay", replay_file,
                       "Serve this recording (from the viewer's --record) instead of the "
                       "synthetic market: each subscribed symbol's documents at their recorded "
                       "pace (--rate and --burst are then ignored). A damaged file plays up to "
                       "the damage")
            ->type_name("FILE");
    // --speed and --from write into this local, which reaches the session through use_replay.
    // Without --replay it would be dropped, so needs() makes the parse reject either option on its
    // own.
    ReplayOptions replay;
    app.add_option("--speed", replay.speed, "Replay speed; 2 plays twice as fast")
        ->check(CLI::PositiveNumber)
        ->capture_default_str()
        ->type_name("X")
        ->needs(replay_opt);
    app.add_option("--from", replay.from_seconds,
                   "Start playing T seconds into the recording; what came before, trades "
                   "excepted, is sent at once")
        ->check(CLI::NonNegativeNumber)
        ->type_name("T")
        ->needs(replay_opt);

    // A request for help also arrives as a ParseError. app.exit prints the help and returns 0 for
    // it, and for a real error it prints the message and returns a nonzero status.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    // An empty DIR counts as no --make-ca at all, which matters for the certificate check at the
    // end.
    if (!make_ca.empty()) {
        o.make_ca_dir = make_ca;
    }
    // An option pointer tests true once the option has appeared on the command line. The recording
    // is loaded here, so an unreadable one ends the start with a message instead of failing later
    // in a session.
    if (*replay_opt) {
        auto loaded = Recording::load(replay_file);
        if (!loaded) {
            return app.exit(CLI::ValidationError("--replay", loaded.error()));
        }
        replay.recording = *std::move(loaded);
        use_replay(o, std::move(replay));
    }
    if (*duration_opt) {
        o.session.duration = to_ms(duration);
    }
    if (*count_opt) {
        o.session.count = count;
    }
    // Testing the option rather than the value lets --seed 0 mean the seed 0. Without --seed the
    // seed comes from the system's random device, so the market differs from run to run.
    o.session.seed = *seed_opt ? seed : std::random_device{}();
    if (*drop_opt) {
        o.session.drop_after = drop_after;
    }
    if (*abort_opt) {
        o.session.abort_after = abort_after;
    }
    // parse_skip returns nothing for a malformed pattern, so after the assignment an empty field
    // can mean just that, as the option was certainly given.
    if (*skip_opt) {
        o.session.skip_seq = parse_skip(skip);
        if (!o.session.skip_seq) {
            return app.exit(CLI::ValidationError("--skip-seq", "expected EVERY:K, EVERY > 0"));
        }
    }
    if (*malformed_opt) {
        o.session.malformed_every = malformed;
    }
    if (*print_book_opt) {
        o.session.print_book = print_book;
    }
    if (*ping_opt) {
        o.ping_every = to_ms(ping);
    }
    if (*status_opt) {
        o.status_every = to_ms(status);
    }
    if (*ws_ping_opt) {
        o.ws_ping_every = to_ms(ws_ping);
    }
    if (*stall_opt) {
        o.stall_after = stall;
    }
    o.quic_coalesce = !one_per_packet;
    if (*reply_bytes_opt) {
        o.quic.reply_bytes = reply_bytes;
    }
    if (*big_document_opt) {
        o.quic.big_document = big_document;
    }
    if (*truncated_opt) {
        o.quic.truncated_every = truncated;
    }
    if (*backend_opt) {
        o.tunnel_backend = backend;
    }
    if (*tunnel_reply_bytes_opt) {
        o.tunnel.reply_bytes = tunnel_reply_bytes;
    }
    if (*close_after_opt) {
        o.tunnel.close_after_bytes = close_after;
    }
    // QUIC includes TLS, so the QUIC and tunnel listeners need a certificate just as wss does,
    // while plain ws does not. With no listeners the check passes, which leaves --make-ca usable
    // by itself.
    const bool tls_needed =
        !o.wss_listen.empty() || !o.quic_listen.empty() || !o.tunnel_listen.empty();
    // One of two sources must be complete: --make-ca, or both --cert and --key. For example, --wss
    // with --cert alone is refused.
    if (tls_needed && !o.make_ca_dir && (o.cert_file.empty() || o.key_file.empty())) {
        // Names the first kind of listener in use, in the order wss, quic, tunnel: with both
        // --quic and --tunnel given, the message speaks of --quic.
        return app.exit(CLI::ValidationError(!o.wss_listen.empty()    ? "--wss"
                                             : !o.quic_listen.empty() ? "--quic"
                                                                      : "--tunnel",
                                             "needs --cert and --key, or --make-ca"));
    }
    return o;
}

}  // namespace ostrane::relay_sim
