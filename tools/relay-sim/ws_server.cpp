/*
 * Accepts WebSocket clients over plain TCP or TLS and streams them the documents a Session
 * produces, mixed with periodic and injected frames. accept_loop makes one WsConnection per
 * socket; its run coroutine does the handshakes, then spawns read_loop and write_loop. The reader
 * feeds client messages to the session and queues replies in outbox_; the writer empties that
 * queue before sending anything else, and cancelling wake_ makes it look again. Both loops and
 * posted outside calls share the connection's strand, so the queue and the flags need no lock,
 * while shared text and lists in the ConnectionRecord are changed under its mutex.
 */
#include "ws_server.hpp"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <type_traits>

#include "control.hpp"
#include "logging.hpp"
#include "server_log.hpp"
#include "ws_frames.hpp"

namespace ostrane::relay_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using asio::awaitable;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kServerName = "ostrane-relay-sim";
// Time a client gets for the TLS and HTTP handshakes and for answering a close frame.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Clients only send short control messages.
constexpr std::size_t kMaxClientMessage = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

// Fires when due, then again one period later (skipping missed periods).
struct Every {
    std::optional<std::chrono::milliseconds> period;
    Clock::time_point next;

    // The first firing comes one full period after `start`, not at once.
    Every(std::optional<std::chrono::milliseconds> p, Clock::time_point start)
        : period(p), next(start + p.value_or(std::chrono::milliseconds(0))) {}

    bool due(Clock::time_point now) {
        if (!period || now < next) {
            return false;
        }
        // Stepping from the old due time keeps the rhythm when a call comes late. With a period of
        // 100 ms and 100 due, a call at 150 sets 200. A call at 350 would also give 200, which is
        // already past, so the next one becomes 450 and the missed ones are not made up in a
        // burst.
        next += *period;
        if (next <= now) {
            next = now + *period;
        }
        return true;
    }
    // Without a period this is the largest time point, so it drops out when the writer takes the
    // minimum of its deadlines.
    Clock::time_point when() const { return period ? next : Clock::time_point::max(); }
};

// One item for the writer. `code` matters only for close and close_reply, `data` only for the
// kinds that carry a payload.
struct Outgoing {
    enum class Kind { text, binary, ping, pong, close, close_reply, abort } kind;
    std::string data;
    std::uint16_t code = ws_frames::kNormalClosure;
};

