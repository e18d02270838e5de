/*
 * Multiplexes requests over one TCP connection to TWS and routes each reply, by request id, to the
 * channel of the request that asked for it. Connecting runs a handshake first and starts the read
 * loop only once that succeeds. A request made through Client is posted to the connection's
 * strand, which records a route and queues the frame for a single writer. Subscription holds the
 * receiving end, and its destruction posts a release that withdraws a request still live.
 * Everything mutable is touched on the strand, except the atomics that callers read from other
 * threads. Destroying the Client closes the connection even if subscriptions remain.
 */
#include "tws/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <deque>
#include <unordered_map>

#include "logging.hpp"
#include "tws/wire.hpp"

namespace ostrane::tws {
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Items a request may have waiting before the reader waits for its consumer.
constexpr std::size_t kRequestQueue = 1024;
// Used both when a request is refused up front and when a details request loses its stream midway,
// so callers see one text for both.
constexpr std::string_view kConnectionEnded = "TWS connection has ended";

spdlog::logger& log() {
    static const auto logger = logging::get("ostrane::tws");
    return *logger;
}

// Connection-level messages that report a healthy state; the rest are worth a warning.
bool is_good_news(int code) {
    // Codes not listed count as bad news: 2104 is logged as a notice, while an unknown code is
    // logged as a warning.
    switch (code) {
        case 1102:  // connectivity restored, data kept
        case 2104:  // market data farm OK
        case 2106:  // historical data farm OK
        case 2107:  // historical data farm inactive but available on demand
        case 2108:  // market data farm inactive but available on demand
        case 2119:  // market data farm connecting
        case 2158:  // sec-def data farm OK
            return true;
        default:
            return false;
    }
}

void log_connection_message(int code, const std::string& text) {
    if (is_good_news(code)) {
        log().info("TWS notice {}: {}", code, text);
    } else {
        log().warn("TWS error {}: {}", code, text);
    }
}

// Not an aggregate: g++ 12 mishandles aggregate temporaries in coroutines.
struct HandshakeFailure {
    explicit HandshakeFailure(std::string message) : text(std::move(message)) {}
    std::string text;
};

}  // namespace

namespace detail {

// Coroutines and posted handlers hold a shared_ptr to this object, so it outlives the Client while
// work is pending. It must therefore be created through make_shared, or shared_from_this would
// throw.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(asio::any_io_executor executor, Client::Options options)
        : executor_(executor),
          strand_(asio::make_strand(executor)),
          resolver_(strand_),
          socket_(strand_),
          timer_(strand_),
          options_(options) {}

    asio::any_io_executor executor() const { return executor_; }
    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
    bool ended() const { return ended_.load(); }
    int server_version() const { return server_version_.load(); }
    // Called from any thread. Ids run 1, 2, 3 and so on and do not repeat within a connection
    // short of overflow, which is what lets them serve as keys of routes_.
    int next_request_id() { return next_request_id_.fetch_add(1); }

    // Runs on the strand. On failure the socket is closed.
    static awaitable<Result<void>> handshake(std::shared_ptr<Connection> self, std::string host,
                                             std::uint16_t port, int client_id) {
        // One time limit covers the name lookup, the connect and the negotiation together.
        self->arm_handshake_timer();
        std::optional<std::string> error;
        try {
            co_await self->open_socket(host, port);
            co_await self->negotiate(client_id);
        } catch (const HandshakeFailure& failure) {
            error = failure.text;
        } catch (const ProtocolError& e) {
            error = fmt::format("TWS API handshake failed: {}", e.what());
        }
        // The timer's handler closes the socket, so a timeout first shows up as an aborted lookup,
        // connect, read or write. This replaces that text with the real cause, and also fails a
        // handshake that completed just as the limit struck. A count of 2500 prints as 2.5 s.
        if (self->timed_out_) {
            error =
                fmt::format("TWS API handshake timed out: no answer within {:.1f} s",
                            static_cast<double>(self->options_.handshake_timeout.count()) / 1000.0);
        }
        self->timer_.cancel();
        if (error) {
            self->finish_close();
            co_return fail(std::move(*error));
        }
        co_return Result<void>{};
    }

