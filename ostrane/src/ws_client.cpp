#include "ws_client.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include "config.hpp"
#include "logging.hpp"
#include "net_text.hpp"
#include "runtime/task.hpp"

namespace ostrane::ws_client {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr auto kReconnectDelay = 5s;
constexpr std::string_view kGapFormat = "L2 seq gap: {} messages missed (last={}, got={})";
constexpr std::size_t kLargestMessage = 16 * 1024 * 1024;
// Each step of opening a connection (name resolution, TCP connect, TLS handshake, WebSocket
// handshake) gets this long against a peer or resolver that stalls.
constexpr auto kPhaseLimit = 10s;

spdlog::logger& log() {
    static const auto logger = logging::get("ostrane::ws_client");
    return *logger;
}

struct Url {
    bool tls = false;
    std::string host;  // without IPv6 brackets
    std::string port;
    std::string host_header;
    std::string target;  // path and query
};

std::variant<Url, std::string> parse_url(std::string_view text) {
    Url url;
    std::string_view rest;
    if (text.starts_with("wss://")) {
        url.tls = true;
        rest = text.substr(6);
    } else if (text.starts_with("ws://")) {
        rest = text.substr(5);
    } else {
        return std::string("unsupported URL scheme (expected ws:// or wss://)");
    }
    auto path = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path);
    url.target = path == std::string_view::npos ? "/" : std::string(rest.substr(path));
    if (url.target.starts_with('?')) {
        url.target.insert(0, "/");
    }
    if (auto fragment = url.target.find('#'); fragment != std::string::npos) {
        url.target.erase(fragment);
    }
    url.host_header = std::string(authority);
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::string("invalid IPv6 address in URL");
        }
        url.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (after.starts_with(':')) {
            port = after.substr(1);
        } else if (!after.empty()) {
            return std::string("invalid URL authority");
        }
    } else {
        auto colon = authority.rfind(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
        }
    }
    if (url.host.empty()) {
        return std::string("URL has no host");
    }
    url.port = port.empty() ? (url.tls ? "443" : "80") : std::string(port);
    return url;
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

websocket::stream_base::timeout client_timeouts() {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 10s;                        // also bounds the closing handshake
    t.idle_timeout = websocket::stream_base::none();  // a quiet relay is never dropped
    t.keep_alive_pings = false;
    return t;
}

// Everything one connection attempt needs, shared with the stop watchers running beside it
// on the same strand.
template <class Ws>
struct Connection {
    Ws ws;
    bool stopping = false;  // a watcher saw the stop signal and ended the connection
    // Rung when name resolution, which nothing can interrupt, has an answer or must be
    // given up on.
    asio::steady_timer bell;

    template <class... Args>
    explicit Connection(asio::any_io_executor ex, Args&&... args)
        : ws(ex, std::forward<Args>(args)...), bell(ex) {}

    void abort() {
        beast::get_lowest_layer(ws).socket().close();
        bell.cancel();
    }
};

// A resolution the connection may stop waiting for: the resolver's blocking call cannot be
// interrupted, so it finishes on its own and rings the bell if anyone still listens.
struct Resolution {
    bool done = false;
    boost::system::error_code error;
    asio::ip::tcp::resolver::results_type results;
};

template <class Conn>
awaitable<void> resolve_in_background(std::weak_ptr<Conn> listener,
                                      std::shared_ptr<Resolution> resolution, std::string host,
                                      std::string port) {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [error, results] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(use_awaitable));
    resolution->done = true;
    resolution->error = error;
    resolution->results = std::move(results);
    if (auto conn = listener.lock()) {
        conn->bell.cancel();
    }
}

// One phase's watch of the stop signal. The watcher coroutine shares it, so the cancellation
// signal outlives every operation bound to it.
struct Watch {
    bool done = false;  // the phase is over: a late wake-up must do nothing
    asio::cancellation_signal signal;