// One client. After the HTTP upgrade the connection speaks WebSocket framing itself: a reader
// parses the client's frames and a single writer owns every byte that goes out (documents in
// batches, periodic and injected frames, pongs and close frames), so nothing interleaves.
template <bool Tls>
class WsConnection final : public ConnectionControl,
                           public std::enable_shared_from_this<WsConnection<Tls>> {
    using Stream = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  public:
    // The initializers depend on the order in which the members are declared: the timers take
    // their executor from stream_, and session_ is built from options_ once that has been moved
    // in.
    WsConnection(tcp::socket socket, asio::ssl::context* tls,
                 std::shared_ptr<const Options> options, std::shared_ptr<Registry> registry,
                 std::shared_ptr<ConnectionRecord> record)
        : stream_(make_stream(std::move(socket), tls)),
          wake_(stream_.get_executor()),
          stall_(stream_.get_executor()),
          options_(std::move(options)),
          registry_(std::move(registry)),
          record_(std::move(record)),
          session_(options_->session) {
        auto& accepted = beast::get_lowest_layer(stream_).socket();
        record_->socket = accepted.native_handle();
        // Control frames and paced documents should leave at once, not wait for the
        // acknowledgement of the previous segment.
        boost::system::error_code ignored;
        accepted.set_option(tcp::no_delay(true), ignored);
    }

    // Runs when the last coroutine or posted call lets go of the connection, whichever way it
    // ended, so it is the one place that marks the record as closed and wakes those waiting on the
    // registry.
    ~WsConnection() override {
        log()->info("conn {}: closed after {} documents", record_->id,
                    record_->documents_sent.load());
        record_->socket = -1;
        record_->open = false;
        registry_->notify();
    }

    // Separate from the constructor because shared_from_this() works only once a shared pointer
    // owns the object.
    void start() {
        asio::co_spawn(stream_.get_executor(), run(this->shared_from_this()), log_exception);
    }

    void send_text(std::string text) override { enqueue({Outgoing::Kind::text, std::move(text)}); }
    void send_binary(std::string bytes) override {
        enqueue({Outgoing::Kind::binary, std::move(bytes)});
    }
    void send_ping(std::string payload) override {
        // A control frame may carry at most 125 bytes, so a longer payload is cut off silently.
        payload.resize(std::min<std::size_t>(payload.size(), 125));
        enqueue({Outgoing::Kind::ping, std::move(payload)});
    }
    void close() override { enqueue({Outgoing::Kind::close, {}}); }
    void abort() override { enqueue({Outgoing::Kind::abort, {}}); }

  private:
    // The two stream types take different constructor arguments, so the branch has to be chosen at
    // compile time. `tls` must not be null when Tls is true and is not looked at otherwise.
    static Stream make_stream(tcp::socket socket, asio::ssl::context* tls) {
        if constexpr (Tls) {
            return Stream(std::move(socket), *tls);
        } else {
            return Stream(std::move(socket));
        }
    }

    tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }

    // Moves a call from any thread onto the connection's strand, where outbox_ may be touched.
    // Calls posted one after another keep their order. The captured pointer keeps the connection
    // alive until the call has run.
    void enqueue(Outgoing item) {
        asio::post(stream_.get_executor(),
                   [self = this->shared_from_this(), item = std::move(item)]() mutable {
                       // An abort skips the queue: it takes effect even while the writer is in the
                       // middle of a write or waiting for a close reply.
                       if (item.kind == Outgoing::Kind::abort) {
                           self->abort_now();
                           return;
                       }
                       self->outbox_.push_back(std::move(item));
                       self->wake_.cancel();
                   });
    }

    void abort_now() {
        if (ended_) {
            return;
        }
        // Set before the socket is closed, so that the loops, once woken by the failing
        // operations, know that the end came from this side. It also makes a second call, or a
        // later end_now(), do nothing.
        ended_ = true;
        // Cleared before the close, because the system may give the same descriptor number to
        // another socket right afterwards.
        record_->socket = -1;
        boost::system::error_code ignored;
        // A zero linger turns the close into a reset: the client sees a broken connection,
        // not an orderly end.
        socket().set_option(tcp::socket::linger(true, 0), ignored);
        socket().close(ignored);
        wake_.cancel();
        stall_.cancel();
    }

    // The orderly counterpart of abort_now(): shutdown lets data already written go out before the
    // connection ends. Whichever of the two runs first wins.
    void end_now() {
        if (ended_) {
            return;
        }
        ended_ = true;
        record_->socket = -1;
        boost::system::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
        wake_.cancel();
        stall_.cancel();
    }

    // Handshakes and HTTP upgrade. On an early return nothing else holds the connection, so it is
    // destroyed and its socket closes with it.
    awaitable<void> run(std::shared_ptr<WsConnection> self) {
        auto& lowest = beast::get_lowest_layer(stream_);
        // One deadline for the TLS handshake, the request and the response together; it is not
        // renewed between the steps.
        lowest.expires_after(kHandshakeTimeout);
        if constexpr (Tls) {
            auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, nothrow);
            if (ec) {
                log()->info("conn {}: TLS handshake failed: {}", record_->id, ec.message());
                co_return;
            }
        }
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        if (auto [ec, n] = co_await http::async_read(stream_, buffer, request, nothrow); ec) {
            log()->info("conn {}: no HTTP request: {}", record_->id, ec.message());
            co_return;
        }
        const auto [status, reason] = check(request);
        // The key travels in the query string, so the target is masked once here, before it
        // reaches the record and the log.
        const std::string target = mask_api_key(request.target());
        {
            std::lock_guard lock(record_->mutex);
            record_->target = target;
            record_->http_status = static_cast<int>(status);
        }
        // Called after the lock is released, so that a woken waiter can read the record at once.
        registry_->notify();
        log()->info("conn {} ({} {}): {} {} -> {} {}", record_->id, record_->transport,
                    record_->peer, std::string_view(request.method_string()), target,
                    static_cast<int>(status), reason);

        http::response<http::string_body> response{status, request.version()};
        response.set(http::field::server, kServerName);
        if (status == http::status::switching_protocols) {
            response.set(http::field::upgrade, "websocket");
            response.set(http::field::connection, "Upgrade");
            response.set(http::field::sec_websocket_accept,
                         ws_frames::accept_key(request[http::field::sec_websocket_key]));
        } else {
            response.set(http::field::content_type, "text/plain");
            response.keep_alive(false);
            response.body() = std::string(reason) + "\n";
            response.prepare_payload();
        }
        if (auto [ec, n] = co_await http::async_write(stream_, response, nothrow); ec) {
            co_return;
        }
        if (status != http::status::switching_protocols) {
            // Sends the TLS closing alert so the client can tell a complete reply from a cut
            // connection. The handshake deadline still applies here, so a silent client cannot
            // hold this up for long.
            if constexpr (Tls) {
                co_await stream_.async_shutdown(nothrow);
            }
            end_now();
            co_return;
        }
        // The stream's deadline would otherwise stay in force and end the connection 30 seconds
        // after it was accepted.
        lowest.expires_never();
        // Bytes the client sent right behind its request are already frames.
        std::string pending = beast::buffers_to_string(buffer.data());
        asio::co_spawn(stream_.get_executor(), read_loop(self, std::move(pending)), log_exception);
        asio::co_spawn(stream_.get_executor(), write_loop(self), log_exception);
    }

    // Decides the HTTP status. The order matters: a wrong path gives 404 before the key is looked
    // at, and a missing or wrong key gives 401 even when the upgrade headers are bad. The returned
    // texts are literals, so the views stay valid.
    std::pair<http::status, std::string_view> check(
        const http::request<http::string_body>& request) const {
        const auto target = urls::parse_origin_form(request.target());
        if (!target || target->encoded_path() != kWsPath) {
            return {http::status::not_found, "Not Found"};
        }
        if (!options_->api_keys.empty()) {
            const auto params = target->encoded_params();
            const auto key = params.find("api_key");
            const auto accepted = [&](std::string_view k) {
                return std::find(options_->api_keys.begin(), options_->api_keys.end(), k) !=
                       options_->api_keys.end();
            };
            // A key configured in its encoded form matches too.
            if (key == params.end() ||
                !(accepted((*key).value) || accepted((*key).value.decode()))) {
                return {http::status::unauthorized, "Unauthorized"};
            }
        }
        // is_upgrade covers the method, the HTTP version and the Connection and Upgrade headers;
        // the protocol version and the key have to be checked separately.
        if (!websocket::is_upgrade(request) ||
            request[http::field::sec_websocket_version] != "13" ||
            request[http::field::sec_websocket_key].empty()) {
            return {http::status::bad_request, "Bad Request (WebSocket upgrade expected)"};
        }
        return {http::status::switching_protocols, "Switching Protocols"};
    }

    // The pointer keeps the connection alive while the loop runs.
    awaitable<void> read_loop([[maybe_unused]] std::shared_ptr<WsConnection> self,
                              std::string input) {
        std::array<char, kReadChunk> chunk{};
        std::string message;
        std::optional<ws_frames::Opcode> message_kind;
        ws_frames::Frame frame;
        std::string error;
        while (!ended_) {
            // Tested before each frame, not just before each read, so frames already buffered in
            // `input` are left unhandled as well once the limit is reached.
            if (stall_due()) {
                co_await stall();
                break;
            }
            std::size_t consumed = 0;
            const auto parsed = ws_frames::parse(input, kMaxClientMessage, frame, consumed, error);
            // One read may bring several frames or part of one. Buffered frames are used up first,
            // and the socket is read only when the rest is not a whole frame.
            if (parsed == ws_frames::Parse::incomplete) {
                const bool read = co_await read_more(input, chunk);
                if (!read) {
                    break;
                }
                continue;
            }
            if (parsed == ws_frames::Parse::error) {
                log()->info("conn {}: protocol error: {}", record_->id, error);
                close_with(ws_frames::kProtocolError);
                break;
            }
            input.erase(0, consumed);
            if (!on_frame(frame, message, message_kind)) {
                break;
            }
        }
        // Set however reading ended, and the writer is woken to notice it. The writer looks at the
        // outbox first, so a close frame queued just before this still goes out.
        reading_done_ = true;
        wake_.cancel();
    }

    // frames_received counts whole data messages, not fragments, pings or pongs. A limit of 0
    // stalls before the first read.
    bool stall_due() const {
        return options_->stall_after && record_->frames_received >= *options_->stall_after;
    }

    // Reads nothing more until the connection ends.
    awaitable<void> stall() {
        log()->info("conn {}: stalling: no more reads after {} frames", record_->id,
                    record_->frames_received.load());
        // This time never comes, so the wait ends only when stall_ is cancelled, which happens
        // when the connection ends or the writer stops.
        stall_.expires_at(Clock::time_point::max());
        co_await stall_.async_wait(nothrow);
    }

    // Appends what the client sent next to `input`; false once the connection has ended.
    awaitable<bool> read_more(std::string& input, std::array<char, kReadChunk>& chunk) {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), nothrow);
        if (ec) {
            // After abort_now() or end_now() the read fails because this side closed the socket,
            // which is not worth reporting as the client's doing.
            if (!ended_) {
                log()->info("conn {}: connection ended: {}", record_->id, ec.message());
            }
            co_return false;
        }
        input.append(chunk.data(), n);
        co_return true;
    }

    // Handles one whole frame; false when reading ends with it. A data message arrives in
    // fragments, put together in `message` while `message_kind` holds its opcode.
    bool on_frame(const ws_frames::Frame& frame, std::string& message,
                  std::optional<ws_frames::Opcode>& message_kind) {
        using ws_frames::Opcode;
        // Pings and pongs may arrive between the fragments of a message, so they are handled
        // without touching `message` or `message_kind`.
        if (frame.opcode == Opcode::ping || frame.opcode == Opcode::pong) {
            on_control_frame(frame);
            return true;
        }
        if (frame.opcode == Opcode::close) {
            on_close_frame(frame);
            return false;
        }
        return on_data_frame(frame, message, message_kind);
    }

    void on_close_frame(const ws_frames::Frame& frame) {
        // The code is the first two payload bytes, high byte first: 3 and 232 give 1000. The casts
        // keep bytes above 127 from turning negative. A frame without a code is logged as 0 and
        // answered with a normal closure.
        const int code = frame.payload.size() >= 2
                             ? (static_cast<std::uint8_t>(frame.payload[0]) << 8) |
                                   static_cast<std::uint8_t>(frame.payload[1])
                             : 0;
        log()->info("conn {}: close frame from client (code {})", record_->id, code);
        // No wake-up is needed here: on_frame returns false, and read_loop cancels wake_ as it
        // leaves.
        outbox_.push_back(
            {Outgoing::Kind::close_reply,
             {},
             code != 0 ? static_cast<std::uint16_t>(code) : ws_frames::kNormalClosure});
    }

    bool on_data_frame(const ws_frames::Frame& frame, std::string& message,
                       std::optional<ws_frames::Opcode>& message_kind) {
        using ws_frames::Opcode;
        // Catches both mistakes in one test: a continuation with no message begun, and a new text
        // or binary frame while one is still unfinished.
        if ((frame.opcode == Opcode::continuation) != message_kind.has_value()) {
            log()->info("conn {}: protocol error: unexpected {} frame", record_->id,
                        frame.opcode == Opcode::continuation ? "continuation" : "data");
            close_with(ws_frames::kProtocolError);
            return false;
        }
        if (!message_kind) {
            message_kind = frame.opcode;
            message.clear();
        }
        message += frame.payload;
        // parse() limits a single frame only. Two fragments of 40 KiB each pass there, but their
        // sum is over 64 KiB and is refused here.
        if (message.size() > kMaxClientMessage) {
            log()->info("conn {}: message over {} bytes", record_->id, kMaxClientMessage);
            close_with(ws_frames::kMessageTooBig);
            return false;
        }
        if (frame.fin) {
            ++record_->frames_received;
            if (*message_kind == Opcode::text) {
                on_text(std::move(message));
            } else {
                log()->info("conn {}: binary frame, {} bytes", record_->id, message.size());
            }
            // Lets the next message begin. clear() is needed because `message` may have been moved
            // from, which leaves its content unspecified.
            message_kind.reset();
            message.clear();
            registry_->notify();
        }
        return true;
    }

    // Queues a close frame that this side starts. The callers stop reading right after it, so the
    // writer sends it without waiting for an answer.
    void close_with(std::uint16_t code) {
        outbox_.push_back({Outgoing::Kind::close, {}, code});
        wake_.cancel();
    }

    void on_control_frame(const ws_frames::Frame& frame) {
        const bool ping = frame.opcode == ws_frames::Opcode::ping;
        {
            std::lock_guard lock(record_->mutex);
            (ping ? record_->ping_payloads : record_->pong_payloads).push_back(frame.payload);
        }
        registry_->notify();
        log()->info("conn {}: {} frame \"{}\"", record_->id, ping ? "ping" : "pong",
                    mask_api_key(frame.payload));
        if (ping) {
            // A pong has to carry the same payload as the ping it answers.
            outbox_.push_back({Outgoing::Kind::pong, frame.payload});
            wake_.cancel();
        }
    }

    // Applies the message to the session, then copies the outcome into the record under the lock.
    // on_data_frame notifies the registry after this returns, when the lock is free again.
    void on_text(std::string text) {
        log()->info("conn {}: text frame {}", record_->id, mask_api_key(text));
        session_.apply(parse_control(text));
        std::lock_guard lock(record_->mutex);
        record_->text_frames.push_back(std::move(text));
        record_->symbols = session_.symbols();
        // The message may have changed what is subscribed, and a writer with nothing to send could
        // otherwise sleep on without seeing it.
        wake_.cancel();
    }

    // Writes the bytes in `out_`; false once the connection is gone.
    awaitable<bool> flush() {
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_), nothrow);
        // Emptied on failure too, so no stale bytes can lead the next write; the string's capacity
        // is usually kept for reuse. Only the writer's coroutine touches out_, so it cannot change
        // during the write.
        out_.clear();
        if (ec) {
            if (!ended_ && !reading_done_) {
                log()->info("conn {}: write failed: {}", record_->id, ec.message());
            }
            co_return false;
        }
        co_return true;
    }

    awaitable<bool> write_frame(ws_frames::Opcode opcode, std::string_view payload) {
        ws_frames::append(out_, opcode, payload);
        co_return co_await flush();
    }

    // A close frame, then the end of the connection once the client answers, leaves, or has
    // had time enough to.
    awaitable<void> close_gracefully(std::uint16_t code) {
        ws_frames::append_close(out_, code);
        const bool written = co_await flush();
        if (written && !reading_done_) {
            wake_.expires_after(kHandshakeTimeout);
            // wake_ is also cancelled by queued items and incoming messages, so one wait may end
            // early. The loop therefore tests the flags and the expiry again, and cancelling
            // leaves the expiry as it was. Items queued meanwhile are not sent, since nothing may
            // follow a close frame.
            while (!reading_done_ && !ended_ && Clock::now() < wake_.expiry()) {
                co_await wake_.async_wait(nothrow);
            }
        }
        end_now();
    }

    // A reset throws away what the kernel has not delivered yet; waiting (a little) until the
    // client has acknowledged everything keeps the documents counted as sent delivered.
    awaitable<void> drain_send_queue() {
        asio::steady_timer pause(stream_.get_executor());
        // At most 2000 pauses of 1 ms, so about two seconds, unless the client leaves or the
        // connection ends sooner.
        for (int i = 0; i < 2000 && !ended_ && !reading_done_; ++i) {
            int queued = 0;
            // SIOCOUTQ gives the number of bytes in the socket's send queue that the peer has not
            // acknowledged; zero means all have arrived at the client's end.
            if (::ioctl(socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued == 0) {
                break;
            }
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(nothrow);
        }
    }

    // False when the connection is over.
    awaitable<bool> send_outgoing(Outgoing item) {
        switch (item.kind) {
            case Outgoing::Kind::text:
                co_return co_await write_frame(ws_frames::Opcode::text, item.data);
            case Outgoing::Kind::binary:
                co_return co_await write_frame(ws_frames::Opcode::binary, item.data);
            case Outgoing::Kind::ping:
                co_return co_await write_frame(ws_frames::Opcode::ping, item.data);
            case Outgoing::Kind::pong:
                co_return co_await write_frame(ws_frames::Opcode::pong, item.data);
            case Outgoing::Kind::close:
                log()->info("conn {}: closing (code {})", record_->id, item.code);
                co_await close_gracefully(item.code);
                co_return false;
            // The client has already sent its close frame, so the connection can end right after
            // the answer, without the wait in close_gracefully().
            case Outgoing::Kind::close_reply:
                ws_frames::append_close(out_, item.code);
                co_await flush();
                end_now();
                co_return false;
            case Outgoing::Kind::abort:
                abort_now();
                co_return false;
        }
        co_return false;
    }

    // What write_loop does next: `more` goes on as before, `done` sends no more documents but
    // keeps the connection open, `stop` leaves the loop.
    enum class Sent { more, done, stop };

    // Up to `n` documents from the session, in one write.
    awaitable<Sent> send_documents(std::uint32_t n) {
        std::uint64_t documents = 0;
        std::uint64_t malformed = 0;
        Produced last = Produced::document;
        // Ends at `n` documents or once 64 KiB are collected, whichever comes first. The size is
        // tested before a document is added, so the last one may take the batch over it.
        for (std::uint32_t i = 0; i < n && out_.size() < kBatchBytes; ++i) {
            last = session_.next(document_, Clock::now());
            if (last != Produced::document && last != Produced::malformed) {
                break;
            }
            // Malformed documents still go out in a valid frame and count towards `n`; they are
            // only tallied apart.
            ws_frames::append(out_, ws_frames::Opcode::binary, document_);
            ++(last == Produced::document ? documents : malformed);
        }
        // Documents collected before the session said finished, drop or abort are written first;
        // `last` is acted on afterwards.
        if (!out_.empty()) {
            const auto bytes = out_.size();
            record_->write_pending = true;
            const bool ok = co_await flush();
            record_->write_pending = false;
            if (!ok) {
                co_return Sent::stop;
            }
            // Counted only after the write succeeded, so a failed batch does not show up in the
            // record. The bytes include the frame headers.
            record_->bytes_sent += bytes;
            record_->malformed_sent += malformed;
            record_->last_seq = session_.last_seq();
            record_->documents_sent += documents;
        }
        switch (last) {
            case Produced::document:
            case Produced::malformed:
            case Produced::idle:
                co_return Sent::more;
            case Produced::finished:
                log()->info("conn {}: done sending after {} documents", record_->id,
                            session_.documents());
                // Without this option the connection stays open after the last document, and
                // periodic and injected frames go on.
                if (options_->close_when_done) {
                    co_await close_gracefully(ws_frames::kNormalClosure);
                    co_return Sent::stop;
                }
                co_return Sent::done;
            case Produced::drop:
                log()->info("conn {}: dropping the connection after {} documents", record_->id,
                            session_.documents());
                co_await close_gracefully(ws_frames::kNormalClosure);
                co_return Sent::stop;
            case Produced::abort:
                log()->info("conn {}: resetting the connection after {} documents", record_->id,
                            session_.documents());
                // Has to come before abort_now(), whose reset would throw away documents that were
                // just counted as sent.
                co_await drain_send_queue();
                abort_now();
                co_return Sent::stop;
        }
        co_return Sent::more;
    }

    // Each round does the first thing that applies: a queued item, the end of the client, a
    // periodic frame, a batch of documents, or sleep. After a write it starts over, so an injected
    // frame waits for one write at most, even while documents stream without a pause.
    awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<WsConnection> self) {
        Pacer pacer(options_->rate, options_->burst);
        bool done = false;
        std::uint64_t pings = 0;
        const auto start = Clock::now();
        Every ping(options_->ping_every, start);
        Every status(options_->status_every, start);
        Every ws_ping(options_->ws_ping_every, start);

        while (!ended_) {
            if (!outbox_.empty()) {
                Outgoing item = std::move(outbox_.front());
                outbox_.pop_front();
                if (!co_await send_outgoing(std::move(item))) {
                    break;
                }
                continue;
            }
            // Reached only with an empty outbox, so an answer to a close frame or a protocol error
            // has already gone out.
            if (reading_done_) {
                // The client left without a close frame.
                end_now();
                break;
            }
            const auto now = Clock::now();
            if (ping.due(now)) {
                if (!co_await write_frame(ws_frames::Opcode::text, R"({"type":"Ping"})")) {
                    break;
                }
                continue;
            }
            if (status.due(now)) {
                const auto text = fmt::format(
                    R"({{"type":"Status","message":"relay simulator running","documents_sent":{}}})",
                    record_->documents_sent.load());
                if (!co_await write_frame(ws_frames::Opcode::text, text)) {
                    break;
                }
                continue;
            }
            if (ws_ping.due(now)) {
                // The payloads are ping-1, ping-2 and so on, which lets a pong be matched to its
                // ping.
                if (!co_await write_frame(ws_frames::Opcode::ping,
                                          fmt::format("ping-{}", ++pings))) {
                    break;
                }
                continue;
            }
            // Once `done` is set this stays false for good, so a later subscription does not start
            // the documents again.
            const bool sending = !done && session_.subscribed();
            if (sending) {
                // Unpaced, documents go out in large batches: one write for many frames.
                const std::uint32_t n =
                    pacer.unpaced() ? std::max(options_->burst, kUnpacedBatch) : pacer.due(now);
                record_->publish_schedule(pacer, options_->session.count);
                if (n > 0) {
                    const Sent result = co_await send_documents(n);
                    if (result == Sent::stop) {
                        break;
                    }
                    done = result == Sent::done;
                    continue;
                }
            }
            // The nearest of the periodic times, plus the next document's when sending at a pace.
            // If nothing is planned this is the largest time point, and the writer sleeps until
            // somebody cancels wake_.
            auto deadline = std::min({ping.when(), status.when(), ws_ping.when()});
            if (sending && !pacer.unpaced()) {
                deadline = std::min(deadline, pacer.next_due());
            }
            wake_.expires_at(deadline);
            // No wake-up gets lost: nothing suspends between the check of the outbox above and
            // this wait, so on the shared strand no item can be queued in between.
            co_await wake_.async_wait(nothrow);
        }
        // Frees a reader parked in stall(). A loop that broke off on a failed write has called
        // neither end_now() nor abort_now(), so the reader would otherwise hold the connection
        // forever.
        stall_.cancel();
    }

    static constexpr std::uint32_t kUnpacedBatch = 1024;
    static constexpr std::size_t kBatchBytes = 64 * 1024;

    // Declared before the timers because they are built from its executor.
    Stream stream_;
    asio::steady_timer wake_;   // the writer sleeps on it; cancelled to wake it early
    asio::steady_timer stall_;  // a stalled reader sleeps on it
    std::shared_ptr<const Options> options_;
    std::shared_ptr<Registry> registry_;
    std::shared_ptr<ConnectionRecord> record_;
    // The reader applies client messages to it and the writer draws documents from it; the shared
    // strand keeps the two apart.
    Session session_;
    // Touched only on the connection's strand. Calls from outside get here through enqueue().
    std::deque<Outgoing> outbox_;
    std::string document_;       // reused for every document
    std::string out_;            // bytes of the next write, reused
    bool ended_ = false;         // the socket is closed (or being reset)
    bool reading_done_ = false;  // the client closed, left, or broke the connection
};

}  // namespace

