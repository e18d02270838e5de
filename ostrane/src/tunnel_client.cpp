#include "tunnel_client.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "logging.hpp"
#include "net_text.hpp"
#include "quic/dialer.hpp"
#include "quic_client.hpp"
#include "relay_protocol.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "utf8.hpp"

namespace ostrane::tunnel_client {
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAlpn = "vorlanth-tunnel";
constexpr std::size_t kLongestLine = 4096;
constexpr std::string_view kOkMarker = "\"ok\"";
constexpr std::string_view kConnectedMarker = "\"connected\"";
// The session start waits under its lock while a connection is set up: a relay that stalls
// must not hold it for longer than this, neither in the handshake nor before its auth reply.
constexpr auto kHandshakeLimit = 10s;
constexpr auto kAuthReplyLimit = 10s;
constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr auto nothrow = asio::as_tuple(use_awaitable);

spdlog::logger& log() {
    static const auto logger = logging::get("ostrane::tunnel_client");
    return *logger;
}

struct Failure {
    Error error;
};

[[noreturn]] void throw_failure(std::string message, std::string cause = {}) {
    throw Failure{Error{std::move(message), std::move(cause)}};
}

// One control line, read a byte at a time so that nothing after its line feed is taken from
// the stream: on a service stream those bytes already belong to the tunnelled data.
awaitable<std::string> read_line(quic::Stream& stream) {
    std::string line;
    for (;;) {
        std::uint8_t byte = 0;
        try {
            byte = co_await stream.read_byte();
        } catch (const std::exception& e) {
            throw_failure(fmt::format("read_line failed: {}", e.what()));
        }
        if (byte == '\n') {
            break;
        }
        line.push_back(static_cast<char>(byte));
        if (line.size() > kLongestLine) {
            throw_failure("Response too large");
        }
    }
    if (auto checked = check_utf8(line); !checked) {
        throw_failure(checked.error());
    }
    co_return line;
}

// The QUIC connection with its authentication stream, which stays open and idle for as long
// as the connection lives.
struct Authenticated {
    std::shared_ptr<quic::Connection> connection;
    std::shared_ptr<quic::Stream> auth_stream;
};

using Slot = runtime::Guarded<std::optional<Authenticated>>;

// The slot, and whether the tunnel has stopped: a connection task still waiting for the slot
// when the stop comes must not make a fresh connection once the stop has emptied it.
struct Shared {
    Slot slot;
    std::atomic<bool> stopped{false};
};

awaitable<asio::ip::udp::endpoint> server_address(const quic_client::Target& target) {
    if (target.is_ip) {
        co_return asio::ip::udp::endpoint(asio::ip::make_address(target.host), target.port);
    }
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    // The local endpoint is IPv4, so only IPv4 addresses can be reached from it.
    auto [ec, results] = co_await resolver.async_resolve(asio::ip::udp::v4(), target.host,
                                                         std::to_string(target.port), nothrow);
    if (ec) {
        throw_failure(fmt::format("DNS resolution failed for '{}': {}", target.host, ec.message()));
    }
    if (results.empty()) {
        throw_failure(fmt::format("No addresses found for '{}'", target.host));
    }
    co_return results.begin()->endpoint();
}

// read_line with its failure as a value: `||` waits for the first side that succeeds, so a
// read that threw would otherwise be reported only when the time limit ran out.
struct LineOutcome {
    std::optional<std::string> line;
    Error error;
};

awaitable<LineOutcome> try_read_line(quic::Stream& stream) {
    LineOutcome outcome;
    try {
        outcome.line = co_await read_line(stream);
    } catch (const Failure& f) {
        outcome.error = f.error;
    }
    co_return outcome;
}

// The reply to the authentication line, or an error once the limit has passed.
awaitable<std::string> auth_reply(quic::Stream& stream) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, kAuthReplyLimit);
    auto raced = co_await (try_read_line(stream) || limit.async_wait(nothrow));
    if (raced.index() == 1) {
        throw_failure(
            fmt::format("Tunnel auth timed out: no reply within {}s", kAuthReplyLimit.count()));
    }
    auto outcome = std::get<0>(std::move(raced));
    if (!outcome.line) {
        throw Failure{std::move(outcome.error)};
    }
    co_return std::move(*outcome.line);
}

