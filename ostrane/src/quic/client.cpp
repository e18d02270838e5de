/*
 * Opens a UDP socket for the client side of a QUIC connection and wraps the protocol core in the
 * handle that an application holds. connect() opens the socket, builds the core around it, starts
 * both on one strand and waits for the handshake. From then on the read loop feeds received
 * packets to the core in batches, and the core sends its own packets back through the same socket.
 * The handle's methods forward to the core and wrap its stream states in stream objects;
 * destroying the handle closes the connection, which in the end closes the socket and stops the
 * read loop.
 */
#include "quic/client.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net_text.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"

namespace ostrane::quic {
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace detail {
namespace {

// The client's own socket: connected to the server, so the kernel filters strangers and
// reports a closed port as ECONNREFUSED on the next receive.
class ClientSocket final : public Link, public std::enable_shared_from_this<ClientSocket> {
  public:
    // Socket and timer are both built on the connection's strand, so their completions take turns
    // with the core's work and need no lock.
    ClientSocket(const Strand& strand, std::chrono::microseconds coalescing)
        : socket_(strand), pause_(strand), coalescing_(coalescing) {}

    // Port 0 lets the kernel choose the port. The local endpoint is read back only after connect,
    // when the kernel has also settled on a source address. Failing to open, bind or connect
    // throws Error before a core exists.
    udp::endpoint open(const udp::endpoint& remote) {
        const udp::endpoint any(udp::v4(), 0);
        boost::system::error_code ec;
        socket_.open(udp::v4(), ec);
        if (!ec) {
            socket_.bind(any, ec);
        }
        // One check serves both calls: bind is skipped after a failed open, so ec still holds the
        // first error.
        if (ec) {
            throw Error(
                fmt::format("cannot bind UDP socket to {}: {}", endpoint_text(any), ec.message()));
        }
        socket_.connect(remote, ec);
        if (ec) {
            throw Error(fmt::format("cannot reach {} from {}: {}", endpoint_text(remote),
                                    endpoint_text(any), ec.message()));
        }
        // send() depends on this mode: a full buffer has to come back as would_block instead of
        // stalling the strand.
        socket_.non_blocking(true, ec);
        enlarge_buffers(socket_);
        return socket_.local_endpoint();
    }

    // The detached coroutine holds the core and, through shared_from_this, this socket until
    // read_loop returns, so nobody else has to keep them for its sake.
    void start(std::shared_ptr<ConnectionCore> core) {
        asio::co_spawn(socket_.get_executor(), read_loop(std::move(core)), asio::detached);
    }

    // False means that the kernel's buffer is full and the packet was not taken; the core then
    // keeps it and calls when_writable(). The endpoint goes unused because the socket is
    // connected.
    bool send(std::span<const std::uint8_t> packet, const udp::endpoint&) override {
        boost::system::error_code ec;
        socket_.send(asio::buffer(packet.data(), packet.size()), 0, ec);
        // Anything but a full buffer (a refused port, say) is a lost packet QUIC recovers.
        return ec != asio::error::would_block;
    }

    // The wait's error needs no look: on_writable() checks the core's own state and either retries
    // the kept packet or drops it.
    void when_writable(std::shared_ptr<ConnectionCore> core) override {
        socket_.async_wait(
            udp::socket::wait_write,
            [core = std::move(core)](boost::system::error_code) { core->on_writable(); });
    }

    // Closing the socket ends a pending wait for data with an error, and cancelling the timer
    // wakes a loop that is pausing. Either way read_loop returns and lets go of the core.
    void released(ConnectionCore&) override {
        boost::system::error_code ec;
        socket_.close(ec);
        pause_.cancel();
    }

  private:
    asio::awaitable<void> read_loop(std::shared_ptr<ConnectionCore> core) {
        auto self = shared_from_this();
        auto batch = std::make_unique<ReceiveBatch>();
        const int fd = socket_.native_handle();
        for (;;) {
            boost::system::error_code ec;
            co_await socket_.async_wait(udp::socket::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                co_return;
            }
            std::size_t received = co_await drain(*batch, fd, *core);
            // A feed that keeps coming is read on a clock until a read finds nothing; then
            // the socket's own wake-up takes over again.
            while (received > 0 && coalescing_.count() > 0) {
                pause_.expires_after(coalescing_);
                // A cancelled pause needs no check of its own: drain() returns 0 on a closed
                // socket, which ends this inner loop.
                co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                received = co_await drain(*batch, fd, *core);
            }
            if (!socket_.is_open()) {
                co_return;
            }
        }
    }

    // Epoll wakes us for new arrivals only, so the socket is emptied before the next wait;
    // between batches other work on the strand gets its turn. Returns the packets read.
    asio::awaitable<std::size_t> drain(ReceiveBatch& batch, int fd, ConnectionCore& core) {
        std::size_t received = 0;
        for (bool drained = false; !drained;) {
            // Checked again after each resumption, since released() may have run while this
            // coroutine was queued; fd must not be used once the socket is closed.
            if (!socket_.is_open()) {
                co_return 0;
            }
            const auto outcome = batch.receive(fd);
            if (outcome.refused) {
                // The server is not up (yet): keep the handshake going.
                core.note_connection_refused();
            }
            for (std::size_t i = 0; i < outcome.count; ++i) {
                if (auto packet = batch.packet(i); !packet.empty()) {
                    core.receive(packet);
                }
            }
            received += outcome.count;
            // The core flushes once per batch, so one outgoing packet can acknowledge many
            // received ones.
            core.end_of_batch();
            drained = outcome.drained;
            if (!drained) {
                co_await asio::post(socket_.get_executor(), asio::use_awaitable);
            }
        }
        co_return received;
    }

    udp::socket socket_;
    asio::steady_timer pause_;
    // Pause between reads while data keeps coming; at zero or below, each round waits for the
    // socket to become readable.
    std::chrono::microseconds coalescing_;
};

}  // namespace
}  // namespace detail

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

// Closes with application code 0 and no reason. After an earlier close the core ignores this call,
// so the first reason stands.
Connection::~Connection() {
    core_->close(0, "");
}

asio::awaitable<std::shared_ptr<Stream>> Connection::open_bidi_stream() {
    auto state = co_await core_->open_stream(true);
    co_return std::make_shared<Stream>(shared_from_this(), core_, std::move(state));
}

asio::awaitable<std::shared_ptr<RecvStream>> Connection::accept_uni_stream() {
    auto state = co_await core_->accept_stream(false);
    co_return std::make_shared<RecvStream>(shared_from_this(), core_, std::move(state));
}

asio::awaitable<std::vector<std::uint8_t>> Connection::receive_datagram() {
    co_return co_await core_->receive_datagram();
}

bool Connection::arrival_ready() const {
    return core_->arrival_ready();
}

asio::awaitable<void> Connection::wait_arrival() {
    co_await core_->wait_arrival();
}

// A null stream in the result marks a datagram. Nothing waiting gives nullopt; a closed connection
// throws from the core, but only after everything that had arrived was taken.
std::optional<Connection::Arrival> Connection::take_arrival() {
    auto taken = core_->take_arrival();
    if (!taken) {
        return std::nullopt;
    }
    Arrival arrival;
    arrival.datagram = std::move(taken->datagram);
    if (taken->stream) {
        arrival.stream =
            std::make_shared<RecvStream>(shared_from_this(), core_, std::move(taken->stream));
    }
    return arrival;
}

void Connection::close(std::uint64_t app_error_code, std::string_view reason) {
    core_->close(app_error_code, reason);
}

std::size_t Connection::received_bytes_waiting() const {
    return core_->received_bytes_waiting();
}

std::size_t Connection::live_streams() const {
    return core_->live_streams();
}

bool Connection::is_closed() const {
    return core_->is_closed();
}

std::string Connection::close_reason() const {
    return core_->close_reason();
}

std::optional<PeerClose> Connection::peer_close() const {
    return core_->peer_close();
}

udp::endpoint Connection::remote_endpoint() const {
    return core_->remote_endpoint();
}

// Throws Error when the socket cannot be opened or the handshake fails; a handle is returned only
// for an established connection.
asio::awaitable<std::shared_ptr<Connection>> connect(asio::any_io_executor executor,
                                                     udp::endpoint remote, ClientOptions options) {
    auto strand = asio::make_strand(executor);
    auto socket = std::make_shared<detail::ClientSocket>(strand, options.receive_coalescing);
    const udp::endpoint local = socket->open(remote);

    detail::ClientSettings settings;
    settings.server_name =
        options.server_name.empty() ? remote.address().to_string() : options.server_name;
    settings.alpn = options.alpn;
    settings.handshake_timeout = options.handshake_timeout;
    auto core = detail::ConnectionCore::make_client(strand, socket, local, remote, settings);
    // From here on the handle owns the attempt: leaving early, by failure or cancellation,
    // closes the connection and with it the socket.
    auto connection = std::make_shared<Connection>(core);
    // Both are started on the strand, where the core's later work runs too; the captured pointers
    // keep them alive until that turn comes.
    asio::post(strand, [socket, core] {
        socket->start(core);
        core->start();
    });
    co_await core->wait_established();
    co_return connection;
}

}  // namespace ostrane::quic