    // Call only after a successful handshake: both read from socket_ and frames_, and must not do
    // so at once.
    void start_reading() { asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached); }

    // On the strand: the route exists before the request is written, so no reply is lost.
    void open_route(int request_id, runtime::Sender<Event> sender, std::string frame,
                    std::string cancel) {
        // The connection can end between the check in Client::start and this posted call.
        // Returning destroys the sender, so the consumer sees its stream end instead of waiting
        // for a reply.
        if (ended()) {
            return;
        }
        routes_.emplace(request_id, Route{std::move(sender), std::move(cancel)});
        enqueue(std::move(frame));
    }

    // On the strand: the subscription is gone; withdraw the request if it is still live.
    void release(int request_id) {
        // No route means that the request already finished, was withdrawn by the reader, or was
        // never opened. The lookup keeps a cancel from being sent twice.
        if (auto route = routes_.find(request_id); route != routes_.end()) {
            withdraw(route);
        }
    }

    // From any thread: the last handle is gone.
    void request_close() {
        asio::post(strand_, [self = shared_from_this()] {
            self->closing_ = true;
            // With no write under way the socket closes at once. Otherwise write_loop drains the
            // queue and closes, and the timer cuts it off after close_grace. A subscription
            // destroyed before the client has posted its release earlier, so its cancel frame is
            // already queued here and gets that chance to go out.
            if (!self->writing_) {
                self->finish_close();
                return;
            }
            self->timer_.expires_after(self->options_.close_grace);
            self->timer_.async_wait([self](boost::system::error_code ec) {
                // An error here means finish_close cancelled the timer because the connection
                // closed within the grace period.
                if (!ec) {
                    self->finish_close();
                }
            });
        });
    }

  private:
    void arm_handshake_timer() {
        timer_.expires_after(options_.handshake_timeout);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec) {
                return;
            }
            // Set before the operations are aborted, so that handshake can tell a timeout from
            // another failure. The handshake may be parked in the lookup or on the socket, hence
            // both are stopped.
            self->timed_out_ = true;
            self->resolver_.cancel();
            boost::system::error_code ignored;
            self->socket_.close(ignored);
        });
    }

    awaitable<void> open_socket(const std::string& host, std::uint16_t port) {
        // as_tuple delivers the error as a value. Thrown as a system_error it would pass both
        // catch clauses in handshake, which turn only HandshakeFailure and ProtocolError into a
        // result.
        auto [resolve_error, endpoints] = co_await resolver_.async_resolve(
            host, std::to_string(port), asio::as_tuple(use_awaitable));
        if (resolve_error) {
            throw HandshakeFailure(
                fmt::format("TWS host name lookup failed: {}", resolve_error.message()));
        }
        // Tries the resolved addresses in turn until one accepts; the error reported is that of
        // the last attempt.
        auto [connect_error, endpoint] =
            co_await asio::async_connect(socket_, endpoints, asio::as_tuple(use_awaitable));
        if (connect_error) {
            throw HandshakeFailure(fmt::format("TWS connect failed: {}", connect_error.message()));
        }
        socket_.set_option(tcp::no_delay(true));
    }

    awaitable<void> negotiate(int client_id) {
        co_await write_now(handshake_prefix());
        auto reply = co_await read_frame();
        FieldReader fields(reply);
        auto version = fields.next_int();
        // Both limits are inclusive: a version equal to kMinServerVersion or kMaxClientVersion is
        // accepted.
        if (version < kMinServerVersion) {
            throw HandshakeFailure(
                fmt::format("TWS server version {} is below the lowest supported version {}",
                            version, kMinServerVersion));
        }
        if (version > kMaxClientVersion) {
            throw HandshakeFailure("TWS server chose a version above the announced range");
        }
        // Stored before the loop below because decode_message needs the negotiated version for
        // every message that follows.
        server_version_ = static_cast<int>(version);
        co_await write_now(encode_start_api(client_id));
        // The session counts as open only once NextValidId arrives. Other messages are passed
        // over, and if it never comes, the handshake timer is what ends the wait.
        for (;;) {
            auto body = co_await read_frame();
            auto message = decode_message(body, server_version_);
            if (std::holds_alternative<NextValidId>(message)) {
                co_return;
            }
            if (auto* notice = std::get_if<ConnectionMessage>(&message)) {
                // Either the code or the wording is enough to fail at once. Other notices are only
                // logged, so a 2104 arriving during start-up does not spoil the handshake.
                if (notice->code == kClientIdInUse ||
                    notice->text.find("already in use") != std::string::npos) {
                    throw HandshakeFailure(
                        fmt::format("TWS error {}: {}", notice->code, notice->text));
                }
                log_connection_message(notice->code, notice->text);
            }
        }
    }

    // Takes the bytes by value so that the coroutine frame keeps them alive during the write. It
    // bypasses writes_, which is only sound during the handshake, before any request can start
    // write_loop.
    awaitable<void> write_now(std::string bytes) {
        auto [ec, written] =
            co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(use_awaitable));
        if (ec) {
            throw HandshakeFailure(fmt::format("TWS connection failed: {}", ec.message()));
        }
    }

    awaitable<std::string> read_frame() {
        for (;;) {
            // Buffered frames are served before the socket is read again, as one read may bring
            // several. Whatever remains after the handshake stays in frames_, where read_loop
            // finds it. The body is copied out so that later reads cannot disturb it.
            if (auto body = frames_.next()) {
                co_return std::string(*body);
            }
            char* space = frames_.prepare(kReadChunk);
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space, kReadChunk),
                                                            asio::as_tuple(use_awaitable));
            if (ec == asio::error::eof) {
                throw HandshakeFailure(
                    "TWS closed the connection during the API handshake (early eof)");
            }
            if (ec) {
                throw HandshakeFailure(fmt::format("TWS connection failed: {}", ec.message()));
            }
            frames_.commit(n);
        }
    }

    // Ends every stream when the loop ends, and also when its frame is destroyed without
    // resuming, as the runtime's teardown does to a loop parked in a read. A subscription's
    // task waiting for items holds the connection, and the connection holds that stream's
    // sender: left in place, the two would keep each other, and the task, alive for good.
    class EndStreams {
      public:
        explicit EndStreams(Connection& connection) : connection_(connection) {}
        EndStreams(const EndStreams&) = delete;
        EndStreams& operator=(const EndStreams&) = delete;
        ~EndStreams() { connection_.routes_.clear(); }

      private:
        Connection& connection_;
    };

    static awaitable<void> read_loop(std::shared_ptr<Connection> self) {
        // On a normal exit this is destroyed after finish_close, so a consumer that sees its
        // stream end finds ended() already true. The parameter self outlives this local, which
        // keeps the reference inside it valid.
        EndStreams end_streams(*self);
        try {
            for (;;) {
                // Every complete frame is delivered before the next read; the first pass picks up
                // frames left over from the handshake. Awaiting each delivery keeps events in the
                // order received.
                while (auto body = self->frames_.next()) {
                    auto message = decode_message(*body, self->server_version_);
                    co_await self->deliver(std::move(message));
                }
                char* space = self->frames_.prepare(kReadChunk);
                auto [ec, n] = co_await self->socket_.async_read_some(
                    asio::buffer(space, kReadChunk), asio::as_tuple(use_awaitable));
                // Our own finish_close also ends a pending read with an error, so closing_ decides
                // whether this is an expected end or a lost connection.
                if (ec) {
                    if (ec == asio::error::eof) {
                        log().warn("TWS closed the connection");
                    } else if (self->closing_) {
                        log().info("TWS connection closed");
                    } else {
                        log().warn("TWS connection lost: {}", ec.message());
                    }
                    break;
                }
                self->frames_.commit(n);
            }
        } catch (const ProtocolError& e) {
            // Undecodable data ends the whole connection, and with it every open stream, not just
            // the request it belonged to.
            log().error("Closing the TWS connection: {}", e.what());
        }
        self->finish_close();
    }

    awaitable<void> deliver(Message message) {
        if (auto* notice = std::get_if<ConnectionMessage>(&message)) {
            log_connection_message(notice->code, notice->text);
            co_return;
        }
        auto* routed = std::get_if<Routed>(&message);
        if (!routed) {
            co_return;
        }
        const int id = routed->req_id;
        auto route = routes_.find(id);
        // Replies can still arrive after a request was withdrawn, so a missing route is normal and
        // the event is dropped; only errors leave a debug line.
        if (route == routes_.end()) {
            if (auto* error = std::get_if<RequestError>(&routed->event)) {
                log().debug("TWS error for no open request {}: {}", id, error->describe());
            }
            co_return;
        }
        // These two events finish a request, so its route is removed after delivery. Any other
        // event leaves the route open for more.
        const bool last = std::holds_alternative<RequestError>(routed->event) ||
                          std::holds_alternative<ContractDetailsEnd>(routed->event);
        // A failed try means either a full queue or a vanished receiver, which the next check
        // separates. The event is passed without std::move because the waiting send below may need
        // it.
        if (!route->second.sender.try_send(routed->event)) {
            if (!route->second.sender.receiver_alive()) {
                withdraw(route);
                co_return;
            }
            // The consumer is behind: wait for room, which holds back every stream of this
            // connection, as TCP then holds back the server.
            auto sender = route->second.sender;
            // The copy of the sender matters: during this wait a release may run on the strand and
            // erase the route, which invalidates the iterator and destroys the sender stored
            // there.
            const bool sent = co_await sender.send(std::move(routed->event));
            if (!sent) {
                // The map may have changed while the send waited.
                release(id);
                co_return;
            }
        }
        if (last) {
            // Erased by id, not by iterator, since the send may have waited; a missing id is
            // harmless. No cancel is sent because the request is already over.
            routes_.erase(id);
        }
    }

    // A receiver gone before its request ended: the request is withdrawn at the server,
    // whichever noticed first, the reader or the subscription's release.
    template <class Iterator>
    void withdraw(Iterator route) {
        // Moved out first, because erasing the route destroys the string.
        std::string cancel = std::move(route->second.cancel);
        routes_.erase(route);
        if (!cancel.empty() && !ended()) {
            enqueue(std::move(cancel));
        }
    }

    void enqueue(std::string frame) {
        writes_.push_back(std::move(frame));
        // At most one write_loop runs, since overlapping async_write calls could interleave their
        // bytes. The flag is set before the spawn so that a second frame queued before the loop
        // starts does not launch another.
        if (!writing_) {
            writing_ = true;
            asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
        }
    }

    static awaitable<void> write_loop(std::shared_ptr<Connection> self) {
        while (!self->writes_.empty() && !self->ended()) {
            std::string batch;
            // Frames queued during a write are joined: three waiting frames go out as one write,
            // in order.
            for (auto& frame : self->writes_) {
                batch += frame;
            }
            // Emptied before the wait, so frames queued during the write are kept for the next
            // round.
            self->writes_.clear();
            auto [ec, written] = co_await asio::async_write(self->socket_, asio::buffer(batch),
                                                            asio::as_tuple(use_awaitable));
            if (ec) {
                // Part of the batch may have gone out, so nothing more could follow at a frame
                // boundary.
                self->writes_.clear();
                break;
            }
        }
        // Nothing suspends between finding the queue empty and clearing this flag, so on the
        // strand no frame can be queued in between and left unsent.
        self->writing_ = false;
        if (self->closing_) {
            self->finish_close();
        }
    }

    // May run several times, as the reader, the writer, the timer and a failed handshake all lead
    // here; errors from an already closed socket are ignored. Closing aborts a pending read, which
    // ends read_loop and thereby the streams.
    void finish_close() {
        ended_ = true;
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    asio::any_io_executor executor_;
    // Declared ahead of the resolver, socket and timer, which are constructed from it in
    // declaration order.
    asio::strand<asio::any_io_executor> strand_;
    tcp::resolver resolver_;
    tcp::socket socket_;
    // Serves two deadlines in turn, first the handshake limit and later the closing grace.
    asio::steady_timer timer_;
    Client::Options options_;
    FrameBuffer frames_;
    struct Route {
        runtime::Sender<Event> sender;
        std::string cancel;  // empty when the request has none
    };
    std::unordered_map<int, Route> routes_;
    std::deque<std::string> writes_;
    bool writing_ = false;
    bool closing_ = false;
    bool timed_out_ = false;
    // Atomic, like the two below, because Client methods use it outside the strand.
    std::atomic<bool> ended_{false};
    std::atomic<int> server_version_{0};
    std::atomic<int> next_request_id_{1};
};

}  // namespace detail