awaitable<Authenticated> connect_and_auth(const std::string& url, const std::string& key) {
    auto parsed = quic_client::parse_url(url);
    if (!parsed) {
        throw_failure(parsed.error());
    }
    const auto target = *std::move(parsed);
    const auto address = co_await server_address(target);

    quic::DialOptions options;
    options.server_name = target.host;
    options.alpn = std::string(kAlpn);
    options.handshake_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(kHandshakeLimit);
    log().info("Tunnel connecting to {} ({})", url, endpoint_text(address));
    std::shared_ptr<quic::Connection> connection;
    try {
        connection = co_await quic::dial(co_await asio::this_coro::executor, address, options);
    } catch (const quic::Error& e) {
        throw_failure(
            fmt::format("QUIC connection to {} failed: {}", endpoint_text(address), e.what()));
    }
    log().info("Tunnel QUIC connected to {}", endpoint_text(address));

    std::shared_ptr<quic::Stream> stream;
    try {
        stream = co_await connection->open_bidi_stream();
        co_await stream->write_all(relay_protocol::auth_message(key) + "\n");
    } catch (const quic::Error& e) {
        throw_failure(fmt::format("Tunnel auth request failed: {}", e.what()));
    }
    const auto reply = co_await auth_reply(*stream);
    if (reply.find(kOkMarker) == std::string::npos) {
        throw_failure(fmt::format("Tunnel auth failed: {}", reply));
    }
    log().info("Tunnel authenticated with {}", url);
    Authenticated made{std::move(connection), std::move(stream)};
    co_return made;
}

awaitable<std::shared_ptr<quic::Connection>> ensure_connection(Shared& shared,
                                                               const std::string& url,
                                                               const std::string& key) {
    // Held across a whole reconnect: connection tasks arriving meanwhile wait here and then
    // use the connection the first one made.
    auto held = co_await shared.slot.lock();
    if (shared.stopped.load()) {
        throw_failure("Tunnel stopped");
    }
    if (*held && !(*held)->connection->is_closed()) {
        co_return (*held)->connection;
    }
    if (*held) {
        log().info("Tunnel QUIC connection lost, reconnecting...");
    }
    auto fresh = co_await connect_and_auth(url, key);
    auto connection = fresh.connection;
    *held = std::move(fresh);
    co_return connection;
}

// What one copy direction achieved: the bytes copied, or why it stopped.
struct CopyResult {
    std::uint64_t bytes = 0;
    std::optional<std::string> error;

    std::string text() const {
        return error ? fmt::format("Err({})", *error) : fmt::format("Ok({})", bytes);
    }
};

// A write on the stream completes once its bytes have gone out in packets. The next read from
// TCP runs meanwhile, into the other of two buffers, so the connection is never left idle
// while the local socket is read.
awaitable<CopyResult> tcp_to_quic(tcp::socket& socket, quic::Stream& stream) {
    using namespace asio::experimental::awaitable_operators;
    CopyResult result;
    std::array<std::vector<std::uint8_t>, 2> buffers{std::vector<std::uint8_t>(kCopyChunk),
                                                     std::vector<std::uint8_t>(kCopyChunk)};
    auto [first_error, pending] =
        co_await socket.async_read_some(asio::buffer(buffers[0]), nothrow);
    boost::system::error_code ec = first_error;
    std::size_t current = 0;
    while (!ec) {
        const std::span<const std::uint8_t> chunk(buffers[current].data(), pending);
        auto& next = buffers[1 - current];
        auto writing = stream.write_all(chunk);
        auto reading = socket.async_read_some(asio::buffer(next), nothrow);
        std::tuple<boost::system::error_code, std::size_t> read;
        try {
            read = co_await (std::move(writing) && std::move(reading));
        } catch (const std::exception& e) {
            result.error = e.what();
            break;
        }
        result.bytes += pending;
        ec = std::get<0>(read);
        pending = std::get<1>(read);
        current = 1 - current;
    }
    if (ec && ec != asio::error::eof) {
        result.error = ec.message();
    }
    try {
        co_await stream.finish();
    } catch (const std::exception&) {
        // The stream is gone already; the peer learns the end from that.
    }
    co_return result;
}

