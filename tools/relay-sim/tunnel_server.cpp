/*
 * Plays the relay's end of a tunnel over QUIC: it checks one authentication line per connection,
 * then joins later streams to a TCP backend and copies bytes both ways, with configurable faults
 * along the way. start() spawns accept_loop, which gives each connection a serve coroutine on its
 * own strand; serve answers the authentication stream and spawns serve_stream for the streams
 * after it. The coroutines share State, which holds the options, statistics and open connections,
 * and they own it jointly, so it can outlive the TunnelServer. local_endpoint() and url() need a
 * successful start() first.
 */
#include "tunnel_server.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "control.hpp"
#include "quic/server.hpp"
#include "server_log.hpp"

namespace ostrane::relay_sim {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Completion token that hands the error code back as the first tuple element instead of throwing,
// so failed socket calls are handled by plain checks.
constexpr auto nothrow = asio::as_tuple(use_awaitable);
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kService = "ibkr";

// Spaces before the closing brace keep a padded reply valid JSON.
std::string padded(std::string line, std::optional<std::size_t> bytes) {
    // The size counts the line without its line feed. For {"status":"connected"}, which is 22
    // bytes, and a wanted size of 30, eight spaces go in at index 21, just before the brace. A
    // smaller or missing size leaves the line as it is; the line must not be empty when a size is
    // given.
    if (bytes && *bytes > line.size()) {
        line.insert(line.size() - 1, *bytes - line.size(), ' ');
    }
    return line;
}

std::string refusal(std::string_view message) {
    return nlohmann::json{{"status", "error"}, {"message", message}}.dump();
}

// One line from a stream; the bytes read past its line feed stay in `pending`. Nothing when
// the stream ends first or the line grows too long.
awaitable<std::optional<std::string>> read_line(quic::Stream& stream, std::string& pending) {
    std::array<std::uint8_t, 4096> chunk{};
    for (;;) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            co_return line;
        }
        // Checked only when no line feed is buffered, so `pending` grows at most one 4096-byte
        // chunk past the limit before the stream is given up.
        if (pending.size() > kMaxLine) {
            co_return std::nullopt;
        }
        std::size_t n = 0;
        try {
            n = co_await stream.read_some(chunk);
        } catch (const quic::Error&) {
            co_return std::nullopt;
        }
        if (n == 0) {
            co_return std::nullopt;
        }
        pending.append(reinterpret_cast<const char*>(chunk.data()), n);
    }
}

}  // namespace

// State behind one TunnelServer. Each coroutine started on it holds a shared pointer to it, so it
// stays valid until the last stream is done, even after the TunnelServer is gone.
struct TunnelServer::State : std::enable_shared_from_this<TunnelServer::State> {
    asio::any_io_executor executor;
    udp::endpoint bind;
    std::shared_ptr<const Options> options;
    std::unique_ptr<quic::Server> server;
    // Atomic because set_refuse_auth() may change it from another thread while connections are
    // reading it.
    std::atomic<bool> refuse_auth{false};

    // Guards `stats` and `open`, which connections on different strands and outside callers touch
    // at the same time.
    mutable std::mutex mutex;
    TunnelStats stats;
    // Weak, so that this list does not keep ended connections alive; accept_loop prunes the
    // expired entries each time it adds a new one.
    std::vector<std::weak_ptr<quic::ServerConnection>> open;

    // One connection's share of the byte budget of close_after_bytes.
    struct Budget {
        std::atomic<std::uint64_t> used{0};
    };

    // Runs `change` on the statistics under the lock. The callback must not call update() or
    // stats() itself, since the mutex is not recursive.
    template <class F>
    void update(F change) {
        std::lock_guard lock(mutex);
        change(stats);
    }

