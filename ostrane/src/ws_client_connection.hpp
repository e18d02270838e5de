#pragma once

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "logging.hpp"
#include "runtime/task.hpp"
#include "ws_client.hpp"
#include "ws_client_detail.hpp"
#include "ws_client_frames.hpp"

// One connection attempt of the WebSocket client over a stream layer: PlainLayer in
// ws_client_plain.cpp, TlsLayer in ws_client_tls.cpp. A layer provides
//   using Stream                      the byte stream under the WebSocket framing
//   static constexpr bool kTls
//   make(executor, session)           a new Connection<Stream>
//   secure(connection, url)           the TLS handshake (kTls only); throws on failure
//   truncated(error)                  whether the error is a peer that left without closing
// Every operation completes as a tuple; the opening steps throw the error themselves, so one
// completion style is instantiated per operation.
//
// The framing is read straight out of one receive buffer (ws_client_frames.hpp): a busy relay
// sends thousands of small frames a second, and a read operation per frame cost more than
// decoding and routing the document it carried.
namespace ostrane::ws_client::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

inline constexpr std::size_t kLargestMessage = 16 * 1024 * 1024;
// Each step of opening a connection (name resolution, TCP connect, TLS handshake, WebSocket
// handshake) gets this long against a peer or resolver that stalls.
inline constexpr auto kPhaseLimit = 10s;

// How long a closing handshake may take before the connection is simply dropped.
inline constexpr auto kCloseLimit = 1s;
inline constexpr std::size_t kLargestHandshakeReply = 16 * 1024;

inline void throw_if(const boost::system::error_code& error) {
    if (error) {
        throw boost::system::system_error(error);
    }
}

// Everything one connection attempt needs, shared with the stop watchers running beside it
// on the same strand.
template <class Stream>
struct Connection {
    Stream stream;
    bool stopping = false;  // a watcher saw the stop signal and ended the connection
    // Rung when name resolution, which nothing can interrupt, has an answer or must be
    // given up on; later, the limit of the closing handshake.
    asio::steady_timer bell;
    // Frames to the relay go out one write at a time, in the order they were sent: the
    // reading side answers pings while a stop watcher may be sending the close frame.
    std::deque<std::vector<std::uint8_t>> outgoing;
    bool writing = false;

    template <class... Args>
    explicit Connection(asio::any_io_executor ex, Args&&... args)
        : stream(ex, std::forward<Args>(args)...), bell(ex) {}

    void abort() {
        beast::get_lowest_layer(stream).socket().close();
        bell.cancel();
    }

    // Sends one frame after those already waiting. A frame queued behind a write under way
    // is left to that write's sender, so the result says only whether this caller's writes
    // went out.
    awaitable<boost::system::error_code> send(frames::Opcode opcode, std::string_view payload) {
        outgoing.push_back(frames::encode(opcode, payload, frames::make_mask()));
        if (writing) {
            co_return boost::system::error_code{};
        }
        writing = true;
        boost::system::error_code error;
        while (!outgoing.empty() && !error) {
            const std::vector<std::uint8_t> frame = std::move(outgoing.front());
            outgoing.pop_front();
            auto [write_error, n] = co_await asio::async_write(stream, asio::buffer(frame),
                                                               asio::as_tuple(use_awaitable));
            (void)n;
            error = write_error;
        }
        if (error) {
            outgoing.clear();
        }
        writing = false;
        co_return error;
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
    using Stream = typename Layer::Stream;
    using Conn = Connection<Stream>;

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

    // The opening handshake. Whatever the relay sent after its reply is left in `reader`.
    static awaitable<void> handshake(Conn& conn, const Url& url, frames::Reader& reader) {
        const std::string key = frames::make_key();
        http::request<http::empty_body> request{http::verb::get, url.target, 11};
        request.set(http::field::host, url.host_header);
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::sec_websocket_key, key);
        request.set(http::field::sec_websocket_version, "13");
        request.set(http::field::user_agent,
                    std::string("ostrane/") + std::string(config::kVersion));
        auto [write_error, written] =
            co_await http::async_write(conn.stream, request, asio::as_tuple(use_awaitable));
        (void)written;
        throw_if(write_error);

        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        parser.header_limit(kLargestHandshakeReply);
        auto [read_error, read] = co_await http::async_read_header(conn.stream, buffer, parser,
                                                                   asio::as_tuple(use_awaitable));
        (void)read;
        throw_if(read_error);
        const auto& reply = parser.get();
        if (reply.result() != http::status::switching_protocols) {
            throw std::runtime_error(
                fmt::format("The WebSocket handshake was declined by the remote peer (HTTP {} {})",
                            reply.result_int(), std::string(reply.reason())));
        }
        if (!beast::iequals(reply[http::field::upgrade], "websocket") ||
            !http::token_list(reply[http::field::connection]).exists("upgrade")) {
            throw std::runtime_error(
                "The WebSocket handshake reply does not upgrade the connection");
        }
        if (reply[http::field::sec_websocket_accept] != frames::accept_for(key)) {
            throw std::runtime_error(
                "The WebSocket handshake reply has a wrong Sec-WebSocket-Accept");
        }
        if (reply.count(http::field::sec_websocket_extensions) != 0 ||
            reply.count(http::field::sec_websocket_protocol) != 0) {
            throw std::runtime_error(
                "The WebSocket handshake reply names an extension or subprotocol not offered");
        }
        const auto rest = buffer.data();
        reader.append({static_cast<const std::uint8_t*>(rest.data()), rest.size()});
    }

