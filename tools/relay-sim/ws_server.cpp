#include "ws_server.hpp"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <deque>
#include <type_traits>

#include "control.hpp"
#include "logging.hpp"

namespace ostrane::relay_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kServerName = "ostrane-relay-sim";
// Time a client gets for the TLS and HTTP handshakes and for answering a close frame.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Clients only send short control messages.
constexpr std::size_t kMaxClientMessage = 64 * 1024;

std::shared_ptr<spdlog::logger> log() {
    return logging::get("ostrane::relay_sim");
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                           : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

void log_exception(std::exception_ptr error) {
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log()->error("connection task failed: {}", e.what());
    }
}

int from_hex(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && from_hex(text[i + 1]) >= 0 &&
            from_hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(from_hex(text[i + 1]) * 16 + from_hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        }
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return std::nullopt;
}

// Fires when due, then again one period later (skipping missed periods).
struct Every {
    std::optional<std::chrono::milliseconds> period;
    Clock::time_point next;

    Every(std::optional<std::chrono::milliseconds> p, Clock::time_point start)
        : period(p), next(start + p.value_or(std::chrono::milliseconds(0))) {}

    bool due(Clock::time_point now) {
        if (!period || now < next) {
            return false;
        }
        next += *period;
        if (next <= now) {
            next = now + *period;
        }
        return true;
    }
    Clock::time_point when() const { return period ? next : Clock::time_point::max(); }
};

struct Outgoing {
    enum class Kind { text, binary, ping, close, abort } kind;
    std::string data;
};

