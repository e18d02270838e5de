#include "quic_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/authority_rule.hpp>

#include <array>
#include <chrono>
#include <functional>

#include "logging.hpp"
#include "quic/dialer.hpp"
#include "runtime/priority_wait.hpp"
#include "utf8.hpp"

namespace ostrane::quic_client {
namespace asio = boost::asio;
namespace urls = boost::urls;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAlpn = "vorlanth-l2";
constexpr std::size_t kLongestReply = 4096;
constexpr std::uint32_t kLargestStreamDocument = 1000000;
constexpr std::string_view kGapFormat = "L2 QUIC seq gap: {} messages missed (last={}, got={})";

spdlog::logger& log() {
    static const auto logger = logging::get("ostrane::quic_client");
    return *logger;
}

// The reason Rust-style integer parsing gives, which the port errors repeat.
Result<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    if (digits.empty()) {
        return fail("invalid digit found in string");
    }
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return fail("invalid digit found in string");
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) {
            return fail("number too large to fit in target type");
        }
    }
    return static_cast<std::uint16_t>(value);
}

// Ends a connection run with its text as the error.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

awaitable<asio::ip::udp::endpoint> resolve(const Target& target) {
    if (target.is_ip) {
        co_return asio::ip::udp::endpoint(asio::ip::make_address(target.host), target.port);
    }
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    // The local socket is IPv4, so only IPv4 addresses can be reached from it.
    auto [ec, results] =
        co_await resolver.async_resolve(asio::ip::udp::v4(), target.host,
                                        std::to_string(target.port), asio::as_tuple(use_awaitable));
    if (ec) {
        throw RunError{
            fmt::format("DNS resolution failed for '{}': {}", target.host, ec.message())};
    }
    if (results.empty()) {
        throw RunError{fmt::format("No addresses found for '{}'", target.host)};
    }
    co_return results.begin()->endpoint();
}

enum class Fill { done, failed, stopped };

awaitable<bool> read_exact_or_fail(quic::RecvStream& stream, std::span<std::uint8_t> out) {
    try {
        co_await stream.read_exact(out);
    } catch (const quic::Error&) {
        co_return false;
    }
    co_return true;
}

// Fills `out` from a stream. Bytes already received are taken at once: most stream documents
// arrive whole before the loop reaches them, and taking them needs no wait. A wait gives way to
// the stop signal, so a stream that stalls cannot keep a stop waiting.
awaitable<Fill> fill(quic::RecvStream& stream, std::span<std::uint8_t> out,
                     runtime::StopReader& stop) {
    if (stream.try_read_exact(out)) {
        co_return Fill::done;
    }
    if (!stop.writer_alive()) {
        const bool read = co_await read_exact_or_fail(stream, out);
        co_return read ? Fill::done : Fill::failed;
    }
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (read_exact_or_fail(stream, out) || stop.wait_until_true());
    if (raced.index() == 1) {
        co_return Fill::stopped;
    }
    co_return std::get<0>(raced) ? Fill::done : Fill::failed;
}

// Reads one document framed on a unidirectional stream: a 4-byte big-endian length, then the
// document. Nothing when the stream is to be dropped or the stop signal came first.
awaitable<std::optional<std::vector<std::uint8_t>>> read_stream_document(
    quic::RecvStream& stream, runtime::StopReader& stop) {
    std::array<std::uint8_t, 4> header{};
    const Fill header_read = co_await fill(stream, header, stop);
    if (header_read != Fill::done) {
        co_return std::nullopt;
    }
    std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                           (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length > kLargestStreamDocument) {
        log().warn("QUIC reliable stream payload too large: {} bytes", length);
        co_return std::nullopt;
    }
    std::vector<std::uint8_t> payload(length);
    const Fill payload_read = co_await fill(stream, payload, stop);
    if (payload_read != Fill::done) {
        co_return std::nullopt;
    }
    co_return payload;
}

