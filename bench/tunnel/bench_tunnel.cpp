// The tunnel over loopback, next to what it is built on, in one run:
//
//   throughput  one local TCP connection through the tunnel (local client -> tunnel client
//               -> QUIC -> simulated relay's tunnel endpoint -> TCP backend) against one bare
//               QUIC stream on the QUIC layer carrying the same bytes to a server that only
//               counts them; MB/s and the tunnel's share of the bare rate.
//   round trip  a 64-byte request and its echo, through the tunnel, straight over TCP to the
//               same backend, and on a bare QUIC stream; p50 and p99, and what the tunnel
//               adds to the direct TCP round trip.
//
// Every side runs on a thread of its own. The machine may be busy with other work, so the
// transfers alternate between the tunnel and the bare stream over several rounds (the median
// of each is shown), and the round trips are taken in blocks that take turns.
//
//   bench_tunnel [megabytes, default 64] [round trips, default 2000]

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quic/dialer.hpp"
#include "quic/server.hpp"
#include "relay-sim/certs.hpp"
#include "relay-sim/simulator.hpp"
#include "runtime/stop_signal.hpp"
#include "tunnel_client.hpp"

namespace {

namespace asio = boost::asio;
namespace quic = ostrane::quic;
namespace relay_sim = ostrane::relay_sim;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Completion token that hands the error code back as the first tuple element, so a closed socket
// ends a loop without an exception.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Size of each upload write and of the far sides' read buffers, the same for TCP and QUIC so that
// neither gets larger pieces.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kRequest = 64;
// The first byte of every connection or stream picks what the far side does with it.
constexpr char kSink = 'S';
constexpr char kEcho = 'E';

// An io_context with a thread of its own. The work guard keeps run() from returning while nothing
// is queued. The members depend on their order: the thread starts last, when the context and the
// guard already exist.
class Runner {
  public:
    Runner() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Runner() {
        work_.reset();
        // Coroutines such as the accept loops may still be waiting, so dropping the guard alone
        // might never end run(). stop() abandons them, and the join comes before the context is
        // destroyed.
        io_.stop();
        thread_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }
    // Blocks the calling thread until the coroutine is done, then returns its result or rethrows
    // its exception. Calling it from the runner's own thread would deadlock, since that thread has
    // to run the body.
    template <class T>
    T run(asio::awaitable<T> body) {
        return asio::co_spawn(io_, std::move(body), asio::use_future).get();
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// The count as eight bytes, most significant first. For 65536 the shift is 16 at index 5, which
// gives a 1 there and zeros elsewhere. The fixed length lets the uploader read exactly eight
// bytes.
std::string count_bytes(std::uint64_t n) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (56 - 8 * i)) & 0xff);
    }
    return out;
}

// ---- The TCP backend behind the relay ----

asio::awaitable<void> backend_session(tcp::socket socket) {
    // Sends each echo at once; Nagle's algorithm could hold a small one back and distort the round
    // trips.
    socket.set_option(tcp::no_delay(true));
    std::vector<char> buffer(kChunk);
    char mode = 0;
    // The mode byte is read on its own, so it is neither counted in the total nor echoed.
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&mode, 1), nothrow);
    if (ec) {
        co_return;
    }
    std::uint64_t total = 0;
    for (;;) {
        auto [read_error, got] = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
        // End of stream arrives as an error too, so a client's half-close ends the loop the same
        // way as a broken connection.
        if (read_error) {
            break;
        }
        total += got;
        if (mode == kEcho) {
            co_await asio::async_write(socket, asio::buffer(buffer.data(), got), nothrow);
        }
    }
    // The sink answers only after the client has closed its sending side, which makes the reply
    // proof that everything sent before it was read.
    if (mode == kSink) {
        co_await asio::async_write(socket, asio::buffer(count_bytes(total)), nothrow);
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Accepts until the acceptor reports an error, such as when it is closed. Each connection runs as
// its own coroutine, so a long upload does not hold up the next accept. The acceptor is held by
// reference and must outlive this coroutine.
asio::awaitable<void> backend(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(nothrow);
        if (ec) {
            co_return;
        }
        asio::co_spawn(acceptor.get_executor(), backend_session(std::move(socket)), asio::detached);
    }
}

// ---- The bare QUIC server: the same two services on streams ----