awaitable<CopyResult> quic_to_tcp(quic::Stream& stream, tcp::socket& socket) {
    CopyResult result;
    std::vector<std::uint8_t> buffer(kCopyChunk);
    for (;;) {
        std::size_t n = 0;
        try {
            n = co_await stream.read_some(buffer);
        } catch (const std::exception& e) {
            result.error = e.what();
            break;
        }
        if (n == 0) {
            break;
        }
        auto [ec, written] =
            co_await asio::async_write(socket, asio::buffer(buffer.data(), n), nothrow);
        if (ec) {
            result.error = ec.message();
            break;
        }
        result.bytes += written;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return result;
}

// Steps up to the connected reply on the connection given.
awaitable<std::shared_ptr<quic::Stream>> request_service(quic::Connection& connection,
                                                         const std::string& service) {
    std::shared_ptr<quic::Stream> stream;
    try {
        stream = co_await connection.open_bidi_stream();
    } catch (const std::exception& e) {
        throw_failure("Failed to open tunnel stream", e.what());
    }
    try {
        co_await stream->write_all(fmt::format("{{\"service\":\"{}\"}}\n", service));
    } catch (const std::exception& e) {
        throw_failure("Failed to send service request", e.what());
    }
    const auto reply = co_await read_line(*stream);
    if (reply.find(kConnectedMarker) == std::string::npos) {
        throw_failure(fmt::format("Tunnel handshake failed: {}", reply));
    }
    co_return stream;
}

// A failure drops the local connection unanswered. The relay's close of a connection is seen
// only once it arrives, which can be after a session has started on that connection; nothing
// has reached the local side then, so the session starts once more, on a new connection.
awaitable<std::shared_ptr<quic::Stream>> open_service(Shared& shared, const std::string& url,
                                                      const std::string& key,
                                                      const std::string& service) {
    for (bool retried = false;; retried = true) {
        auto connection = co_await ensure_connection(shared, url, key);
        try {
            co_return co_await request_service(*connection, service);
        } catch (const Failure&) {
            if (retried || !connection->is_closed()) {
                throw;
            }
        }
    }
}

awaitable<void> handle_tcp_connection(tcp::socket socket, tcp::endpoint peer,
                                      std::shared_ptr<Shared> shared, std::string url,
                                      std::string key, std::string service) {
    using namespace asio::experimental::awaitable_operators;
    const auto peer_text = endpoint_text(peer);
    {
        boost::system::error_code ec;
        const auto local = socket.local_endpoint(ec);
        const auto owner = ec ? Result<uid_t>(fail(ec.message())) : peer_uid(peer, local);
        if (!owner || *owner != ::geteuid()) {
            log().warn(
                "Tunnel refused TCP from {}: {}", peer_text,
                owner ? fmt::format("peer socket belongs to uid {}", *owner) : owner.error());
            co_return;
        }
    }
    std::shared_ptr<quic::Stream> stream;
    try {
        stream = co_await open_service(*shared, url, key, service);
    } catch (const Failure& f) {
        log().warn("Tunnel session from {} ended: {}", peer_text, f.error.message);
        co_return;
    }
    log().debug("Tunnel established: {} -> {} (service: {})", peer_text, url, service);
    // Requests and replies of the broker's protocol are small: Nagle's delay would be added
    // to each one.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto [up, down] = co_await (tcp_to_quic(socket, *stream) && quic_to_tcp(*stream, socket));
    log().debug("Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", peer_text, up.text(),
                down.text());
}

awaitable<void> run_connection_task(tcp::socket socket, tcp::endpoint peer,
                                    std::shared_ptr<Shared> shared, std::string url,
                                    std::string key, std::string service) {
    try {
        co_await handle_tcp_connection(std::move(socket), std::move(peer), std::move(shared),
                                       std::move(url), std::move(key), std::move(service));
    } catch (const std::exception& e) {
        log().warn("Tunnel session ended: {}", e.what());
    }
}

awaitable<void> shut_down(Shared& shared) {
    log().info("Tunnel accept loop shutting down");
    shared.stopped.store(true);
    auto held = co_await shared.slot.lock();
    auto taken = std::move(*held);
    held->reset();
    if (taken) {
        taken->connection->close(0, "shutdown");
    }
}

awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<Shared> shared, std::string url,
                            std::string key, std::string service, runtime::StopReader stop) {
    using namespace asio::experimental::awaitable_operators;
    acceptor.non_blocking(true);
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // The stop signal is looked at before the listener, every time round.
        if (stop.ready()) {
            stop.mark_seen();
            if (stop.get() || !stop.writer_alive()) {
                co_await shut_down(*shared);
                co_return;
            }
            continue;
        }
        boost::system::error_code ec;
        tcp::endpoint peer;
        tcp::socket socket = acceptor.accept(peer, ec);
        if (!ec) {
            log().debug("Tunnel accepted TCP from {}", endpoint_text(peer));
            auto strand = asio::make_strand(ex);
            asio::co_spawn(strand,
                           run_connection_task(std::move(socket), peer, shared, url, key, service),
                           asio::detached);
            continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            // The connection stays in the slot for the tasks still running; the listener
            // closes with this task.
            log().warn("Tunnel accept error: {}", ec.message());
            co_return;
        }
        // Both waits only watch, so the one that loses consumes nothing.
        co_await (stop.wait_ready() || acceptor.async_wait(tcp::acceptor::wait_read, nothrow));
    }
}

Result<tcp::endpoint> bind_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return fail("address needs HOST:PORT");
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const auto port = quic_client::parse_url("quic://127.0.0.1:" + text.substr(colon + 1));
    if (!port) {
        return fail(port.error());
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) {
        return fail(fmt::format("invalid IP address '{}': {}", host, ec.message()));
    }
    return tcp::endpoint(address, port->port);
}