// The connection's datagrams and unidirectional streams as one source of the receive loop's
// priority wait: waiting consumes nothing, so the stop signal keeps its precedence.
struct Arrivals {
    quic::Connection& connection;
    bool ready() const { return connection.arrival_ready(); }
    awaitable<void> wait_ready() { return connection.wait_arrival(); }
};

awaitable<std::string> read_line(quic::Stream& control) {
    std::string line;
    for (;;) {
        std::uint8_t byte = 0;
        try {
            byte = co_await control.read_byte();
        } catch (const std::exception& e) {
            throw RunError{fmt::format("read_line failed: {}", e.what())};
        }
        if (byte == '\n') {
            break;
        }
        line.push_back(static_cast<char>(byte));
        if (line.size() > kLongestReply) {
            throw RunError{"Response too large"};
        }
    }
    if (auto checked = check_utf8(line); !checked) {
        throw RunError(checked.error());
    }
    co_return line;
}

// Handles one document; true when a required consumer is gone. A full channel holds it only
// until the stop.
awaitable<bool> process(const std::vector<std::uint8_t>& bytes, const char* decode_failure,
                        std::uint64_t& last_seq, runtime::StopReader& stop,
                        relay_protocol::Senders& senders) {
    auto decoded = l2_types::decode_envelope(bytes);
    if (!decoded) {
        log().debug(fmt::runtime(decode_failure), decoded.error());
        co_return false;
    }
    track_sequence(last_seq, decoded->seq);
    const auto routing =
        co_await relay_protocol::dispatch(std::move(decoded->body), senders, &stop);
    co_return routing == relay_protocol::Routing::stop;
}

// The handshake's outcome as a value: `||` waits for the first side to succeed, so a failed
// handshake that threw would go unnoticed until the stop signal changed.
struct Attempt {
    std::shared_ptr<quic::Connection> connection;  // null when it failed
    std::string error;
};

awaitable<Attempt> try_connect(asio::any_io_executor executor, asio::ip::udp::endpoint endpoint,
                               quic::DialOptions options) {
    Attempt attempt;
    try {
        attempt.connection = co_await quic::dial(std::move(executor), endpoint, std::move(options));
    } catch (const std::exception& e) {
        attempt.error = e.what();
    }
    co_return attempt;
}

// The handshake, raced against the stop signal: nothing when the signal changed first.
awaitable<std::optional<Attempt>> handshake(const Target& target, asio::ip::udp::endpoint endpoint,
                                            runtime::StopReader& stop) {
    using namespace asio::experimental::awaitable_operators;
    quic::DialOptions options;
    options.server_name = target.host;
    options.alpn = std::string(kAlpn);
    options.receive_coalescing = relay_protocol::kReadTurn;
    auto ex = co_await asio::this_coro::executor;
    auto raced = co_await (try_connect(ex, endpoint, options) || stop.changed());
    if (raced.index() == 1) {
        co_return std::nullopt;
    }
    auto attempt = std::get<0>(std::move(raced));
    if (attempt.connection) {
        log().info("L2 QUIC: connected to {}",
                   fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port()));
    }
    co_return attempt;
}

// The control stream's exchange: authentication, then the subscriptions. The stream is kept
// for the rest of the run, since dropping it would finish it; a refused key is the error.
struct Control {
    std::shared_ptr<quic::Stream> stream;
    std::optional<std::string> error;
};

awaitable<Control> authenticate_and_subscribe(quic::Connection& connection,
                                              const std::string& symbol,
                                              const std::optional<std::string>& api_key,
                                              bool luld_wanted) {
    Control control;
    control.stream = co_await connection.open_bidi_stream();
    co_await control.stream->write_all(relay_protocol::auth_message(api_key.value_or("")) + "\n");
    auto reply = co_await read_line(*control.stream);
    if (reply.find("\"ok\"") == std::string::npos) {
        control.error = fmt::format("QUIC auth failed: {}", reply);
        co_return control;
    }
    co_await control.stream->write_all(relay_protocol::subscribe_message(symbol) + "\n");
    if (luld_wanted) {
        co_await control.stream->write_all(relay_protocol::subscribe_luld_message(symbol) + "\n");
    }
    log().info("L2 QUIC: authenticated and subscribed to {}{}", symbol,
               luld_wanted ? " (with LULD)" : "");
    co_return control;
}

