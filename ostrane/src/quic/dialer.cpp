#include "quic/dialer.hpp"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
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

// Packets found in one turn from which the next turn starts at once: about a fifth of what the
// receive buffer holds at the usual system limit (about 400 kB, some 1 kB each).
constexpr std::size_t kBurstPackets = 128;

// The client's own socket: connected to the server, so the kernel filters strangers and
// reports a closed port as ECONNREFUSED on the next receive.
//
// The socket is not in the reactor's own set. The reactor watches sockets edge-triggered,
// so every arriving datagram would wake a thread even while the reader deliberately waits for
// its next turn; instead the socket sits one-shot in an epoll set of ours, and the reactor
// watches that set. Once it has reported, the set stays quiet until the reader re-arms it
// after a read that found nothing, so a busy feed costs one wake-up per turn, not per packet.
class ClientSocket final : public Link, public std::enable_shared_from_this<ClientSocket> {
  public:
    ClientSocket(const Strand& strand, std::chrono::microseconds coalescing)
        : strand_(strand),
          watch_(strand),
          pause_(strand),
          retry_(strand),
          coalescing_(coalescing) {}

    ~ClientSocket() override { close_socket(); }

    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    udp::endpoint open(const udp::endpoint& remote) {
        udp::socket socket(strand_);
        const udp::endpoint any(udp::v4(), 0);
        boost::system::error_code ec;
        socket.open(udp::v4(), ec);
        if (!ec) {
            socket.bind(any, ec);
        }
        if (ec) {
            throw Error(
                fmt::format("cannot bind UDP socket to {}: {}", endpoint_text(any), ec.message()));
        }
        socket.connect(remote, ec);
        if (ec) {
            throw Error(fmt::format("cannot reach {} from {}: {}", endpoint_text(remote),
                                    endpoint_text(any), ec.message()));
        }
        socket.non_blocking(true, ec);
        enlarge_buffers(socket);
        const udp::endpoint local = socket.local_endpoint();
        fd_ = socket.release(ec);
        if (ec) {
            throw Error(fmt::format("cannot take over the UDP socket: {}", ec.message()));
        }
        const int set = ::epoll_create1(EPOLL_CLOEXEC);
        if (set < 0) {
            throw Error(fmt::format("cannot watch the UDP socket: {}", std::strerror(errno)));
        }
        watch_.assign(set);
        epoll_event event{};
        event.events = kArmed;
        event.data.fd = fd_;
        if (::epoll_ctl(set, EPOLL_CTL_ADD, fd_, &event) != 0) {
            throw Error(fmt::format("cannot watch the UDP socket: {}", std::strerror(errno)));
        }
        return local;
    }

    void start(std::shared_ptr<ConnectionCore> core) {
        asio::co_spawn(strand_, read_loop(std::move(core)), asio::detached);
    }

    bool send(std::span<const std::uint8_t> packet, const udp::endpoint&) override {
        if (fd_ < 0) {
            return true;  // closed: the packet is lost, as any other
        }
        const ssize_t sent = ::send(fd_, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // Anything but a full buffer (a refused port, say) is a lost packet QUIC recovers.
        return sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // A full send buffer is rare and short-lived with the buffers enlarged; trying again a
    // millisecond later keeps write readiness out of the watched set, which the reader owns.
    void when_writable(std::shared_ptr<ConnectionCore> core) override {
        retry_.expires_after(std::chrono::milliseconds(1));
        retry_.async_wait(
            [core = std::move(core)](boost::system::error_code) { core->on_writable(); });
    }

    void released(ConnectionCore&) override {
        boost::system::error_code ignored;
        watch_.close(ignored);
        pause_.cancel();
        retry_.cancel();
        close_socket();
    }

  private:
    static constexpr std::uint32_t kArmed = EPOLLIN | EPOLLONESHOT;

    bool is_open() const { return fd_ >= 0 && watch_.is_open(); }

    void close_socket() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // Takes the set's report, if it has one; the socket's entry is disarmed from then on.
    bool take_report() {
        epoll_event event{};
        return ::epoll_wait(watch_.native_handle(), &event, 1, 0) == 1;
    }

    // Readable again, or a datagram arriving, makes the set report once more.
    bool rearm() {
        epoll_event event{};
        event.events = kArmed;
        event.data.fd = fd_;
        return ::epoll_ctl(watch_.native_handle(), EPOLL_CTL_MOD, fd_, &event) == 0;
    }

    asio::awaitable<void> read_loop(std::shared_ptr<ConnectionCore> core) {
        auto self = shared_from_this();
        auto batch = std::make_unique<ReceiveBatch>();
        for (;;) {
            if (!is_open()) {
                co_return;
            }
            if (!take_report()) {
                boost::system::error_code ec;
                co_await watch_.async_wait(asio::posix::descriptor_base::wait_read,
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec || !is_open()) {
                    co_return;
                }
                take_report();
            }
            std::size_t received = co_await drain(*batch, *core);
            // A feed that keeps coming is read on a clock until a read finds nothing; then
            // the socket's own wake-up takes over again. A turn that found a burst waiting
            // reads again without pausing: the socket's buffer holds a few hundred small
            // packets, and a datagram that overflows it is lost.
            while (received > 0 && coalescing_.count() > 0 && is_open()) {
                if (received < kBurstPackets) {
                    boost::system::error_code ec;
                    pause_.expires_after(coalescing_);
                    co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                } else {
                    co_await asio::post(strand_, asio::use_awaitable);
                }
                received = co_await drain(*batch, *core);
            }
            if (!is_open() || !rearm()) {
                co_return;
            }
        }
    }

    // The socket is emptied before the set is re-armed; between batches other work on the
    // strand gets its turn. Returns the packets read.
    asio::awaitable<std::size_t> drain(ReceiveBatch& batch, ConnectionCore& core) {
        std::size_t received = 0;
        for (bool drained = false; !drained;) {
            if (!is_open()) {
                co_return 0;
            }
            const auto outcome = batch.receive(fd_);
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
            core.end_of_batch();
            drained = outcome.drained;
            if (!drained) {
                co_await asio::post(strand_, asio::use_awaitable);
            }
        }
        co_return received;
    }

    Strand strand_;
    int fd_ = -1;
    asio::posix::stream_descriptor watch_;
    asio::steady_timer pause_;
    asio::steady_timer retry_;
    std::chrono::microseconds coalescing_;
};

}  // namespace
}  // namespace detail

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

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

asio::awaitable<std::shared_ptr<Connection>> dial(asio::any_io_executor executor,
                                                  udp::endpoint remote, DialOptions options) {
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
    asio::post(strand, [socket, core] {
        socket->start(core);
        core->start();
    });
    co_await core->wait_established();
    co_return connection;
}

}  // namespace ostrane::quic
