#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config.hpp"
#include "logging.hpp"
#include "runtime/task.hpp"
#include "ws_client.hpp"
#include "ws_client_detail.hpp"

// One connection attempt of the WebSocket client over a stream layer: PlainLayer in
// ws_client_plain.cpp, TlsLayer in ws_client_tls.cpp. A layer provides
//   using Ws                          the WebSocket stream type
//   static constexpr bool kTls
//   make(executor, session)           a new Connection<Ws>
//   secure(connection, url)           the TLS handshake (kTls only); throws on failure
//   truncated(error)                  whether the error is a peer that left without closing
// Every operation completes as a tuple; the opening steps throw the error themselves, so one
// completion style is instantiated per operation.
namespace ostrane::ws_client::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

inline constexpr std::size_t kLargestMessage = 16 * 1024 * 1024;
// Each step of opening a connection (name resolution, TCP connect, TLS handshake, WebSocket
// handshake) gets this long against a peer or resolver that stalls.
inline constexpr auto kPhaseLimit = 10s;

inline websocket::stream_base::timeout client_timeouts() {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 10s;                        // also bounds the closing handshake
    t.idle_timeout = websocket::stream_base::none();  // a quiet relay is never dropped
    t.keep_alive_pings = false;
    return t;
}

inline void throw_if(const boost::system::error_code& error) {
    if (error) {
        throw boost::system::system_error(error);
    }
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

template <class Layer>
struct Attempt {
    using Ws = typename Layer::Ws;
    using Conn = Connection<Ws>;

    // While a phase is under way, a change of the stop signal aborts it: `on_stop` runs on the
    // strand and makes the phase's pending operation fail.
    template <class OnStop>
    static std::shared_ptr<Watch> watch_stop(SessionState& session,
                                             const std::shared_ptr<Conn>& conn,
                                             asio::any_io_executor ex, bool only_true,
                                             OnStop on_stop) {
        auto watch = std::make_shared<Watch>();
        asio::co_spawn(
            ex,
            [](std::shared_ptr<Conn> c, std::shared_ptr<Watch> watch, runtime::StopReader stop,
               bool only_true, OnStop on_stop) -> awaitable<void> {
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
            }(conn, watch, session.stop, only_true, std::move(on_stop)),
            asio::bind_cancellation_slot(watch->signal.slot(), runtime::release_later(ex, watch)));
        return watch;
    }

    // Throws on failure, on a stop (the watcher has closed the connection) and past the limit.
    static awaitable<asio::ip::tcp::resolver::results_type> resolve(
        const std::shared_ptr<Conn>& conn, const Url& url) {
        auto resolution = std::make_shared<Resolution>();
        asio::co_spawn(
            conn->bell.get_executor(),
            resolve_in_background(std::weak_ptr<Conn>(conn), resolution, url.host, url.port),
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

    static awaitable<void> open(const std::shared_ptr<Conn>& conn_ptr, const Url& url) {
        auto& conn = *conn_ptr;
        auto endpoints = co_await resolve(conn_ptr, url);
        auto& tcp = beast::get_lowest_layer(conn.ws);
        tcp.expires_after(kPhaseLimit);
        auto [connect_error, endpoint] =
            co_await tcp.async_connect(endpoints, asio::as_tuple(use_awaitable));
        (void)endpoint;
        throw_if(connect_error);
        if constexpr (Layer::kTls) {
            tcp.expires_after(kPhaseLimit);
            co_await Layer::secure(conn, url);
        }
        // From here the WebSocket stream keeps its own time limits (the handshake's too).
        tcp.expires_never();
        conn.ws.set_option(client_timeouts());
        conn.ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent,
                    std::string("ostrane/") + std::string(config::kVersion));
        }));
        conn.ws.read_message_max(kLargestMessage);
        auto [handshake_error] = co_await conn.ws.async_handshake(url.host_header, url.target,
                                                                  asio::as_tuple(use_awaitable));
        throw_if(handshake_error);
    }

    static awaitable<Step> run(SessionState& session, const Url& url) {
        auto ex = co_await asio::this_coro::executor;
        auto conn = Layer::make(ex, session);

        auto open_watch =
            watch_stop(session, conn, ex, false, [](std::shared_ptr<Conn> c) -> awaitable<void> {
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
            log().info("L2 WS task: shutdown during connect for {}", session.symbol);
            co_return Step::end;
        }
        if (!open_error.empty()) {
            log().warn("L2 WS connect failed ({}): {}", relay_protocol::mask_api_key(session.url),
                       open_error);
            co_return Step::reconnect;
        }
        co_return co_await stream(session, conn, ex);
    }

    static awaitable<Step> stream(SessionState& session, std::shared_ptr<Conn> conn,
                                  asio::any_io_executor ex) {
        auto& ws = conn->ws;
        ws.text(true);
        auto [sub_ec, sub_n] =
            co_await ws.async_write(asio::buffer(relay_protocol::subscribe_message(session.symbol)),
                                    asio::as_tuple(use_awaitable));
        (void)sub_n;
        if (sub_ec) {
            log().warn("L2 WS subscribe send failed: {}", sub_ec.message());
            co_return Step::retry_quietly;
        }
        if (session.luld_wanted) {
            auto [luld_ec, luld_n] = co_await ws.async_write(
                asio::buffer(relay_protocol::subscribe_luld_message(session.symbol)),
                asio::as_tuple(use_awaitable));
            (void)luld_n;
            if (luld_ec) {
                log().warn("L2 WS LULD subscribe send failed: {}", luld_ec.message());
            }
        }
        log().info("L2 WS connected, subscribed to {}{}", session.symbol,
                   session.luld_wanted ? " (with LULD)" : "");
        std::uint64_t last_seq = 0;

        std::string symbol = session.symbol;
        auto stream_watch = watch_stop(
            session, conn, ex, true, [symbol](std::shared_ptr<Conn> c) -> awaitable<void> {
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
        ReadPacer pacer(ws.get_executor(), beast::get_lowest_layer(ws).socket().native_handle());
        for (;;) {
            buffer.clear();
            auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
            (void)n;
            pacer.frame_read();
            if (conn->stopping) {
                co_return Step::end;
            }
            if (ec) {
                if (ec != websocket::error::closed && ec != asio::error::eof &&
                    !Layer::truncated(ec)) {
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
            if (co_await dispatch_l2_message(std::move(decoded->body), session.senders) ==
                relay_protocol::Routing::stop) {
                log().debug("Receiver dropped, closing WS");
                stream_watch->end();
                co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(use_awaitable));
                co_return Step::end;
            }
        }
    }

    static awaitable<void> handle_text(Ws& ws, std::string_view text) {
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
};

}  // namespace ostrane::ws_client::detail