    awaitable<void> accept_loop(std::shared_ptr<State> self) {
        for (;;) {
            std::shared_ptr<quic::ServerConnection> connection;
            try {
                connection = co_await server->accept();
            } catch (const quic::Error&) {
                co_return;
            }
            {
                std::lock_guard lock(mutex);
                ++stats.connections;
                std::erase_if(open, [](const auto& weak) { return weak.expired(); });
                open.push_back(connection);
            }
            log()->info("tunnel: connection from {}", endpoint_text(connection->remote_endpoint()));
            // A fresh strand per connection: its authentication and all its streams run one step
            // at a time, while different connections can run in parallel.
            asio::co_spawn(asio::make_strand(executor), serve(self, std::move(connection)),
                           log_exception);
        }
    }

    // The authentication stream, then the service streams until the connection ends.
    awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<quic::ServerConnection> c) {
        // A failure here is not handled separately: `auth` stays null, no line is read, and the
        // loop below leaves on its own first error, so every connection ends through the same
        // logging code.
        std::shared_ptr<quic::Stream> auth;
        try {
            auth = co_await c->accept_bidi_stream();
        } catch (const quic::Error&) {
        }
        std::string pending;
        std::optional<std::string> line;
        if (auth) {
            line = co_await read_line(*auth, pending);
        }
        bool accepted = false;
        if (line) {
            accepted = co_await answer_auth(*auth, *line);
        }
        // One budget for the whole connection, shared by its streams and by both directions of
        // each.
        auto budget = std::make_shared<Budget>();
        for (;;) {
            std::shared_ptr<quic::Stream> stream;
            try {
                stream = co_await c->accept_bidi_stream();
            } catch (const quic::Error&) {
                break;
            }
            // Without a valid authentication the stream is simply dropped, but the loop goes on
            // accepting. That keeps the coroutine waiting until the connection ends, when the
            // client's close can be recorded.
            if (accepted) {
                // Spawned on the connection's own strand, so a long-lived stream does not keep
                // this loop from accepting the next one.
                asio::co_spawn(co_await asio::this_coro::executor,
                               serve_stream(self, c, std::move(stream), budget), log_exception);
            }
        }
        const auto closed_by = c->peer_close();
        log()->info("tunnel: connection from {} ended: {}", endpoint_text(c->remote_endpoint()),
                    c->close_reason());
        if (closed_by) {
            update([&](TunnelStats& s) { s.client_closes.push_back(*closed_by); });
        }
    }

    // Records the line first, then picks the first reason to refuse that applies; an empty reason
    // means accepted. The result tells serve whether later streams are served.
    awaitable<bool> answer_auth(quic::Stream& auth, const std::string& line) {
        const ControlMessage message = parse_control(line);
        const auto& keys = options->api_keys;
        update([&](TunnelStats& s) {
            ++s.auth_lines;
            s.auth_keys.push_back(message.api_key);
        });
        // Returns false without writing or finishing, so the client sees neither a reply nor an
        // end of stream. The line has already been counted above.
        if (options->tunnel.silent_auth) {
            log()->info("tunnel: {} left unanswered", mask_api_key(line));
            co_return false;
        }
        std::string reason;
        if (message.action != ControlAction::auth) {
            // The startup option and the runtime switch are separate, and either one is enough to
            // refuse. set_refuse_auth(false) therefore does not undo the option.
            reason = "authentication required";
        } else if (options->tunnel.refuse_auth || refuse_auth) {
            // An empty key list turns this check off, and any key is accepted.
            reason = "authentication refused";
        } else if (!keys.empty() &&
                   std::find(keys.begin(), keys.end(), message.api_key) == keys.end()) {
            reason = "invalid api key";
        }
        const std::string reply = reason.empty() ? R"({"status":"ok"})" : refusal(reason);
        log()->info("tunnel: {} -> {}", mask_api_key(line), reply);
        try {
            co_await auth.write_all(reply + "\n");
            // Only a refusal ends the stream; after an accepted line it stays open and idle.
            if (!reason.empty()) {
                co_await auth.finish();
            }
        } catch (const quic::Error&) {
        }
        co_return reason.empty();
    }

    // What a service line is answered with: the backend joined, or why not.
    awaitable<std::variant<tcp::socket, std::string>> join(const std::string& line) {
        // Parsing without exceptions: malformed JSON gives a discarded value, which is not an
        // object, so `name` stays null and the line is refused as an unknown service.
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        const auto* name =
            parsed.is_object() && parsed.contains("service") && parsed["service"].is_string()
                ? parsed["service"].get_ptr<const std::string*>()
                : nullptr;
        if (options->tunnel.refuse_service) {
            co_return std::string("service not connected");
        }
        if (name == nullptr || *name != kService || !options->tunnel_backend) {
            co_return std::string("unknown service");
        }
        const auto& backend = *options->tunnel_backend;
        const auto colon = backend.rfind(':');
        const std::string host = backend.substr(0, colon);
        const std::string port = colon == std::string::npos ? "" : backend.substr(colon + 1);
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [resolve_error, results] = co_await resolver.async_resolve(host, port, nothrow);
        if (resolve_error || results.empty()) {
            co_return fmt::format("backend unavailable: {}", resolve_error.message());
        }
        tcp::socket socket(co_await asio::this_coro::executor);
        // Only the first resolved address is tried; if it does not answer, the client gets the
        // error text in its refusal.
        auto [ec] = co_await socket.async_connect(results.begin()->endpoint(), nothrow);
        if (ec) {
            co_return fmt::format("backend unavailable: {}", ec.message());
        }
        socket.set_option(tcp::no_delay(true), ec);
        co_return std::move(socket);
    }

    void spend(quic::ServerConnection& c, Budget& budget, std::size_t n) {
        const auto limit = options->tunnel.close_after_bytes;
        // fetch_add returns the total before the addition, so `n` is added again to get the new
        // one. With a limit of 1000, 900 bytes used and 150 more, the sum is 1050 and the
        // connection closes. Bytes are counted after they were passed on, so the total can run
        // past the limit by part of a chunk.
        if (limit && budget.used.fetch_add(n) + n >= *limit) {
            log()->info("tunnel: closing after {} bytes", *limit);
            c.close(0, "drop");
        }
    }

    // `self` keeps the endpoint's state alive for as long as the stream is served.
    awaitable<void> serve_stream([[maybe_unused]] std::shared_ptr<State> self,
                                 std::shared_ptr<quic::ServerConnection> c,
                                 std::shared_ptr<quic::Stream> stream,
                                 std::shared_ptr<Budget> budget) {
        using namespace asio::experimental::awaitable_operators;
        std::string pending;
        const auto line = co_await read_line(*stream, pending);
        if (!line) {
            co_return;
        }
        std::size_t number = 0;
        // The number is taken under the lock and counts service lines over all connections of this
        // server, not just this one.
        update([&](TunnelStats& s) { number = ++s.service_lines; });
        if (options->tunnel.close_at_service_line == number) {
            log()->info("tunnel: closing at service line {}", number);
            c->close(0, "drop");
            co_return;
        }
        auto joined = co_await join(*line);
        if (auto* reason = std::get_if<std::string>(&joined)) {
            log()->info("tunnel: {} refused: {}", *line, *reason);
            try {
                co_await stream->write_all(refusal(*reason) + "\n");
                co_await stream->finish();
            } catch (const quic::Error&) {
            }
            co_return;
        }
        auto backend = std::get<tcp::socket>(std::move(joined));
        // Counted before the reply is written, so a stream whose reply fails still shows up as
        // joined.
        update([](TunnelStats& s) { ++s.joined; });
        log()->info("tunnel: {} joined to {}", *line, *options->tunnel_backend);
        const auto& faults = options->tunnel;
        std::string reply = padded(R"({"status":"connected"})", faults.reply_bytes);
        if (!faults.reply_without_newline) {
            reply += '\n';
        }
        // One write, so the greeting travels in the same packet as the reply.
        reply += faults.greeting;
        try {
            co_await stream->write_all(reply);
            // Ending the stream is the only mark of the reply's end here. No bytes are relayed in
            // this case, and the backend socket closes as the coroutine returns.
            if (faults.reply_without_newline) {
                co_await stream->finish();
                co_return;
            }
        } catch (const quic::Error&) {
            co_return;
        }
        // Bytes the client sent right behind its service line were read along with it. They must
        // reach the backend before to_backend starts, or they would be lost or out of order.
        if (!pending.empty()) {
            auto [ec, n] = co_await asio::async_write(backend, asio::buffer(pending), nothrow);
            if (ec) {
                co_return;
            }
            spend(*c, *budget, n);
        }
        // Waits for both directions. Each one catches its own errors and returns normally, so the
        // end of one does not cancel the other, and data still on its way in the other direction
        // gets through.
        co_await (to_backend(*c, *stream, backend, *budget) &&
                  from_backend(*c, backend, *stream, *budget));
    }

    awaitable<void> to_backend(quic::ServerConnection& c, quic::Stream& stream,
                               tcp::socket& backend, Budget& budget) {
        std::vector<std::uint8_t> buffer(kChunk);
        for (;;) {
            std::size_t n = 0;
            try {
                n = co_await stream.read_some(buffer);
            } catch (const quic::Error&) {
                break;
            }
            if (n == 0) {
                break;
            }
            auto [ec, written] =
                co_await asio::async_write(backend, asio::buffer(buffer.data(), n), nothrow);
            if (ec) {
                break;
            }
            spend(c, budget, written);
        }
        // Passes the client's end on as a TCP half-close; the backend can still send, and
        // from_backend keeps reading until it stops.
        boost::system::error_code ignored;
        backend.shutdown(tcp::socket::shutdown_send, ignored);
    }

    awaitable<void> from_backend(quic::ServerConnection& c, tcp::socket& backend,
                                 quic::Stream& stream, Budget& budget) {
        std::vector<std::uint8_t> buffer(kChunk);
        for (;;) {
            auto [ec, n] = co_await backend.async_read_some(asio::buffer(buffer), nothrow);
            if (ec) {
                break;
            }
            try {
                // write_all finishes before the next read from the backend, so a slow client slows
                // the backend down instead of filling memory here.
                co_await stream.write_all(std::span<const std::uint8_t>(buffer.data(), n));
            } catch (const quic::Error&) {
                co_return;
            }
            spend(c, budget, n);
        }
        try {
            co_await stream.finish();
        } catch (const quic::Error&) {
        }
    }
};