// Shared by the WsServer and its accept loop, which may outlast it. `executor` has to be declared
// before `acceptor`, whose strand is made from it.
struct WsServer::State {
    State(asio::any_io_executor ex, tcp::endpoint ep, std::shared_ptr<asio::ssl::context> t,
          std::shared_ptr<const Options> o, std::shared_ptr<Registry> r)
        : executor(std::move(ex)),
          acceptor(asio::make_strand(executor)),
          endpoint(std::move(ep)),
          tls(std::move(t)),
          options(std::move(o)),
          registry(std::move(r)) {}

    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    tcp::endpoint endpoint;
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<const Options> options;
    std::shared_ptr<Registry> registry;

    static awaitable<void> accept_loop(std::shared_ptr<State> state, std::string transport);
};

awaitable<void> WsServer::State::accept_loop(std::shared_ptr<State> state, std::string transport) {
    for (;;) {
        // The new socket gets a strand of its own, which its connection then uses for everything
        // it does.
        auto [ec, socket] =
            co_await state->acceptor.async_accept(asio::make_strand(state->executor), nothrow);
        // stop() closes the acceptor, which cancels a waiting accept. The second test covers a
        // close that came while the loop was busy or pausing after an error; a socket accepted
        // just then is dropped.
        if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) {
            co_return;
        }
        if (ec) {
            // Out of descriptors, say: wait a little instead of spinning on the error.
            log()->warn("accept failed: {}", ec.message());
            asio::steady_timer pause(state->acceptor.get_executor(),
                                     std::chrono::milliseconds(100));
            co_await pause.async_wait(nothrow);
            continue;
        }
        boost::system::error_code peer_error;
        // Fails when the client has already gone. The connection is still recorded, with "?" as
        // its peer, and its handshake then fails in the usual way.
        const auto peer = socket.remote_endpoint(peer_error);
        auto record = state->registry->add(transport, peer_error ? "?" : endpoint_text(peer));
        if (state->tls) {
            auto connection = std::make_shared<WsConnection<true>>(
                std::move(socket), state->tls.get(), state->options, state->registry, record);
            // Set before start(), so the record already leads to the connection when its first
            // coroutine begins.
            record->control = connection;
            connection->start();
        } else {
            auto connection = std::make_shared<WsConnection<false>>(
                std::move(socket), nullptr, state->options, state->registry, record);
            record->control = connection;
            connection->start();
        }
    }
}

