// Datagram ingest over loopback QUIC: a server thread sends 60-100 byte datagrams as fast as
// its connection lets it, a client thread takes them with a bare receive loop. Printed per
// sending mode: datagrams per second that reached the client, the share lost, and the
// client thread's CPU time per datagram (the figure the full relay client path is later
// compared against).
//
//   bench_quic [seconds per mode, default 3]

#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/cpu_time.hpp"
#include "quic/dialer.hpp"
#include "quic/server.hpp"

namespace {

namespace asio = boost::asio;
namespace quic = ostrane::quic;
using namespace std::chrono_literals;

constexpr const char* kAlpn = "ostrane-bench";

using ostrane::bench::thread_cpu_time;

// A throwaway CA and a certificate for 127.0.0.1, trusted through SSL_CERT_FILE.
std::filesystem::path make_certificates() {
    char pattern[] = "/tmp/ostrane-quic-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    const std::filesystem::path dir = pattern;
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    const std::string d = dir.string();
    const std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1"
        " -subj '/CN=bench CA' -keyout ca.key -out ca.pem"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench"
        " -keyout server.key -out server.csr"
        " && openssl x509 -req -days 1 -in server.csr -CA ca.pem -CAkey ca.key"
        " -CAcreateserial -extfile server.ext -out server.pem";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("openssl failed");
    }
    setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    return dir;
}

struct Figures {
    std::uint64_t sent = 0;       // accepted by send_datagram over the whole run
    std::uint64_t delivered = 0;  // taken by the client over the whole run
    std::uint64_t received = 0;   // taken by the client in the measured span
    double seconds = 0;
    std::chrono::nanoseconds client_cpu{};
};

// The sender: one datagram after another; when the connection's queue is full it yields to
// let the connection flush, so the server thread is never idle.
asio::awaitable<void> flood(std::shared_ptr<quic::ServerConnection> connection,
                            const std::atomic<bool>& stop, std::atomic<std::uint64_t>& sent) {
    std::uint8_t payload[100] = {};
    std::uint64_t sequence = 0;
    while (!stop.load(std::memory_order_relaxed) && !connection->is_closed()) {
        const std::size_t size = 60 + sequence % 41;
        std::memcpy(payload, &sequence, sizeof(sequence));
        if (connection->send_datagram(std::span(payload, size))) {
            ++sequence;
        } else {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    }
    sent.store(sequence);
}

Figures measure(const std::filesystem::path& certs, bool coalesce, std::chrono::seconds span) {
    asio::io_context server_io(1);
    asio::io_context client_io(1);
    auto server_work = asio::make_work_guard(server_io);
    auto client_work = asio::make_work_guard(client_io);
    std::thread server_thread([&] { server_io.run(); });
    std::thread client_thread([&] { client_io.run(); });

    quic::ServerOptions options;
    options.cert_file = (certs / "server.pem").string();
    options.key_file = (certs / "server.key").string();
    options.alpn = kAlpn;
    options.coalesce_datagrams = coalesce;
    auto server = std::make_unique<quic::Server>(
        server_io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
        options);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    auto accepted = asio::co_spawn(server_io, server->accept(), asio::use_future);
    quic::DialOptions client_options;
    client_options.server_name = "127.0.0.1";
    client_options.alpn = kAlpn;
    auto connection = asio::co_spawn(client_io,
                                     quic::dial(client_io.get_executor(), server->local_endpoint(),
                                                client_options),
                                     asio::use_future)
                          .get();
    auto server_side = accepted.get();

    // The bare receive loop: nothing but taking datagrams off the connection.
    asio::co_spawn(
        client_io,
        [connection, &received]() -> asio::awaitable<void> {
            for (;;) {
                co_await connection->receive_datagram();
                received.fetch_add(1, std::memory_order_relaxed);
            }
        },
        asio::detached);
    auto sender = asio::co_spawn(server_io, flood(server_side, stop, sent), asio::use_future);

    auto client_cpu = [&] {
        return asio::co_spawn(
                   client_io,
                   []() -> asio::awaitable<std::chrono::nanoseconds> {
                       co_return thread_cpu_time();
                   },
                   asio::use_future)
            .get();
    };
    std::this_thread::sleep_for(500ms);  // let congestion control open up
    const auto received_before = received.load();
    const auto cpu_before = client_cpu();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const auto received_after = received.load();
    const auto cpu_after = client_cpu();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    stop = true;
    sender.get();
    std::this_thread::sleep_for(200ms);  // what is still in flight
    Figures figures;
    figures.sent = sent.load();
    figures.delivered = received.load();
    figures.seconds = std::chrono::duration<double>(elapsed).count();
    figures.client_cpu = cpu_after - cpu_before;
    const auto measured = received_after - received_before;

    connection->close(0, "done");
    connection.reset();
    server_side.reset();
    server.reset();
    server_work.reset();
    client_work.reset();
    server_io.stop();
    client_io.stop();
    server_thread.join();
    client_thread.join();

    figures.received = measured;
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const auto span = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 3);
    const auto certs = make_certificates();
    fmt::print("QUIC datagram ingest on loopback, 60-100 byte payloads, {} s per mode\n",
               span.count());
    fmt::print("{:<22} {:>14} {:>12} {:>18}\n", "server sends", "datagrams/s", "lost",
               "client CPU/dgram");
    for (const bool coalesce : {false, true}) {
        const Figures f = measure(certs, coalesce, span);
        const double rate = static_cast<double>(f.received) / f.seconds;
        const double lost =
            f.sent == 0
                ? 0.0
                : 100.0 * (1.0 - static_cast<double>(f.delivered) / static_cast<double>(f.sent));
        const double cpu_per = f.received == 0 ? 0.0
                                               : static_cast<double>(f.client_cpu.count()) /
                                                     static_cast<double>(f.received);
        fmt::print("{:<22} {:>14.0f} {:>11.1f}% {:>15.0f} ns\n",
                   coalesce ? "coalesced" : "one per packet", rate, lost < 0 ? 0.0 : lost, cpu_per);
    }
    std::filesystem::remove_all(certs);
    return 0;
}