    void end() {
        done = true;
        signal.emit(asio::cancellation_type::terminal);
    }
};

// Waits `delay`, or less when the stop signal changes (or its writer goes away, which leaves
// nobody able to stop the task). True when the task should end.
awaitable<bool> wait_or_stop(std::chrono::steady_clock::duration delay, runtime::StopReader& stop) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto result = co_await (timer.async_wait(use_awaitable) || stop.changed());
    co_return result.index() == 1;
}

class Session {
  public:
    Session(std::string symbol, std::string url, runtime::StopReader stop,
            relay_protocol::Senders senders, bool luld_wanted)
        : symbol_(std::move(symbol)),
          url_(std::move(url)),
          stop_(std::move(stop)),
          senders_(std::move(senders)),
          luld_wanted_(luld_wanted),
          tls_(ssl::context::tls_client) {
        tls_.set_default_verify_paths();  // honours SSL_CERT_FILE and SSL_CERT_DIR
        tls_.set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    }

    awaitable<void> run() {
        for (;;) {
            if (stop_.get()) {
                log().info("L2 WS task: shutdown before connect for {}", symbol_);
                co_return;
            }
            auto parsed = parse_url(url_);
            Step step = Step::reconnect;
            if (auto* error = std::get_if<std::string>(&parsed)) {
                log().warn("L2 WS connect failed ({}): {}", relay_protocol::mask_api_key(url_),
                           *error);
            } else if (std::get<Url>(parsed).tls) {
                step = co_await attempt<TlsWs>(std::get<Url>(parsed));
            } else {
                step = co_await attempt<PlainWs>(std::get<Url>(parsed));
            }
            if (step == Step::end) {
                co_return;
            }
            co_await senders_.live_rows.remove_all(senders_.depth);
            if (step == Step::reconnect) {
                log().info("L2 WS disconnected for {}, reconnecting in 5s...", symbol_);
            }
            if (co_await wait_or_stop(kReconnectDelay, stop_)) {
                co_return;
            }
        }
    }

  private:
    enum class Step { end, reconnect, retry_quietly };

    template <class Ws>
    std::shared_ptr<Connection<Ws>> make_connection(asio::any_io_executor ex) {
        if constexpr (std::is_same_v<Ws, TlsWs>) {
            return std::make_shared<Connection<Ws>>(ex, tls_);
        } else {
            return std::make_shared<Connection<Ws>>(ex);
        }
    }

    // While a phase is under way, a change of the stop signal aborts it: `on_stop` runs on the
    // strand and makes the phase's pending operation fail.
    template <class Ws, class OnStop>
    std::shared_ptr<Watch> watch_stop(const std::shared_ptr<Connection<Ws>>& conn,
                                      asio::any_io_executor ex, bool only_true, OnStop on_stop) {
        auto watch = std::make_shared<Watch>();
        asio::co_spawn(
            ex,
            [](std::shared_ptr<Connection<Ws>> c, std::shared_ptr<Watch> watch,
               runtime::StopReader stop, bool only_true, OnStop on_stop) -> awaitable<void> {
                // The phase may be over before this coroutine first runs (nothing was
                // parked for end() to cancel then).
                while (!watch->done) {
                    bool writer_alive = co_await stop.changed();
                    if (watch->done) {
                        co_return;
                    }
                    if (!writer_alive || !only_true || stop.get()) {
                        c->stopping = true;
                        co_await on_stop(c);
                        co_return;
                    }
                }
            }(conn, watch, stop_, only_true, std::move(on_stop)),
            asio::bind_cancellation_slot(watch->signal.slot(), runtime::release_later(ex, watch)));
        return watch;
    }