Subscription::Subscription(std::shared_ptr<detail::Connection> connection, int request_id,
                           runtime::Receiver<Event> events)
    : connection_(std::move(connection)), request_id_(request_id), events_(std::move(events)) {}

Subscription::~Subscription() {
    // A moved-from subscription has no connection and nothing to release.
    if (!connection_) {
        return;
    }
    // Fetched before the post because the lambda's capture empties connection_, and the order in
    // which arguments are evaluated is not fixed.
    auto& strand = connection_->strand();
    asio::post(strand, [connection = std::move(connection_), id = request_id_] {
        connection->release(id);
    });
}

Client::Client(std::shared_ptr<detail::Connection> connection)
    : connection_(std::move(connection)) {}

Client::~Client() {
    connection_->request_close();
}

awaitable<Client::ConnectResult> Client::connect(asio::any_io_executor executor, std::string host,
                                                 std::uint16_t port, int client_id) {
    return connect(std::move(executor), std::move(host), port, client_id, Options{});
}

awaitable<Client::ConnectResult> Client::connect(asio::any_io_executor executor, std::string host,
                                                 std::uint16_t port, int client_id,
                                                 Options options) {
    auto connection = std::make_shared<detail::Connection>(executor, options);
    auto handshake = detail::Connection::handshake(connection, std::move(host), port, client_id);
    // Runs the handshake on the connection's strand, whatever executor the caller is on, and
    // resumes the caller with the result.
    auto shaken =
        co_await asio::co_spawn(connection->strand(), std::move(handshake), use_awaitable);
    if (!shaken) {
        co_return fail(shaken.error());
    }
    connection->start_reading();
    co_return std::shared_ptr<Client>(new Client(std::move(connection)));
}

