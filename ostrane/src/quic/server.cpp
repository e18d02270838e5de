/*
 * Runs a QUIC server on one UDP socket. A read loop on the server's strand receives packets, finds
 * the connection for each by its destination connection ID, admits new clients, and hands every
 * connection its packets on that connection's own strand. Connections send through ServerLink,
 * which also passes their events back to ServerEndpoint to update its routes and the queue that
 * accept takes from. One mutex guards that state, since the calls come from several strands and
 * threads. Shutdown has two steps: close ends the connections, and the socket closes once the last
 * of them is released.
 */
#include "quic/server.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <unordered_map>

#include "logging.hpp"
#include "net_text.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"

namespace ostrane::quic {
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace detail {
namespace {

// Takes the raw bytes with an explicit length, so an ID that contains a zero byte is kept whole; a
// string also brings the hash that the route map needs.
std::string cid_key(const std::uint8_t* data, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace

class ServerEndpoint;

// The socket every connection of the server sends on. Connections send from their own
// strands with sendto on the descriptor, which the kernel serialises; everything else on the
// socket happens on the server's strand. The socket stays open while any connection lives.
class ServerLink final : public Link, public std::enable_shared_from_this<ServerLink> {
  public:
    ServerLink(const Strand& strand, const udp::endpoint& bind) : socket_(strand) {
        boost::system::error_code ec;
        socket_.open(bind.protocol(), ec);
        if (!ec) {
            socket_.bind(bind, ec);
        }
        if (ec) {
            throw Error(
                fmt::format("cannot bind UDP socket to {}: {}", endpoint_text(bind), ec.message()));
        }
        socket_.non_blocking(true, ec);
        enlarge_buffers(socket_);
        fd_ = socket_.native_handle();
        // Read back after the bind, so a request for port 0 yields the port the system chose.
        // Caching it lets local() answer without touching the socket off its strand.
        local_ = socket_.local_endpoint();
    }

    udp::socket& socket() { return socket_; }
    const udp::endpoint& local() const { return local_; }
    void attach(std::weak_ptr<ServerEndpoint> endpoint) { endpoint_ = std::move(endpoint); }

    // Posted because callers may be on any thread, while the socket object belongs to the strand.
    // Closing cancels the read loop's pending wait, which ends that loop.
    void close_socket() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->socket_.close(ec);
        });
    }

    bool send(std::span<const std::uint8_t> packet, const udp::endpoint& to) override {
        const ssize_t n = ::sendto(fd_, packet.data(), packet.size(), MSG_DONTWAIT, to.data(),
                                   static_cast<socklen_t>(to.size()));
        // False means only that the socket would block and the packet was not taken. Any other
        // error also returns true: the packet then counts as sent and lost, a case QUIC's loss
        // recovery covers.
        return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

    void when_writable(std::shared_ptr<ConnectionCore> core) override {
        asio::post(socket_.get_executor(), [self = shared_from_this(), core = std::move(core)] {
            self->blocked_.push_back(core);
            // One wait serves all blocked connections. The first core makes the size 1 and starts
            // the wait; a second makes it 2 and only joins the list.
            if (self->blocked_.size() > 1) {
                return;  // a wait is already in progress
            }
            // The error is ignored so that a cancelled wait still wakes the cores instead of
            // leaving them parked.
            self->socket_.async_wait(udp::socket::wait_write, [self](boost::system::error_code) {
                auto blocked = std::move(self->blocked_);
                // A moved-from vector has no guaranteed content. It must be empty here, or the
                // next blocked core would see a size above 1 and no new wait would start.
                self->blocked_.clear();
                for (auto& waiting : blocked) {
                    asio::post(waiting->strand(), [waiting] { waiting->on_writable(); });
                }
            });
        });
    }

    // These four are defined after ServerEndpoint, because their bodies need its complete type.
    void connection_id_issued(const std::shared_ptr<ConnectionCore>& core,
                              const ngtcp2_cid& cid) override;
    void connection_id_retired(const ngtcp2_cid& cid) override;
    void handshake_completed(const std::shared_ptr<ConnectionCore>& core) override;
    void released(ConnectionCore& core) override;

  private:
    udp::socket socket_;
    int fd_ = -1;
    udp::endpoint local_;
    // Weak because the endpoint owns the link; a strong pointer back would keep both alive
    // forever.
    std::weak_ptr<ServerEndpoint> endpoint_;
    std::vector<std::shared_ptr<ConnectionCore>> blocked_;  // strand only
};

class ServerEndpoint : public std::enable_shared_from_this<ServerEndpoint> {
  public:
    // The initialisers run in member order: the strand needs executor_ already set, and the
    // credentials load before the link binds, so a bad certificate throws before a socket is
    // opened.
    ServerEndpoint(asio::any_io_executor executor, const udp::endpoint& bind,
                   const ServerOptions& options)
        : executor_(std::move(executor)),
          strand_(asio::make_strand(executor_)),
          credentials_(TlsCredentials::server(options.cert_file, options.key_file)),
          link_(std::make_shared<ServerLink>(strand_, bind)) {
        settings_.alpn = options.alpn;
        settings_.coalesce_datagrams = options.coalesce_datagrams;
    }

    // Separate from the constructor because weak_from_this and shared_from_this work only once a
    // shared_ptr owns the object. The link is attached before reading starts, so no connection
    // event can find it without an endpoint.
    void start() {
        link_->attach(weak_from_this());
        asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
    }

    udp::endpoint local_endpoint() const { return link_->local(); }

    asio::awaitable<std::shared_ptr<ConnectionCore>> accept() {
        // Keeps the mutex and the lists alive while this coroutine is parked. Destroying the
        // Server wakes it through close(), and it must still be able to read closed_ afterwards.
        auto self = shared_from_this();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!ready_.empty()) {
                    auto core = std::move(ready_.front());
                    ready_.pop_front();
                    co_return core;
                }
                if (closed_) {
                    throw Error("server closed");
                }
            }
            // Reached with the mutex released, since wait_until locks it itself. A wake-up
            // promises nothing: with two acceptors and one new connection, both wake, one takes
            // it, and the other loops and parks again.
            co_await wait_until(mutex_, acceptors_, [this] { return !ready_.empty() || closed_; });
        }
    }

    void close() {
        std::vector<std::shared_ptr<ConnectionCore>> open;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return;
            }
            closed_ = true;
            ready_.clear();
            // Safe under the lock because a waiter posts its handler and never resumes the
            // coroutine inline, where it would lock mutex_ again.
            wake_all(acceptors_);
            // A connection has one route per connection ID, so three IDs would list it three
            // times; the search keeps one entry for each.
            for (const auto& [key, core] : routes_) {
                if (std::find(open.begin(), open.end(), core) == open.end()) {
                    open.push_back(core);
                }
            }
            // With connections still live, released() closes the socket when the last one goes.
            // Both sides test under the mutex, so whichever comes second does it.
            if (live_ == 0) {
                link_->close_socket();
            }
        }
        // Runs on the copied list without the mutex, so a core that calls back into remove_route
        // or released can take the lock, and routes_ can change meanwhile.
        for (auto& core : open) {
            core->close(0, "server shutdown");
        }
    }

    void add_route(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionCore>& core) {
        std::lock_guard lock(mutex_);
        routes_[cid_key(cid.data, cid.datalen)] = core;
    }

    void remove_route(const ngtcp2_cid& cid) {
        std::lock_guard lock(mutex_);
        routes_.erase(cid_key(cid.data, cid.datalen));
    }

    void established(const std::shared_ptr<ConnectionCore>& core) {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            ready_.push_back(core);
            wake_all(acceptors_);
        }
    }

    // Matches by address, as the caller passes a plain reference. Must come once per admitted
    // connection: live_ is unsigned and would wrap below zero.
    void released(ConnectionCore& core) {
        std::lock_guard lock(mutex_);
        std::erase_if(routes_, [&core](const auto& route) { return route.second.get() == &core; });
        std::erase_if(ready_, [&core](const auto& ready) { return ready.get() == &core; });
        --live_;
        if (closed_ && live_ == 0) {
            link_->close_socket();
        }
    }

  private:
    using Batch =
        std::pair<std::shared_ptr<ConnectionCore>, std::vector<std::vector<std::uint8_t>>>;

    // The endpoint lives at least as long as its socket is read.
    asio::awaitable<void> read_loop([[maybe_unused]] std::shared_ptr<ServerEndpoint> keep_alive) {
        auto& socket = link_->socket();
        auto batch = std::make_unique<ReceiveBatch>();
        const int fd = socket.native_handle();
        for (;;) {
            boost::system::error_code ec;
            // Waits only for readability; the batch does the reading. An error lands in ec instead
            // of being thrown, so closing the socket ends the loop quietly and drops keep_alive.
            co_await socket.async_wait(udp::socket::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                co_return;
            }
            // As on the client: empty the socket before waiting again, batch by batch.
            for (bool drained = false; !drained;) {
                // Checked for each batch, because close_socket may have run during the post below
                // and fd would then name a closed descriptor.
                if (!socket.is_open()) {
                    co_return;
                }
                const auto outcome = batch->receive(fd);
                // Groups the packets by connection so that each gets a single post. Arrivals A1,
                // B1, A2 become one post with A1 and A2 and one with B1, each finishing with one
                // end_of_batch.
                std::vector<Batch> batches;
                for (std::size_t i = 0; i < outcome.count; ++i) {
                    if (auto packet = batch->packet(i); !packet.empty()) {
                        route(packet, batch->sender(i), batches);
                    }
                }
                for (auto& [core, packets] : batches) {
                    asio::post(core->strand(), [core, packets = std::move(packets)] {
                        for (const auto& packet : packets) {
                            core->receive(packet);
                        }
                        core->end_of_batch();
                    });
                }
                drained = outcome.drained;
                if (!drained) {
                    // Yields the strand between batches, so that a close or a writability request
                    // is not held up by a steady flow of packets.
                    co_await asio::post(socket.get_executor(), asio::use_awaitable);
                }
            }
        }
    }

    void route(std::span<const std::uint8_t> packet, const udp::endpoint& from,
               std::vector<Batch>& batches) {
        ngtcp2_version_cid header{};
        // Short headers do not carry the length of their connection ID, so it is supplied here;
        // routing them relies on issued IDs having exactly this length. Packets that fail to
        // decode are dropped without a reply.
        if (ngtcp2_pkt_decode_version_cid(&header, packet.data(), packet.size(),
                                          kConnectionIdLength) != 0) {
            return;
        }
        std::shared_ptr<ConnectionCore> core;
        {
            std::lock_guard lock(mutex_);
            if (auto it = routes_.find(cid_key(header.dcid, header.dcidlen)); it != routes_.end()) {
                core = it->second;
            }
        }
        // The lock is already released, as admit takes the same non-recursive mutex. Only the read
        // loop calls this, so two admissions never race for one ID.
        if (!core) {
            core = admit(packet, from);
            if (!core) {
                return;
            }
        }
        auto batch = std::find_if(batches.begin(), batches.end(),
                                  [&core](const Batch& b) { return b.first == core; });
        if (batch == batches.end()) {
            batches.emplace_back(core, std::vector<std::vector<std::uint8_t>>{});
            batch = batches.end() - 1;
        }
        // Copied because the handler runs later on another strand, when the receive batch may have
        // been refilled.
        batch->second.emplace_back(packet.begin(), packet.end());
    }

    // A new connection for a client's first Initial packet.
    std::shared_ptr<ConnectionCore> admit(std::span<const std::uint8_t> packet,
                                          const udp::endpoint& from) {
        ngtcp2_pkt_hd initial{};
        // Nonzero means the packet cannot open a connection, for example a late short-header
        // packet whose route is gone.
        if (ngtcp2_accept(&initial, packet.data(), packet.size()) != 0) {
            return nullptr;
        }
        std::shared_ptr<ConnectionCore> core;
        try {
            core = ConnectionCore::make_server(asio::make_strand(executor_), link_, link_->local(),
                                               from, initial, credentials_, settings_);
        } catch (const Error& error) {
            // Logged rather than passed on: an exception leaving here would end the read loop for
            // all connections.
            logging::get("ostrane::quic")
                ->warn("Cannot accept QUIC connection from {}: {}", endpoint_text(from),
                       error.what());
            return nullptr;
        }
        {
            std::lock_guard lock(mutex_);
            // Checked under the same lock that adds the routes and counts the connection, so
            // close() either finds it in routes_ or has set closed_ before this test.
            if (closed_) {
                return nullptr;
            }
            for (const auto& cid : core->initial_connection_ids()) {
                routes_[cid_key(cid.data, cid.datalen)] = core;
            }
            ++live_;
        }
        // Posted before the read loop posts this batch's packets, and a strand keeps that order,
        // so start() runs before the first receive().
        asio::post(core->strand(), [core] { core->start(); });
        return core;
    }

    asio::any_io_executor executor_;
    Strand strand_;
    std::shared_ptr<TlsCredentials> credentials_;
    std::shared_ptr<ServerLink> link_;
    ServerSettings settings_;

    // Guards the members below.
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> routes_;  // by connection ID
    std::deque<std::shared_ptr<ConnectionCore>> ready_;
    WaitList acceptors_;
    bool closed_ = false;
    // Connections admitted but not yet released, including those still in their handshake.
    std::size_t live_ = 0;
};