TunnelServer::TunnelServer(asio::any_io_executor executor, udp::endpoint endpoint,
                           std::shared_ptr<const Options> options)
    : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    state_->bind = endpoint;
    state_->options = std::move(options);
}

TunnelServer::~TunnelServer() {
    stop();
}

void TunnelServer::start() {
    quic::ServerOptions server_options;
    server_options.cert_file = state_->options->cert_file.string();
    server_options.key_file = state_->options->key_file.string();
    server_options.alpn = std::string(kTunnelAlpn);
    try {
        state_->server =
            std::make_unique<quic::Server>(state_->executor, state_->bind, server_options);
    } catch (const quic::Error& e) {
        throw std::runtime_error(e.what());
    }
    // The state is passed in as an argument so that the coroutine owns a share of it.
    asio::co_spawn(asio::make_strand(state_->executor), state_->accept_loop(state_), log_exception);
}

void TunnelServer::stop() {
    // Does nothing when start() was never called or failed, which lets the destructor call it in
    // any case.
    if (state_->server) {
        state_->server->close();
    }
}

udp::endpoint TunnelServer::local_endpoint() const {
    return state_->server->local_endpoint();
}

std::string TunnelServer::url() const {
    return "quic://" + endpoint_text(local_endpoint());
}

TunnelStats TunnelServer::stats() const {
    std::lock_guard lock(state_->mutex);
    return state_->stats;
}

void TunnelServer::set_refuse_auth(bool refuse) {
    state_->refuse_auth = refuse;
}

void TunnelServer::drop_connections() {
    // Takes strong references under the lock and closes after releasing it, so the mutex is not
    // held while connection code runs.
    std::vector<std::shared_ptr<quic::ServerConnection>> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& weak : state_->open) {
            if (auto connection = weak.lock()) {
                targets.push_back(std::move(connection));
            }
        }
    }
    for (const auto& connection : targets) {
        connection->close(0, "drop");
    }
}

}  // namespace ostrane::relay_sim