int Client::server_version() const {
    return connection_->server_version();
}

asio::any_io_executor Client::executor() const {
    return connection_->executor();
}

Client::RequestResult Client::start(int request_id, std::string frame, std::string cancel) {
    if (connection_->ended()) {
        return fail(std::string(kConnectionEnded));
    }
    auto [sender, receiver] = runtime::make_channel<Event>(kRequestQueue);
    // Posted before the Subscription exists, so its later release is queued behind this and cannot
    // run before the route is opened.
    asio::post(connection_->strand(), [connection = connection_, request_id,
                                       sender = std::move(sender), frame = std::move(frame),
                                       cancel = std::move(cancel)]() mutable {
        connection->open_route(request_id, std::move(sender), std::move(frame), std::move(cancel));
    });
    return Subscription(connection_, request_id, std::move(receiver));
}

Client::RequestResult Client::market_depth(const Contract& contract, int rows, bool smart_depth) {
    // The id is drawn first because both the request and its cancel carry it. The cancel is
    // encoded now and stored in the route, ready for whichever side withdraws.
    int id = connection_->next_request_id();
    return start(id, encode_req_mkt_depth(id, contract, rows, smart_depth),
                 encode_cancel_mkt_depth(id, smart_depth));
}

Client::RequestResult Client::tick_by_tick_trades(const Contract& contract) {
    int id = connection_->next_request_id();
    return start(id, encode_req_tick_by_tick_all_last(id, contract),
                 encode_cancel_tick_by_tick(id));
}