    // Throws on failure, on a stop (the watcher has closed the connection) and past the limit.
    template <class Ws>
    awaitable<asio::ip::tcp::resolver::results_type> resolve(
        const std::shared_ptr<Connection<Ws>>& conn, const Url& url) {
        auto resolution = std::make_shared<Resolution>();
        asio::co_spawn(conn->bell.get_executor(),
                       resolve_in_background(std::weak_ptr<Connection<Ws>>(conn), resolution,
                                             url.host, url.port),
                       asio::detached);
        conn->bell.expires_after(kPhaseLimit);
        auto [waited] = co_await conn->bell.async_wait(asio::as_tuple(use_awaitable));
        (void)waited;
        if (conn->stopping) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        if (!resolution->done) {
            throw boost::system::system_error(asio::error::timed_out, "name resolution");
        }
        if (resolution->error) {
            throw boost::system::system_error(resolution->error);
        }
        co_return std::move(resolution->results);
    }

    template <class Ws>
    awaitable<void> open(const std::shared_ptr<Connection<Ws>>& conn_ptr, const Url& url) {
        auto& conn = *conn_ptr;
        auto endpoints = co_await resolve(conn_ptr, url);
        auto& tcp = beast::get_lowest_layer(conn.ws);
        tcp.expires_after(kPhaseLimit);
        co_await tcp.async_connect(endpoints, use_awaitable);
        if constexpr (std::is_same_v<Ws, TlsWs>) {
            SSL* ssl_handle = conn.ws.next_layer().native_handle();
            if (is_ip_literal(url.host)) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), url.host.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl_handle, url.host.c_str());
                SSL_set1_host(ssl_handle, url.host.c_str());
            }
            tcp.expires_after(kPhaseLimit);
            co_await conn.ws.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
        }
        // From here the WebSocket stream keeps its own time limits (the handshake's too).
        tcp.expires_never();
        conn.ws.set_option(client_timeouts());
        conn.ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent,
                    std::string("ostrane/") + std::string(config::kVersion));
        }));
        conn.ws.read_message_max(kLargestMessage);
        co_await conn.ws.async_handshake(url.host_header, url.target, use_awaitable);
    }

    template <class Ws>
    awaitable<Step> attempt(const Url& url) {
        auto ex = co_await asio::this_coro::executor;
        auto conn = make_connection<Ws>(ex);

        auto open_watch =
            watch_stop(conn, ex, false, [](std::shared_ptr<Connection<Ws>> c) -> awaitable<void> {
                c->abort();
                co_return;
            });
        std::string open_error;
        try {
            co_await open(conn, url);
        } catch (const boost::system::system_error& e) {
            open_error = e.code().message();
        }
        open_watch->end();
        if (conn->stopping) {
            log().info("L2 WS task: shutdown during connect for {}", symbol_);
            co_return Step::end;
        }
        if (!open_error.empty()) {
            log().warn("L2 WS connect failed ({}): {}", relay_protocol::mask_api_key(url_),
                       open_error);
            co_return Step::reconnect;
        }
        co_return co_await stream(conn, ex);
    }

    template <class Ws>
    awaitable<Step> stream(std::shared_ptr<Connection<Ws>> conn, asio::any_io_executor ex) {
        auto& ws = conn->ws;
        ws.text(true);
        auto [sub_ec, sub_n] =
            co_await ws.async_write(asio::buffer(relay_protocol::subscribe_message(symbol_)),
                                    asio::as_tuple(use_awaitable));
        (void)sub_n;
        if (sub_ec) {
            log().warn("L2 WS subscribe send failed: {}", sub_ec.message());
            co_return Step::retry_quietly;
        }
        if (luld_wanted_) {
            auto [luld_ec, luld_n] = co_await ws.async_write(
                asio::buffer(relay_protocol::subscribe_luld_message(symbol_)),
                asio::as_tuple(use_awaitable));
            (void)luld_n;
            if (luld_ec) {
                log().warn("L2 WS LULD subscribe send failed: {}", luld_ec.message());
            }
        }
        log().info("L2 WS connected, subscribed to {}{}", symbol_,
                   luld_wanted_ ? " (with LULD)" : "");
        std::uint64_t last_seq = 0;

        std::string symbol = symbol_;
        auto stream_watch = watch_stop(
            conn, ex, true, [symbol](std::shared_ptr<Connection<Ws>> c) -> awaitable<void> {
                log().info("L2 WS task: shutdown signal for {}, closing", symbol);
                co_await c->ws.async_close(websocket::close_reason{},
                                           asio::as_tuple(use_awaitable));
                c->abort();
            });
        struct EndWatch {
            std::shared_ptr<Watch> watch;
            ~EndWatch() { watch->end(); }
        } end_watch{stream_watch};

        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
            (void)n;
            if (conn->stopping) {
                co_return Step::end;
            }
            if (ec) {
                if (ec != websocket::error::closed && ec != asio::error::eof &&
                    ec != ssl::error::stream_truncated) {
                    log().error("L2 WS error: {}", ec.message());
                }
                co_return Step::reconnect;
            }
            auto bytes =
                std::span(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size());
            if (ws.got_text()) {
                co_await handle_text(
                    ws,
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                continue;
            }
            auto decoded = l2_types::decode_envelope(bytes);
            if (!decoded) {
                log().debug("Failed to decode msgpack L2 message: {}", decoded.error());
                continue;
            }
            track_sequence(last_seq, decoded->seq);
            if (co_await dispatch_l2_message(std::move(decoded->body), senders_) ==
                relay_protocol::Routing::stop) {
                log().debug("Receiver dropped, closing WS");
                stream_watch->end();
                co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(use_awaitable));
                co_return Step::end;
            }
        }
    }

    template <class Ws>
    awaitable<void> handle_text(Ws& ws, std::string_view text) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded()) {
            co_return;
        }
        const nlohmann::json* type = nullptr;
        if (json.is_object()) {
            auto it = json.find("type");
            if (it != json.end() && it->is_string()) {
                type = &*it;
            }
        }
        if (type != nullptr && *type == "Ping") {
            ws.text(true);
            co_await ws.async_write(asio::buffer(relay_protocol::kPongMessage),
                                    asio::as_tuple(use_awaitable));
        } else if (type != nullptr && *type == "Status") {
            log().debug("L2 WS status message: {}", text);
        } else {
            log().debug("L2 WS unknown text message: {}", text);
        }
    }

    std::string symbol_;
    std::string url_;
    runtime::StopReader stop_;
    relay_protocol::Senders senders_;
    bool luld_wanted_;
    ssl::context tls_;
};