// Routes one arrival: the datagram's document, or the one its stream carries. True when a
// required consumer is gone.
awaitable<bool> route_arrival(quic::Connection::Arrival& arrival, std::uint64_t& last_seq,
                              runtime::StopReader& stop, relay_protocol::Senders& senders) {
    if (!arrival.stream) {
        const bool gone = co_await process(arrival.datagram, "Failed to decode QUIC datagram: {}",
                                           last_seq, stop, senders);
        co_return gone;
    }
    // After a stop the receive loop's next turn handles it.
    auto document = co_await read_stream_document(*arrival.stream, stop);
    arrival.stream.reset();
    if (!document) {
        co_return false;
    }
    const bool gone = co_await process(*document, "Failed to decode QUIC stream payload: {}",
                                       last_seq, stop, senders);
    co_return gone;
}

// One loop takes datagrams and streams in the order they arrived and reads each stream to its
// end before taking anything else, so documents are routed in the order the relay sent them:
// a snapshot on a stream is applied before the updates that follow it. Ends with the error
// that ended the connection, or nothing on a stop or a consumer gone.
awaitable<std::optional<std::string>> receive(quic::Connection& connection,
                                              const std::string& symbol, runtime::StopReader& stop,
                                              relay_protocol::Senders& senders) {
    std::uint64_t last_seq = 0;
    Arrivals arrivals{connection};
    for (;;) {
        if (co_await runtime::wait_in_order(stop, arrivals) == 0) {
            stop.mark_seen();
            if (stop.get()) {
                log().info("L2 QUIC: shutdown signal for {}", symbol);
                connection.close(0, "shutdown");
                co_return std::nullopt;
            }
            continue;
        }
        std::optional<quic::Connection::Arrival> arrival;
        try {
            arrival = connection.take_arrival();
        } catch (const std::exception& e) {
            log().error("QUIC datagram read error: {}", e.what());
            co_return fmt::format("QUIC datagram read error: {}", e.what());
        }
        if (!arrival) {
            continue;
        }
        const bool consumer_gone = co_await route_arrival(*arrival, last_seq, stop, senders);
        if (consumer_gone) {
            co_return std::nullopt;
        }
    }
}

awaitable<std::optional<std::string>> run_connection(const std::string& url,
                                                     const std::string& symbol,
                                                     const std::optional<std::string>& api_key,
                                                     bool luld_wanted, runtime::StopReader& stop,
                                                     relay_protocol::Senders& senders) {
    auto parsed = parse_url(url);
    if (!parsed) {
        co_return parsed.error();
    }
    const auto endpoint = co_await resolve(*parsed);
    auto attempt = co_await handshake(*parsed, endpoint, stop);
    if (!attempt) {
        co_return std::nullopt;
    }
    if (!attempt->connection) {
        co_return attempt->error;
    }
    auto connection = std::move(attempt->connection);
    auto control = co_await authenticate_and_subscribe(*connection, symbol, api_key, luld_wanted);
    if (control.error) {
        co_return control.error;
    }

    // Leaving the run closes the connection whatever the path.
    struct EndRun {
        std::shared_ptr<quic::Connection> connection;
        ~EndRun() { connection->close(0, ""); }
    } end_run{connection};
    auto ended = co_await receive(*connection, symbol, stop, senders);
    co_return ended;
}

}  // namespace