WsServer::WsServer(asio::any_io_executor executor, tcp::endpoint endpoint,
                   std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<const Options> options,
                   std::shared_ptr<Registry> registry)
    : state_(std::make_shared<State>(std::move(executor), std::move(endpoint), std::move(tls),
                                     std::move(options), std::move(registry))) {}

WsServer::~WsServer() {
    stop();
}

// The calls below take no error code, so a bad address or a port in use throws
// boost::system::system_error to the caller, and no accept loop is started.
void WsServer::start() {
    auto& acceptor = state_->acceptor;
    acceptor.open(state_->endpoint.protocol());
    // Must come before bind(): it lets a restarted server take a port that old connections still
    // occupy in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (state_->endpoint.address().is_v6()) {
        // Keeps an IPv6 listener from also claiming the port for IPv4, so that an IPv4 listener
        // can use the same port number beside it.
        acceptor.set_option(asio::ip::v6_only(true));
    }
    acceptor.bind(state_->endpoint);
    acceptor.listen();
    // If port 0 was asked for, the system has picked one by now. Reading it back gives
    // local_endpoint() and url() the real port.
    state_->endpoint = acceptor.local_endpoint();
    asio::co_spawn(acceptor.get_executor(), State::accept_loop(state_, state_->tls ? "wss" : "ws"),
                   log_exception);
}

// Returns before the acceptor is closed, because the close has to run on the acceptor's strand.
// The captured pointer keeps the state alive until then, even when the destructor made the call.
// Connections already accepted are not ended.
void WsServer::stop() {
    asio::post(state_->acceptor.get_executor(), [state = state_] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
}

// Before start() this is the endpoint that was asked for, whose port may still be 0.
tcp::endpoint WsServer::local_endpoint() const {
    return state_->endpoint;
}

std::string WsServer::url() const {
    return fmt::format("{}://{}{}", state_->tls ? "wss" : "ws", endpoint_text(state_->endpoint),
                       kWsPath);
}

}  // namespace ostrane::relay_sim