    static awaitable<void> open(const std::shared_ptr<Conn>& conn_ptr, const Url& url,
                                frames::Reader& reader) {
        auto& conn = *conn_ptr;
        auto endpoints = co_await resolve(conn_ptr, url);
        auto& tcp = beast::get_lowest_layer(conn.stream);
        tcp.expires_after(kPhaseLimit);
        auto [connect_error, endpoint] =
            co_await tcp.async_connect(endpoints, asio::as_tuple(use_awaitable));
        (void)endpoint;
        throw_if(connect_error);
        if constexpr (Layer::kTls) {
            tcp.expires_after(kPhaseLimit);
            co_await Layer::secure(conn, url);
        }
        tcp.expires_after(kPhaseLimit);
        co_await handshake(conn, url, reader);
        tcp.expires_never();  // a quiet relay is never dropped
    }

    static awaitable<Step> run(SessionState& session, const Url& url) {
        auto ex = co_await asio::this_coro::executor;
        auto conn = Layer::make(ex, session);

        auto open_watch =
            watch_stop(session, conn, ex, false, [](std::shared_ptr<Conn> c) -> awaitable<void> {
                c->abort();
                co_return;
            });
        frames::Reader reader(kLargestMessage);
        std::string open_error;
        try {
            co_await open(conn, url, reader);
        } catch (const boost::system::system_error& e) {
            open_error = e.code().message();
        } catch (const std::runtime_error& e) {
            open_error = e.what();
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
        co_return co_await stream(session, conn, ex, reader);
    }

    static awaitable<Step> stream(SessionState& session, std::shared_ptr<Conn> conn,
                                  asio::any_io_executor ex, frames::Reader& reader) {
        const auto sub_ec = co_await conn->send(frames::Opcode::text,
                                                relay_protocol::subscribe_message(session.symbol));
        if (sub_ec) {
            log().warn("L2 WS subscribe send failed: {}", sub_ec.message());
            co_return Step::retry_quietly;
        }
        if (session.luld_wanted) {
            const auto luld_ec = co_await conn->send(
                frames::Opcode::text, relay_protocol::subscribe_luld_message(session.symbol));
            if (luld_ec) {
                log().warn("L2 WS LULD subscribe send failed: {}", luld_ec.message());
            }
        }
        log().info("L2 WS connected, subscribed to {}{}", session.symbol,
                   session.luld_wanted ? " (with LULD)" : "");
        std::uint64_t last_seq = 0;
        // The routing's own reader: the watcher below has the session's. A full channel holds
        // the routing only until the stop, so that the close can go ahead.
        runtime::StopReader routing_stop = session.stop;

        // On a stop the watcher sends the close frame; the reading below then waits for the
        // relay's answer, dropping what comes before it, and the watcher drops the connection
        // if no answer comes in time.
        std::string symbol = session.symbol;
        auto stream_watch = watch_stop(
            session, conn, ex, true, [symbol](std::shared_ptr<Conn> c) -> awaitable<void> {
                log().info("L2 WS task: shutdown signal for {}, closing", symbol);
                start_closing(*c);
                co_await c->send(frames::Opcode::close, {});
                c->bell.expires_after(kCloseLimit);
                auto [waited] = co_await c->bell.async_wait(asio::as_tuple(use_awaitable));
                (void)waited;
                c->abort();
            });
        struct EndWatch {
            std::shared_ptr<Watch> watch;
            ~EndWatch() { watch->end(); }
        } end_watch{stream_watch};

        // Once a close frame has gone out, only the relay's answer (its close frame, or the end
        // of the stream) is waited for, and then the attempt ends.
        bool closing = false;
        auto& socket = beast::get_lowest_layer(conn->stream).socket();
        ReadPacer pacer(ex, socket.native_handle());
        for (;;) {
            closing = closing || conn->stopping;
            const frames::Event event = reader.next();
            switch (event.kind) {
                case frames::Event::Kind::need_more: {
                    auto room = reader.prepare(0);
                    auto [ec, n] = co_await conn->stream.async_read_some(
                        asio::buffer(room.data(), room.size()), asio::as_tuple(use_awaitable));
                    reader.commit(n);
                    if (closing || conn->stopping) {
                        if (ec) {
                            co_return Step::end;
                        }
                        continue;
                    }
                    if (ec) {
                        if (ec != asio::error::eof && !Layer::truncated(ec)) {
                            log().error("L2 WS error: {}", ec.message());
                        }
                        co_return Step::reconnect;
                    }
                    continue;
                }
                case frames::Event::Kind::error:
                    if (closing) {
                        co_return Step::end;
                    }
                    log().error("L2 WS error: {}", event.error);
                    co_await close(*conn, kProtocolError);
                    co_return Step::reconnect;
                case frames::Event::Kind::close:
                    if (closing) {
                        co_return Step::end;
                    }
                    // The relay ends the connection: its close frame is answered, with its code.
                    co_await close(*conn, event.close_code);
                    co_return Step::reconnect;
                case frames::Event::Kind::ping:
                    if (!closing) {
                        // A failed answer shows on the next read.
                        co_await conn->send(frames::Opcode::pong, as_text(event.payload));
                    }
                    continue;
                case frames::Event::Kind::pong:
                    continue;
                case frames::Event::Kind::message:
                    break;
            }
            if (closing) {
                continue;
            }
            pacer.frame_read();
            if (event.text) {
                co_await handle_text(*conn, as_text(event.payload));
                continue;
            }
            auto decoded = l2_types::decode_envelope(event.payload);
            if (!decoded) {
                log().debug("Failed to decode msgpack L2 message: {}", decoded.error());
                continue;
            }
            track_sequence(last_seq, decoded->seq);
            const auto routing = co_await relay_protocol::dispatch(std::move(decoded->body),
                                                                   session.senders, &routing_stop);
            if (routing == relay_protocol::Routing::stop) {
                log().debug("Receiver dropped, closing WS");
                stream_watch->end();
                start_closing(*conn);
                const auto error = co_await conn->send(frames::Opcode::close, {});
                if (error) {
                    co_return Step::end;
                }
                closing = true;
            }
        }
    }

    static constexpr std::uint16_t kProtocolError = 1002;

    static std::string_view as_text(std::span<const std::uint8_t> bytes) {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }

    // From here every read of the connection ends within kCloseLimit.
    static void start_closing(Conn& conn) {
        beast::get_lowest_layer(conn.stream).expires_after(kCloseLimit);
    }

    // Answers the relay's close frame, or closes after a protocol fault, and drops the
    // connection.
    static awaitable<void> close(Conn& conn, std::uint16_t code) {
        // Codes that only stand for a missing or failed close are never sent.
        const bool sendable = code >= 1000 && code < 5000 && code != 1004 && code != 1005 &&
                              code != 1006 && code != 1015;
        std::string payload;
        if (sendable) {
            payload = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        }
        start_closing(conn);
        co_await conn.send(frames::Opcode::close, payload);
        conn.abort();
    }

    static awaitable<void> handle_text(Conn& conn, std::string_view text) {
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
            co_await conn.send(frames::Opcode::text, relay_protocol::kPongMessage);
        } else if (type != nullptr && *type == "Status") {
            log().debug("L2 WS status message: {}", text);
        } else {
            log().debug("L2 WS unknown text message: {}", text);
        }
    }
};

}  // namespace ostrane::ws_client::detail