Result<Target> parse_url(std::string_view url) {
    constexpr std::string_view kScheme = "quic://";
    if (!url.starts_with(kScheme)) {
        return fail("QUIC URL must start with quic://");
    }
    const auto rest = url.substr(kScheme.size());
    const char* it = rest.data();
    const auto authority =
        urls::grammar::parse(it, rest.data() + rest.size(), urls::authority_rule);
    // The rule takes the port's leading digits and stops at anything else, which then belongs
    // to the port text the error names.
    const std::string_view after(it, static_cast<std::size_t>(rest.data() + rest.size() - it));
    const bool stopped_in_host =
        authority && !authority->has_port() && !after.empty() && after.find_first_of("/?#") != 0;
    if (!authority || stopped_in_host || authority->has_userinfo() ||
        authority->host_type() == urls::host_type::ipvfuture || authority->encoded_host().empty()) {
        return fail(fmt::format("Invalid host in QUIC URL: {}", rest));
    }
    if (!authority->has_port()) {
        return fail(fmt::format("QUIC URL must include port: {}", rest));
    }
    const auto port_text = std::string(authority->port()) + std::string(after);
    auto port = parse_port(port_text);
    if (!port) {
        return fail(fmt::format("Invalid port '{}': {}", port_text, port.error()));
    }
    const bool is_ip = authority->host_type() == urls::host_type::ipv4 ||
                       authority->host_type() == urls::host_type::ipv6;
    return Target{authority->host_address(), *port, is_ip};
}

void track_sequence(std::uint64_t& last, std::uint64_t seq) {
    relay_protocol::track_sequence(last, seq, kGapFormat, log());
}

awaitable<relay_protocol::Routing> dispatch_l2_message(l2_types::L2Message message,
                                                       relay_protocol::Senders& senders) {
    return relay_protocol::dispatch(std::move(message), senders);
}

awaitable<Result<void>> connect_and_run(const std::string& url, const std::string& symbol,
                                        const std::optional<std::string>& api_key, bool luld_wanted,
                                        runtime::StopReader& stop,
                                        relay_protocol::Senders& senders) {
    std::optional<std::string> error;
    try {
        error = co_await run_connection(url, symbol, api_key, luld_wanted, stop, senders);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        co_return fail(std::move(*error));
    }
    co_return Result<void>{};
}

namespace {

constexpr relay_protocol::Reconnection kReconnection{
    .shutdown_before_connect = "L2 QUIC task: shutdown before connect for {}",
    .reconnecting = "L2 QUIC disconnected for {}, reconnecting in 3s...",
    .delay = 3s,
};

struct Subscription {
    std::string url;
    std::string symbol;
    std::optional<std::string> api_key;
    runtime::StopReader stop;
    relay_protocol::Senders senders;
    bool luld_wanted;

    awaitable<relay_protocol::Step> attempt() {
        auto ran = co_await connect_and_run(url, symbol, api_key, luld_wanted, stop, senders);
        if (!ran) {
            log().warn("L2 QUIC connection error for {}: {}", symbol, ran.error());
        } else {
            log().info("L2 QUIC: clean disconnect for {}", symbol);
        }
        co_return stop.get() ? relay_protocol::Step::end : relay_protocol::Step::reconnect;
    }
};

awaitable<void> run_subscription(Subscription subscription) {
    const std::function<awaitable<relay_protocol::Step>()> attempt = [&subscription] {
        return subscription.attempt();
    };
    co_await relay_protocol::reconnect_loop(kReconnection, subscription.symbol, subscription.stop,
                                            subscription.senders, log(), attempt);
}

}  // namespace

awaitable<void> subscribe(std::string url, std::string symbol, std::optional<std::string> api_key,
                          runtime::StopReader stop, relay_protocol::Senders senders,
                          bool luld_wanted) {
    Subscription subscription{.url = std::move(url),
                              .symbol = std::move(symbol),
                              .api_key = std::move(api_key),
                              .stop = std::move(stop),
                              .senders = std::move(senders),
                              .luld_wanted = luld_wanted};
    // The races against the stop signal cancel their losing side from whichever thread the
    // winner finished on; one strand keeps both sides, and that cancellation, in turn.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, run_subscription(std::move(subscription)), use_awaitable);
}

}  // namespace ostrane::quic_client