// A named coroutine rather than a capturing lambda: g++ 12 destroys a lambda's captures twice
// when the lambda is created in the same full expression as a co_await.
awaitable<void> run_session(std::shared_ptr<Session> session) {
    co_await session->run();
}

}  // namespace

void track_sequence(std::uint64_t& last, std::uint64_t seq) {
    relay_protocol::track_sequence(last, seq, kGapFormat, log());
}

awaitable<relay_protocol::Routing> dispatch_l2_message(l2_types::L2Message message,
                                                       relay_protocol::Senders& senders) {
    return relay_protocol::dispatch(std::move(message), senders);
}

awaitable<void> replay_snapshot_entries(l2_types::Snapshot snapshot,
                                        runtime::Sender<book::DepthUpdate>& depth) {
    return relay_protocol::replay_snapshot_entries(std::move(snapshot), depth);
}

awaitable<void> subscribe(std::string symbol, std::string url, runtime::StopReader stop,
                          relay_protocol::Senders senders, bool luld_wanted) {
    // The connection and its stop watcher share state; one strand keeps them in turn.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto session = std::make_shared<Session>(std::move(symbol), std::move(url), std::move(stop),
                                             std::move(senders), luld_wanted);
    co_await asio::co_spawn(strand, run_session(std::move(session)), use_awaitable);
}

}  // namespace ostrane::ws_client