Client::RequestResult Client::market_data(const Contract& contract,
                                          std::string_view generic_ticks) {
    int id = connection_->next_request_id();
    return start(id, encode_req_mkt_data(id, contract, generic_ticks), encode_cancel_mkt_data(id));
}

Client::RequestResult Client::contract_details_request(const Contract& contract) {
    int id = connection_->next_request_id();
    // The text protocol has no cancel for a details request.
    return start(id, encode_req_contract_details(id, contract), {});
}

awaitable<Client::DetailsResult> Client::contract_details(const Contract& contract) {
    // The contract is read only here, before the first wait, but the coroutine starts lazily, so
    // the caller's object must live until the result is awaited.
    auto request = contract_details_request(contract);
    if (!request) {
        co_return fail(request.error());
    }
    auto& subscription = *request;
    std::vector<ContractDetails> details;
    for (;;) {
        // An empty result means the stream ended without a final event. Two entries followed by
        // the end marker return a vector of two, and the end marker alone returns an empty one. On
        // an error or a lost connection, entries gathered so far are discarded.
        auto event = co_await subscription.events().receive();
        if (!event) {
            co_return fail(std::string(kConnectionEnded));
        }
        if (auto* entry = std::get_if<ContractDetails>(&*event)) {
            details.push_back(std::move(*entry));
        } else if (std::holds_alternative<ContractDetailsEnd>(*event)) {
            co_return details;
        } else if (auto* error = std::get_if<RequestError>(&*event)) {
            co_return fail(error->describe());
        }
    }
}

}  // namespace ostrane::tws