template <bool Tls>
class WsConnection final : public ConnectionControl,
                           public std::enable_shared_from_this<WsConnection<Tls>> {
    using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
    using Stream = websocket::stream<Next>;

  public:
    WsConnection(tcp::socket socket, asio::ssl::context* tls,
                 std::shared_ptr<const Options> options, std::shared_ptr<Registry> registry,
                 std::shared_ptr<ConnectionRecord> record)
        : ws_(make_stream(std::move(socket), tls)),
          wake_(ws_.get_executor()),
          stall_(ws_.get_executor()),
          options_(std::move(options)),
          registry_(std::move(registry)),
          record_(std::move(record)),
          session_(options_->session) {
        record_->socket = beast::get_lowest_layer(ws_).socket().native_handle();
    }

    ~WsConnection() override {
        log()->info("conn {}: closed after {} documents", record_->id,
                    record_->documents_sent.load());
        record_->socket = -1;
        record_->open = false;
        registry_->notify();
    }

    void start() {
        asio::co_spawn(ws_.get_executor(), run(this->shared_from_this()), log_exception);
    }

    void send_text(std::string text) override { enqueue({Outgoing::Kind::text, std::move(text)}); }
    void send_binary(std::string bytes) override {
        enqueue({Outgoing::Kind::binary, std::move(bytes)});
    }
    void send_ping(std::string payload) override {
        enqueue({Outgoing::Kind::ping, std::move(payload)});
    }
    void close() override { enqueue({Outgoing::Kind::close, {}}); }
    void abort() override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->abort_now(); });
    }

  private:
    static Stream make_stream(tcp::socket socket, asio::ssl::context* tls) {
        if constexpr (Tls) {
            return Stream(std::move(socket), *tls);
        } else {
            return Stream(std::move(socket));
        }
    }

    void enqueue(Outgoing item) {
        asio::post(ws_.get_executor(),
                   [self = this->shared_from_this(), item = std::move(item)]() mutable {
                       self->outbox_.push_back(std::move(item));
                       self->wake_.cancel();
                   });
    }

    void abort_now() {
        if (finished_) {
            return;
        }
        finished_ = true;
        record_->socket = -1;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        boost::system::error_code ignored;
        // A zero linger turns the close into a reset: the client sees a broken connection,
        // not an orderly end.
        socket.set_option(tcp::socket::linger(true, 0), ignored);
        socket.close(ignored);
        wake_.cancel();
        stall_.cancel();
    }

    awaitable<void> run(std::shared_ptr<WsConnection> self) {
        auto& lowest = beast::get_lowest_layer(ws_);
        lowest.expires_after(kHandshakeTimeout);
        if constexpr (Tls) {
            auto [ec] =
                co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, nothrow);
            if (ec) {
                log()->info("conn {}: TLS handshake failed: {}", record_->id, ec.message());
                co_return;
            }
        }
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        if (auto [ec, n] = co_await http::async_read(ws_.next_layer(), buffer, request, nothrow);
            ec) {
            log()->info("conn {}: no HTTP request: {}", record_->id, ec.message());
            co_return;
        }
        const auto [status, reason] = check(request);
        const std::string target = mask_api_key(request.target());
        {
            std::lock_guard lock(record_->mutex);
            record_->target = target;
            record_->http_status = static_cast<int>(status);
        }
        registry_->notify();
        log()->info("conn {} ({} {}): {} {} -> {} {}", record_->id, record_->transport,
                    record_->peer, std::string_view(request.method_string()), target,
                    static_cast<int>(status), reason);
        if (status != http::status::switching_protocols) {
            co_await refuse(request, status, reason);
            co_return;
        }

        lowest.expires_never();
        ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout,
                                                       websocket::stream_base::none(), false});
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, kServerName);
        }));
        ws_.read_message_max(kMaxClientMessage);
        ws_.control_callback([this](websocket::frame_type kind, std::string_view payload) {
            on_control_frame(kind, payload);
        });
        if (auto [ec] = co_await ws_.async_accept(request, nothrow); ec) {
            log()->info("conn {}: WebSocket accept failed: {}", record_->id, ec.message());
            co_return;
        }
        asio::co_spawn(ws_.get_executor(), read_loop(self), log_exception);
        asio::co_spawn(ws_.get_executor(), write_loop(self), log_exception);
    }

    std::pair<http::status, std::string_view> check(
        const http::request<http::string_body>& request) const {
        const std::string_view target = request.target();
        if (target.substr(0, target.find('?')) != kWsPath) {
            return {http::status::not_found, "Not Found"};
        }
        if (!options_->api_keys.empty()) {
            const auto key = query_value(target, "api_key");
            const auto accepted = [&](std::string_view k) {
                return std::find(options_->api_keys.begin(), options_->api_keys.end(), k) !=
                       options_->api_keys.end();
            };
            if (!key || !(accepted(*key) || accepted(percent_decoded(*key)))) {
                return {http::status::unauthorized, "Unauthorized"};
            }
        }
        if (!websocket::is_upgrade(request)) {
            return {http::status::bad_request, "Bad Request (WebSocket upgrade expected)"};
        }
        return {http::status::switching_protocols, "Switching Protocols"};
    }

    awaitable<void> refuse(const http::request<http::string_body>& request, http::status status,
                           std::string_view reason) {
        http::response<http::string_body> response{status, request.version()};
        response.set(http::field::server, kServerName);
        response.set(http::field::content_type, "text/plain");
        response.keep_alive(false);
        response.body() = std::string(reason) + "\n";
        response.prepare_payload();
        beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
        co_await http::async_write(ws_.next_layer(), response, nothrow);
        if constexpr (Tls) {
            co_await ws_.next_layer().async_shutdown(nothrow);
        } else {
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    void on_control_frame(websocket::frame_type kind, std::string_view payload) {
        if (kind == websocket::frame_type::close) {
            return;  // logged when the read ends
        }
        const bool ping = kind == websocket::frame_type::ping;
        {
            std::lock_guard lock(record_->mutex);
            (ping ? record_->ping_payloads : record_->pong_payloads).emplace_back(payload);
        }
        registry_->notify();
        log()->info("conn {}: {} frame \"{}\"", record_->id, ping ? "ping" : "pong",
                    mask_api_key(payload));
    }

    // The pointer keeps the connection alive while the loop runs.
    awaitable<void> read_loop(std::shared_ptr<WsConnection>) {
        beast::flat_buffer buffer;
        for (;;) {
            if (options_->stall_after && record_->frames_received >= *options_->stall_after) {
                log()->info("conn {}: stalling: no more reads after {} frames", record_->id,
                            record_->frames_received.load());
                stall_.expires_at(Clock::time_point::max());
                co_await stall_.async_wait(nothrow);
                break;
            }
            auto [ec, n] = co_await ws_.async_read(buffer, nothrow);
            if (ec == websocket::error::closed) {
                log()->info("conn {}: close frame from client (code {})", record_->id,
                            static_cast<int>(ws_.reason().code));
                break;
            }
            if (ec) {
                if (!finished_) {
                    log()->info("conn {}: connection ended: {}", record_->id, ec.message());
                }
                break;
            }
            ++record_->frames_received;
            if (ws_.got_text()) {
                on_text(beast::buffers_to_string(buffer.data()));
            } else {
                log()->info("conn {}: binary frame, {} bytes", record_->id, n);
            }
            buffer.consume(buffer.size());
            registry_->notify();
        }
        reading_done_ = true;
        wake_.cancel();
    }

    void on_text(std::string text) {
        log()->info("conn {}: text frame {}", record_->id, mask_api_key(text));
        const ControlMessage message = parse_control(text);
        session_.apply(message);
        std::lock_guard lock(record_->mutex);
        record_->text_frames.push_back(std::move(text));
        record_->symbols = session_.symbols();
        wake_.cancel();
    }

    // Writes one frame; false once the connection is gone.
    awaitable<bool> write(std::string_view bytes, bool binary) {
        ws_.binary(binary);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), nothrow);
        if (ec) {
            if (!finished_ && !reading_done_) {
                log()->info("conn {}: write failed: {}", record_->id, ec.message());
            }
            co_return false;
        }
        co_return true;
    }

    awaitable<void> close_gracefully() {
        finished_ = true;
        co_await ws_.async_close(websocket::close_code::normal, nothrow);
        stall_.cancel();
    }

    // A reset throws away what the kernel has not delivered yet; waiting (a little) until the
    // client has acknowledged everything keeps the documents counted as sent delivered.
    awaitable<void> drain_send_queue() {
        const int fd = beast::get_lowest_layer(ws_).socket().native_handle();
        asio::steady_timer pause(ws_.get_executor());
        for (int i = 0; i < 2000 && !finished_ && !reading_done_; ++i) {
            int queued = 0;
            if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) {
                break;
            }
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(nothrow);
        }
    }

    awaitable<bool> send_outgoing(Outgoing item) {
        switch (item.kind) {
            case Outgoing::Kind::text:
                co_return co_await write(item.data, false);
            case Outgoing::Kind::binary:
                co_return co_await write(item.data, true);
            case Outgoing::Kind::ping: {
                const websocket::ping_data payload(
                    item.data.data(),
                    std::min(item.data.size(), websocket::ping_data::static_capacity));
                auto [ec] = co_await ws_.async_ping(payload, nothrow);
                co_return !ec;
            }
            case Outgoing::Kind::close:
                log()->info("conn {}: closing on request", record_->id);
                co_await close_gracefully();
                co_return false;
            case Outgoing::Kind::abort:
                abort_now();
                co_return false;
        }
        co_return false;
    }

    enum class Sent { more, done, stop };

    // Up to `n` documents from the session.
    awaitable<Sent> send_documents(std::uint32_t n, std::string& document) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const Produced produced = session_.next(document, Clock::now());
            switch (produced) {
                case Produced::document:
                case Produced::malformed: {
                    record_->write_pending = true;
                    const bool ok = co_await write(document, true);
                    record_->write_pending = false;
                    if (!ok) {
                        co_return Sent::stop;
                    }
                    record_->bytes_sent += document.size();
                    if (produced == Produced::malformed) {
                        ++record_->malformed_sent;
                    } else {
                        record_->last_seq = session_.last_seq();
                        ++record_->documents_sent;
                    }
                    break;
                }
                case Produced::idle:
                    co_return Sent::more;
                case Produced::finished:
                    log()->info("conn {}: done sending after {} documents", record_->id,
                                session_.documents());
                    if (options_->close_when_done) {
                        co_await close_gracefully();
                        co_return Sent::stop;
                    }
                    co_return Sent::done;
                case Produced::drop:
                    log()->info("conn {}: dropping the connection after {} documents", record_->id,
                                session_.documents());
                    co_await close_gracefully();
                    co_return Sent::stop;
                case Produced::abort:
                    log()->info("conn {}: resetting the connection after {} documents", record_->id,
                                session_.documents());
                    co_await drain_send_queue();
                    abort_now();
                    co_return Sent::stop;
            }
        }
        co_return Sent::more;
    }

    awaitable<void> write_loop(std::shared_ptr<WsConnection>) {
        std::string document;
        Pacer pacer(options_->rate, options_->burst);
        bool pacer_published = false;
        bool done = false;
        std::uint64_t pings = 0;
        const auto start = Clock::now();
        Every ping(options_->ping_every, start);
        Every status(options_->status_every, start);
        Every ws_ping(options_->ws_ping_every, start);

        while (!finished_ && !reading_done_) {
            if (!outbox_.empty()) {
                Outgoing item = std::move(outbox_.front());
                outbox_.pop_front();
                if (!co_await send_outgoing(std::move(item))) {
                    break;
                }
                continue;
            }
            const auto now = Clock::now();
            if (ping.due(now)) {
                if (!co_await write(R"({"type":"Ping"})", false)) {
                    break;
                }
                continue;
            }
            if (status.due(now)) {
                const auto text = fmt::format(
                    R"({{"type":"Status","message":"relay simulator running","documents_sent":{}}})",
                    record_->documents_sent.load());
                if (!co_await write(text, false)) {
                    break;
                }
                continue;
            }
            if (ws_ping.due(now)) {
                if (!co_await send_outgoing(
                        {Outgoing::Kind::ping, fmt::format("ping-{}", ++pings)})) {
                    break;
                }
                continue;
            }
            const bool sending = !done && session_.subscribed();
            if (sending) {
                const std::uint32_t n = pacer.due(now);
                if (!pacer_published) {
                    std::lock_guard lock(record_->mutex);
                    record_->pacer = pacer;
                    record_->document_limit = options_->session.count;
                    pacer_published = true;
                }
                const Sent result = co_await send_documents(n, document);
                if (result == Sent::stop) {
                    break;
                }
                done = result == Sent::done;
                if (n > 0) {
                    continue;
                }
            }
            auto deadline = std::min({ping.when(), status.when(), ws_ping.when()});
            if (sending && !pacer.unpaced()) {
                deadline = std::min(deadline, pacer.next_due());
            }
            wake_.expires_at(deadline);
            co_await wake_.async_wait(nothrow);
        }
        stall_.cancel();
    }

    Stream ws_;
    asio::steady_timer wake_;   // the writer sleeps on it; cancelled to wake it early
    asio::steady_timer stall_;  // a stalled reader sleeps on it
    std::shared_ptr<const Options> options_;
    std::shared_ptr<Registry> registry_;
    std::shared_ptr<ConnectionRecord> record_;
    Session session_;
    std::deque<Outgoing> outbox_;
    bool finished_ = false;      // we closed or reset the connection
    bool reading_done_ = false;  // the client closed or the connection broke
};

}  // namespace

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
        auto [ec, socket] =
            co_await state->acceptor.async_accept(asio::make_strand(state->executor), nothrow);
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
        const auto peer = socket.remote_endpoint(peer_error);
        auto record = state->registry->add(transport, peer_error ? "?" : endpoint_text(peer));
        if (state->tls) {
            auto connection = std::make_shared<WsConnection<true>>(
                std::move(socket), state->tls.get(), state->options, state->registry, record);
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

void WsServer::start() {
    auto& acceptor = state_->acceptor;
    acceptor.open(state_->endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (state_->endpoint.address().is_v6()) {
        acceptor.set_option(asio::ip::v6_only(true));
    }
    acceptor.bind(state_->endpoint);
    acceptor.listen();
    state_->endpoint = acceptor.local_endpoint();
    asio::co_spawn(acceptor.get_executor(), State::accept_loop(state_, state_->tls ? "wss" : "ws"),
                   log_exception);
}

void WsServer::stop() {
    asio::post(state_->acceptor.get_executor(), [state = state_] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
}

tcp::endpoint WsServer::local_endpoint() const {
    return state_->endpoint;
}

std::string WsServer::url() const {
    return fmt::format("{}://{}{}", state_->tls ? "wss" : "ws", endpoint_text(state_->endpoint),
                       kWsPath);
}

}  // namespace ostrane::relay_sim