asio::awaitable<void> bare_stream(std::shared_ptr<quic::Stream> stream) {
    std::vector<std::uint8_t> buffer(kChunk);
    try {
        // Same protocol as the TCP backend: one mode byte, then payload until the sender finishes
        // its side.
        const auto mode = static_cast<char>(co_await stream->read_byte());
        std::uint64_t total = 0;
        for (;;) {
            const auto n = co_await stream->read_some(buffer);
            // Zero bytes means the peer has finished its direction; failures arrive as quic::Error
            // instead and end the coroutine quietly.
            if (n == 0) {
                break;
            }
            total += n;
            if (mode == kEcho) {
                co_await stream->write_all(std::span<const std::uint8_t>(buffer.data(), n));
            }
        }
        if (mode == kSink) {
            co_await stream->write_all(count_bytes(total));
        }
        // Ends this direction of the stream once the replies are written.
        co_await stream->finish();
    } catch (const quic::Error&) {
    }
}

// Serves each stream in a coroutine of its own until accepting throws, so the uploads and the
// long-lived echo stream can share one connection.
asio::awaitable<void> bare_connection(std::shared_ptr<quic::ServerConnection> connection) {
    for (;;) {
        std::shared_ptr<quic::Stream> stream;
        try {
            stream = co_await connection->accept_bidi_stream();
        } catch (const quic::Error&) {
            co_return;
        }
        const auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, bare_stream(std::move(stream)), asio::detached);
    }
}

// The accept loop for connections. It keeps only a reference to the server, which therefore has to
// outlive it.
asio::awaitable<void> bare_server(quic::Server& server) {
    for (;;) {
        std::shared_ptr<quic::ServerConnection> connection;
        try {
            connection = co_await server.accept();
        } catch (const quic::Error&) {
            co_return;
        }
        const auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, bare_connection(std::move(connection)), asio::detached);
    }
}

// ---- Local TCP clients, blocking ----