// This and the three forwarders below do nothing once the endpoint is gone; otherwise the locked
// pointer keeps it alive for the call.
void ServerLink::connection_id_issued(const std::shared_ptr<ConnectionCore>& core,
                                      const ngtcp2_cid& cid) {
    if (auto endpoint = endpoint_.lock()) {
        endpoint->add_route(cid, core);
    }
}

void ServerLink::connection_id_retired(const ngtcp2_cid& cid) {
    if (auto endpoint = endpoint_.lock()) {
        endpoint->remove_route(cid);
    }
}

void ServerLink::handshake_completed(const std::shared_ptr<ConnectionCore>& core) {
    if (auto endpoint = endpoint_.lock()) {
        endpoint->established(core);
    }
}

void ServerLink::released(ConnectionCore& core) {
    if (auto endpoint = endpoint_.lock()) {
        endpoint->released(core);
    }
}

}  // namespace detail

ServerConnection::ServerConnection(std::shared_ptr<detail::ConnectionCore> core)
    : core_(std::move(core)) {}

ServerConnection::~ServerConnection() {
    core_->close(0, "");
}

asio::awaitable<std::shared_ptr<Stream>> ServerConnection::accept_bidi_stream() {
    // The coroutine holds only a plain `this` while it waits, so the caller must keep its handle
    // until it completes. From then on the stream co-owns the connection handle.
    auto state = co_await core_->accept_stream(true);
    co_return std::make_shared<Stream>(shared_from_this(), core_, std::move(state));
}