// The socket's owner as the kernel's socket diagnostics report it, through an exact lookup of
// the one TCP socket with these addresses.
Result<uid_t> uid_from_sock_diag(const tcp::endpoint& own, const tcp::endpoint& remote) {
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    const bool v4 = own.address().is_v4();
    request.body.sdiag_family = v4 ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(own.port());
    request.body.id.idiag_dport = htons(remote.port());
    if (v4) {
        const auto a = own.address().to_v4().to_bytes();
        const auto b = remote.address().to_v4().to_bytes();
        std::memcpy(request.body.id.idiag_src, a.data(), a.size());
        std::memcpy(request.body.id.idiag_dst, b.data(), b.size());
    } else {
        const auto a = own.address().to_v6().to_bytes();
        const auto b = remote.address().to_v6().to_bytes();
        std::memcpy(request.body.id.idiag_src, a.data(), a.size());
        std::memcpy(request.body.id.idiag_dst, b.data(), b.size());
    }
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return fail(fmt::format("socket diagnostics unavailable: {}", std::strerror(errno)));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) < 0) {
        return fail(fmt::format("socket diagnostics unavailable: {}", std::strerror(errno)));
    }
    alignas(nlmsghdr) std::array<char, 8192> reply{};
    const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    if (n < 0) {
        return fail(fmt::format("socket diagnostics unavailable: {}", std::strerror(errno)));
    }
    auto length = static_cast<unsigned int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            return fail(error->error == -ENOENT ? std::string("no such socket on this machine")
                                                : fmt::format("socket diagnostics unavailable: {}",
                                                              std::strerror(-error->error)));
        }
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
        }
    }
    return fail("socket diagnostics gave no answer");
}

// The kernel's text form of an address and port in /proc/net/tcp and tcp6: each 32-bit word
// of the address as it lies in memory, printed as a hexadecimal number, then the port.
std::string proc_address(const tcp::endpoint& endpoint) {
    std::string out;
    auto words = [&out](const unsigned char* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; i += 4) {
            std::uint32_t word = 0;
            std::memcpy(&word, bytes + i, 4);
            out += fmt::format("{:08X}", word);
        }
    };
    if (endpoint.address().is_v4()) {
        words(endpoint.address().to_v4().to_bytes().data(), 4);
    } else {
        words(endpoint.address().to_v6().to_bytes().data(), 16);
    }
    return out + fmt::format(":{:04X}", endpoint.port());
}

// The same answer from the socket tables in /proc, for kernels without socket diagnostics.
Result<uid_t> uid_from_proc(const tcp::endpoint& own, const tcp::endpoint& remote) {
    std::ifstream table(own.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!table) {
        return fail("socket table unreadable");
    }
    const auto want_local = proc_address(own);
    const auto want_remote = proc_address(remote);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state, queues, timer, retransmits;
        uid_t uid = 0;
        if (fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid &&
            local == want_local && rem == want_remote) {
            return uid;
        }
    }
    return fail("no such socket on this machine");
}

tcp::endpoint unmapped(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
    }
    return endpoint;
}

}  // namespace

std::string Error::describe() const {
    return cause.empty() ? message : fmt::format("{}: {}", message, cause);
}

Result<uid_t> peer_uid(const tcp::endpoint& peer, const tcp::endpoint& local) {
    const auto own = unmapped(peer);
    const auto remote = unmapped(local);
    if (own.address().is_v4() != remote.address().is_v4()) {
        return fail("address families differ");
    }
    auto answer = uid_from_sock_diag(own, remote);
    if (!answer && answer.error().starts_with("socket diagnostics")) {
        return uid_from_proc(own, remote);
    }
    return answer;
}

awaitable<std::variant<tcp::endpoint, Error>> start_tunnel(std::string bind_address,
                                                           std::string quic_url,
                                                           std::string api_key, std::string service,
                                                           runtime::StopReader stop) {
    const auto ex = co_await asio::this_coro::executor;
    const auto strand = asio::make_strand(ex);
    tcp::acceptor acceptor(strand);
    auto endpoint = bind_endpoint(bind_address);
    if (!endpoint) {
        co_return Error{"Failed to bind tunnel listener", endpoint.error()};
    }
    boost::system::error_code ec;
    const auto wanted = *endpoint;
    acceptor.open(wanted.protocol(), ec);
    if (!ec) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(wanted, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        co_return Error{"Failed to bind tunnel listener", ec.message()};
    }
    const auto local = acceptor.local_endpoint(ec);
    if (ec) {
        co_return Error{"Failed to read tunnel listener address", ec.message()};
    }
    log().info("Tunnel listener bound on {}", endpoint_text(local));
    auto shared = std::make_shared<Shared>();
    runtime::Task::spawn(strand,
                         accept_loop(std::move(acceptor), std::move(shared), std::move(quic_url),
                                     std::move(api_key), std::move(service), std::move(stop)),
                         "tunnel accept loop");
    co_return local;
}

}  // namespace ostrane::tunnel_client