int connect_tcp(std::uint16_t port) {
    // A plain blocking socket, used from the main thread, so the measured times include no event
    // loop on the local client's side.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Turns off Nagle's algorithm, which could otherwise keep a small request waiting for an
    // earlier acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

void send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // send() may take only part of the data: if 40000 of 65536 bytes go, the loop comes back
        // for the other 25536. MSG_NOSIGNAL turns a closed peer into an error return instead of a
        // SIGPIPE that would kill the process.
        const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            std::perror("send");
            std::exit(1);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void receive_exactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        // TCP may deliver a reply in pieces, hence the loop. Zero means the peer closed before the
        // full size arrived, which ends the benchmark.
        const auto n = ::recv(fd, data, size, 0);
        if (n <= 0) {
            std::fprintf(stderr, "connection ended early\n");
            std::exit(1);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Times one upload from connect to the sink's answer. The port decides the path: the tunnel's
// local port here, though any port leading to the backend would do.
double tcp_upload_seconds(std::uint16_t port, std::size_t bytes) {
    const std::vector<char> chunk(kChunk, 'x');
    const auto start = Clock::now();
    const int fd = connect_tcp(port);
    send_all(fd, &kSink, 1);
    for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
        // The last piece is cut to fit: 100000 bytes go out as 65536 and then 34464.
        send_all(fd, chunk.data(), std::min(kChunk, bytes - sent));
    }
    ::shutdown(fd, SHUT_WR);
    char count[8];
    // The half-close above is what makes the sink reply. Waiting for the reply keeps the clock
    // running until the far side has read the data, not merely until the local kernel has buffered
    // it.
    receive_exactly(fd, count, sizeof(count));
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    ::close(fd);
    return elapsed.count();
}

// A connection to an echo service, for the round trips.
int open_echo(std::uint16_t port) {
    const int fd = connect_tcp(port);
    // The far side consumes this byte without echoing it, so the first reply read later belongs to
    // the first request.
    send_all(fd, &kEcho, 1);
    return fd;
}

// One request is in flight at a time, so each sample is a full round trip. Samples are appended,
// which lets successive blocks on the same connection build up one series.
void tcp_round_trips(int fd, int count, std::vector<double>& micros) {
    std::array<char, kRequest> request{};
    std::array<char, kRequest> reply{};
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        send_all(fd, request.data(), request.size());
        receive_exactly(fd, reply.data(), reply.size());
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

// ---- The bare stream's side ----

asio::awaitable<double> quic_upload_seconds(std::shared_ptr<quic::Connection> connection,
                                            std::size_t bytes) {
    const std::vector<std::uint8_t> chunk(kChunk, 'x');
    const auto start = Clock::now();
    // Opening the stream falls inside the timed span, as connecting does in the TCP version, but
    // the QUIC connection underneath is reused.
    auto stream = co_await connection->open_bidi_stream();
    co_await stream->write_all(std::string_view(&kSink, 1));
    for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
        co_await stream->write_all(
            std::span<const std::uint8_t>(chunk.data(), std::min(kChunk, bytes - sent)));
    }
    // Finishing the sending side lets the server's read return zero and its count come back;
    // without it the read below would wait forever.
    co_await stream->finish();
    std::array<std::uint8_t, 8> count{};
    co_await stream->read_exact(count);
    co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// The QUIC counterpart of open_echo(): the stream is returned with its mode already chosen and is
// used for all the blocks.
asio::awaitable<std::shared_ptr<quic::Stream>> open_quic_echo(
    std::shared_ptr<quic::Connection> connection) {
    auto stream = co_await connection->open_bidi_stream();
    co_await stream->write_all(std::string_view(&kEcho, 1));
    co_return stream;
}

// The samples go into the caller's vector by reference. That holds because the caller waits in
// Runner::run() until this coroutine has finished.
asio::awaitable<void> quic_round_trips(std::shared_ptr<quic::Stream> stream, int count,
                                       std::vector<double>& micros) {
    std::array<std::uint8_t, kRequest> request{};
    std::array<std::uint8_t, kRequest> reply{};
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        co_await stream->write_all(request);
        co_await stream->read_exact(reply);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

// Sorts its own copy, so the caller's samples keep their order. The index is rounded down: three
// values at 0.5 give index 1, the middle one, and 2000 values at 0.99 give 1979. The input must
// not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const int trips = argc > 2 ? std::atoi(argv[2]) : 2000;
    const std::size_t bytes = megabytes * 1024 * 1024;

    // The process id keeps runs going on at the same time out of each other's certificate
    // directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ostrane-bench-tunnel-" + std::to_string(::getpid()));
    // The certificates come first because both servers load them. SSL_CERT_FILE then points
    // OpenSSL's default trust at this CA, and it is set before any thread starts, as changing the
    // environment is not thread-safe.
    const auto files = relay_sim::make_ca(dir);
    ::setenv("SSL_CERT_FILE", files.ca.c_str(), 1);

    // Declared ahead of the acceptor, the servers and the connection, so they are destroyed after
    // them and the executors stay valid for as long as anything uses them.
    Runner backend_side;
    Runner relay_side;
    Runner client_side;
    tcp::acceptor acceptor(backend_side.executor(),
                           tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(backend_side.executor(), backend(acceptor), asio::detached);
    const auto backend_port = acceptor.local_endpoint().port();

    relay_sim::Options options;
    options.tunnel_listen = {"127.0.0.1:0"};
    // The backend is bound by now, so its system-chosen port can be passed on.
    options.tunnel_backend = "127.0.0.1:" + std::to_string(backend_port);
    options.cert_file = files.cert;
    options.key_file = files.key;
    relay_sim::Simulator sim(relay_side.executor(), options);
    sim.start();

    quic::ServerOptions bare_options;
    bare_options.cert_file = files.cert.string();
    bare_options.key_file = files.key.string();
    // The dialer below names the same protocol; ALPN needs the two sides to agree.
    bare_options.alpn = "bench";
    quic::Server bare(relay_side.executor(), {asio::ip::make_address("127.0.0.1"), 0},
                      bare_options);
    // Shares a runner with the simulator, so both far ends work from the same thread and neither
    // has a core more than the other.
    asio::co_spawn(relay_side.executor(), bare_server(bare), asio::detached);

    auto [stop_writer, stop_reader] = ostrane::runtime::make_stop_signal(false);
    // Waits until the tunnel is up or has failed. On success the variant holds the local endpoint,
    // whose port was picked by the system because 0 was asked for.
    auto started = client_side.run(ostrane::tunnel_client::start_tunnel(
        "127.0.0.1:0", sim.tunnel_url(), "", "ibkr", std::move(stop_reader)));
    if (auto* error = std::get_if<ostrane::tunnel_client::Error>(&started)) {
        std::fprintf(stderr, "tunnel: %s\n", error->describe().c_str());
        return 1;
    }
    const auto tunnel_port = std::get<tcp::endpoint>(started).port();

    quic::DialOptions client_options;
    client_options.server_name = "127.0.0.1";
    client_options.alpn = "bench";
    auto connection =
        client_side.run(quic::dial(client_side.executor(), bare.local_endpoint(), client_options));

    // A warm-up of each, so that both start from a made connection and grown windows.
    tcp_upload_seconds(tunnel_port, 4 * 1024 * 1024);
    // The times of both warm-ups are dropped.
    client_side.run(quic_upload_seconds(connection, 4 * 1024 * 1024));

    // An odd number, so the median is a time that was really measured. Rounds 0 and 2 start with
    // the tunnel, round 1 with the bare stream.
    constexpr int kRounds = 3;
    std::vector<double> tunnel_s;
    std::vector<double> bare_s;
    for (int round = 0; round < kRounds; ++round) {
        // Each goes first in turn, so that neither always meets the busier moment.
        if (round % 2 == 0) {
            tunnel_s.push_back(tcp_upload_seconds(tunnel_port, bytes));
            bare_s.push_back(client_side.run(quic_upload_seconds(connection, bytes)));
        } else {
            bare_s.push_back(client_side.run(quic_upload_seconds(connection, bytes)));
            tunnel_s.push_back(tcp_upload_seconds(tunnel_port, bytes));
        }
    }
    // Sizes are given in MiB but rates in units of 10^6 bytes: 64 MiB is 67.1 MB, so a median of
    // 0.5 s prints as 134.2 MB/s.
    const double mb = static_cast<double>(bytes) / 1e6;
    const double tunnel_median = percentile(tunnel_s, 0.5);
    const double bare_median = percentile(bare_s, 0.5);
    fmt::print("tunnel throughput, one TCP connection, {} MiB, median of {} rounds:\n", megabytes,
               kRounds);
    fmt::print("  bare QUIC stream   {:8.1f} MB/s\n", mb / bare_median);
    // The ratio of the rates is the inverse ratio of the times: 0.2 s bare against 0.4 s through
    // the tunnel prints 0.50x.
    fmt::print("  through the tunnel {:8.1f} MB/s  ({:.2f}x of the bare stream)\n",
               mb / tunnel_median, bare_median / tunnel_median);

    constexpr int kBlocks = 10;
    // Rounded down but at least one: 2005 trips become ten blocks of 200, and 5 trips become ten
    // blocks of one. The heading below prints the number really taken.
    const int per_block = std::max(1, trips / kBlocks);
    const int direct_fd = open_echo(backend_port);
    const int tunnel_fd = open_echo(tunnel_port);
    auto quic_echo = client_side.run(open_quic_echo(connection));
    std::vector<double> direct;
    std::vector<double> quic_rtt;
    std::vector<double> tunnel;
    // The three paths take turns in short blocks, so a busy spell on the machine touches all of
    // them and not just one series.
    for (int block = 0; block < kBlocks; ++block) {
        tcp_round_trips(direct_fd, per_block, direct);
        client_side.run(quic_round_trips(quic_echo, per_block, quic_rtt));
        tcp_round_trips(tunnel_fd, per_block, tunnel);
    }
    ::close(direct_fd);
    ::close(tunnel_fd);
    quic_echo.reset();
    fmt::print("round trip of a {}-byte request and its echo, {} times (microseconds):\n", kRequest,
               per_block * kBlocks);
    fmt::print("  {:<20} {:>8} {:>8}\n", "", "p50", "p99");
    fmt::print("  {:<20} {:8.1f} {:8.1f}\n", "direct TCP", percentile(direct, 0.5),
               percentile(direct, 0.99));
    fmt::print("  {:<20} {:8.1f} {:8.1f}\n", "bare QUIC stream", percentile(quic_rtt, 0.5),
               percentile(quic_rtt, 0.99));
    fmt::print("  {:<20} {:8.1f} {:8.1f}\n", "through the tunnel", percentile(tunnel, 0.5),
               percentile(tunnel, 0.99));
    // The difference of two percentiles, not a percentile of differences: the samples of the two
    // series are not paired.
    fmt::print("  {:<20} {:8.1f} {:8.1f}\n", "added by the tunnel",
               percentile(tunnel, 0.5) - percentile(direct, 0.5),
               percentile(tunnel, 0.99) - percentile(direct, 0.99));

    connection->close(0, "done");
    // Tells the tunnel to stop while the simulator is still running; the short sleep gives it time
    // to act on that before its far end goes away.
    stop_writer.set(true);
    std::this_thread::sleep_for(100ms);
    sim.stop();
    bare.close();
    acceptor.close();
    std::filesystem::remove_all(dir);
    return 0;
}