asio::awaitable<std::shared_ptr<SendStream>> ServerConnection::open_uni_stream() {
    auto state = co_await core_->open_stream(false);
    co_return std::make_shared<SendStream>(shared_from_this(), core_, std::move(state));
}

bool ServerConnection::send_datagram(std::span<const std::uint8_t> payload) {
    return core_->send_datagram(payload);
}

std::size_t ServerConnection::max_datagram_payload() const {
    return core_->max_datagram_payload();
}

void ServerConnection::close(std::uint64_t app_error_code, std::string_view reason) {
    core_->close(app_error_code, reason);
}

bool ServerConnection::is_closed() const {
    return core_->is_closed();
}

std::string ServerConnection::close_reason() const {
    return core_->close_reason();
}

std::optional<PeerClose> ServerConnection::peer_close() const {
    return core_->peer_close();
}

udp::endpoint ServerConnection::remote_endpoint() const {
    return core_->remote_endpoint();
}

Server::Server(asio::any_io_executor executor, udp::endpoint bind, ServerOptions options)
    : endpoint_(std::make_shared<detail::ServerEndpoint>(std::move(executor), bind, options)) {
    endpoint_->start();
}

// The endpoint can outlive this handle: read_loop holds it until the socket closes, so the
// remaining connections can still report their release.
Server::~Server() {
    endpoint_->close();
}

udp::endpoint Server::local_endpoint() const {
    return endpoint_->local_endpoint();
}

asio::awaitable<std::shared_ptr<ServerConnection>> Server::accept() {
    auto core = co_await endpoint_->accept();
    co_return std::make_shared<ServerConnection>(std::move(core));
}

void Server::close() {
    endpoint_->close();
}

}  // namespace ostrane::quic
