// Relay ingest over loopback QUIC: the simulated relay sends its market's documents (60-100
// byte depth updates mostly, all as datagrams) as fast as its connection lets it, and two
// clients take them in turn:
//
//   bare  a receive loop on the QUIC layer that only takes datagrams off the connection;
//   full  quic_client::subscribe, decoding, tracking and routing every document onto the
//         session channels, with the depth consumer applying each update to an L2Book.
//
// Each client runs on one thread of its own, so its CPU time per document is that thread's
// time. Printed per sending mode (one datagram per packet, coalesced): documents per second
// that reached the client, the full path's share of the bare rate, and CPU per document.
//
//   bench_quic_ingest [seconds per measurement, default 3]

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "book.hpp"
#include "common/ingest.hpp"
#include "quic/dialer.hpp"
#include "quic_client.hpp"
#include "relay-sim/certs.hpp"
#include "relay-sim/quic_server.hpp"
#include "relay-sim/simulator.hpp"

namespace {

namespace asio = boost::asio;
using ostrane::bench::apply_depth;
using ostrane::bench::Counter;
using ostrane::bench::drain;
using ostrane::bench::thread_cpu_time;
namespace quic = ostrane::quic;
namespace relay_sim = ostrane::relay_sim;
using namespace std::chrono_literals;

struct Figures {
    double documents_per_second = 0;
    double cpu_ns_per_document = 0;
    double mean_document_bytes = 0;
};

// One io_context on one thread of its own.
class Runner {
  public:
    Runner() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Runner() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& io() { return io_; }
    std::chrono::nanoseconds cpu_time() {
        return asio::co_spawn(
                   io_,
                   []() -> asio::awaitable<std::chrono::nanoseconds> {
                       co_return thread_cpu_time();
                   },
                   asio::use_future)
            .get();
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Authenticates and subscribes like the real client, then only counts datagrams. The
// snapshot's stream is read and dropped.
asio::awaitable<void> bare_client(asio::ip::udp::endpoint relay, Counter& counter,
                                  std::shared_ptr<quic::Connection>& out) {
    quic::DialOptions options;
    options.server_name = "127.0.0.1";
    options.alpn = std::string(relay_sim::kQuicAlpn);
    auto connection = co_await quic::dial(co_await asio::this_coro::executor, relay, options);
    out = connection;
    auto control = co_await connection->open_bidi_stream();
    co_await control->write_all(std::string_view("{\"action\":\"auth\",\"api_key\":\"\"}\n"));
    for (std::uint8_t byte = 0; byte != '\n';) {
        byte = co_await control->read_byte();
    }
    co_await control->write_all(
        std::string_view("{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n"));
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [connection]() -> asio::awaitable<void> {
            for (;;) {
                auto stream = co_await connection->accept_uni_stream();
            }
        },
        asio::detached);
    for (;;) {
        co_await connection->receive_datagram();
        counter.add();
    }
}

Figures measure(const relay_sim::CertificateFiles& files, bool full, bool coalesce,
                std::chrono::seconds span) {
    Runner relay_thread;
    relay_sim::Options options;
    options.quic_listen = {"127.0.0.1:0"};
    options.cert_file = files.cert;
    options.key_file = files.key;
    options.rate = 0;
    options.quic_coalesce = coalesce;
    options.session.seed = 7;
    relay_sim::Simulator sim(relay_thread.io().get_executor(), options);
    sim.start();
    const asio::ip::udp::endpoint relay(asio::ip::make_address("127.0.0.1"), sim.quic_port());

    auto client_thread = std::make_unique<Runner>();
    Counter counter;
    std::optional<ostrane::runtime::StopWriter> stop;
    std::optional<ostrane::relay_protocol::Receivers> receivers;
    ostrane::book::L2Book book("AAPL");
    std::shared_ptr<quic::Connection> bare_connection;
    std::future<void> done;
    auto& io = client_thread->io();
    if (full) {
        auto [stop_tx, stop_rx] = ostrane::runtime::make_stop_signal(false);
        stop.emplace(std::move(stop_tx));
        auto [senders, rx] = ostrane::relay_protocol::make_channels();
        receivers.emplace(std::move(rx));
        done = asio::co_spawn(io,
                              ostrane::quic_client::subscribe(
                                  "quic://127.0.0.1:" + std::to_string(relay.port()), "AAPL",
                                  std::nullopt, stop_rx, std::move(senders), false),
                              asio::use_future);
        asio::co_spawn(io, apply_depth(receivers->depth, book, counter), asio::detached);
        asio::co_spawn(io, drain(receivers->trades, counter), asio::detached);
        asio::co_spawn(io, drain(receivers->rt_volume, counter), asio::detached);
        asio::co_spawn(io, drain(receivers->company_info, counter), asio::detached);
        asio::co_spawn(io, drain(receivers->depth_status, counter), asio::detached);
        asio::co_spawn(io, drain(receivers->luld, counter), asio::detached);
    } else {
        asio::co_spawn(io, bare_client(relay, counter, bare_connection), asio::detached);
    }

    std::this_thread::sleep_for(500ms);  // handshake, snapshot, congestion window
    const auto before = counter.documents.load();
    const auto cpu_before = client_thread->cpu_time();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const auto after = counter.documents.load();
    const auto cpu_after = client_thread->cpu_time();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    Figures figures;
    const auto taken = after - before;
    figures.documents_per_second = static_cast<double>(taken) / seconds;
    figures.cpu_ns_per_document =
        taken == 0
            ? 0.0
            : static_cast<double>((cpu_after - cpu_before).count()) / static_cast<double>(taken);
    const auto sent = sim.connections();
    if (!sent.empty() && sent[0].documents_sent > 0) {
        figures.mean_document_bytes =
            static_cast<double>(sent[0].bytes_sent) / static_cast<double>(sent[0].documents_sent);
    }

    if (stop) {
        stop->set(true);
        done.wait_for(10s);
    }
    if (bare_connection) {
        asio::post(io, [&] { bare_connection->close(0, "done"); });
    }
    sim.stop();
    std::this_thread::sleep_for(100ms);
    client_thread.reset();
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const auto span = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 3);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ostrane-bench-ingest-" + std::to_string(::getpid()));
    const auto files = relay_sim::make_ca(dir);
    setenv("SSL_CERT_FILE", files.ca.c_str(), 1);

    fmt::print(
        "QUIC relay ingest on loopback, simulated market documents as datagrams, {} s each\n",
        span.count());
    fmt::print("{:<16} {:<6} {:>14} {:>10} {:>16} {:>12}\n", "relay sends", "client", "documents/s",
               "of bare", "client CPU/doc", "mean bytes");
    for (const bool coalesce : {false, true}) {
        const Figures bare = measure(files, false, coalesce, span);
        const Figures full = measure(files, true, coalesce, span);
        const char* mode = coalesce ? "coalesced" : "one per packet";
        fmt::print("{:<16} {:<6} {:>14.0f} {:>10} {:>13.0f} ns {:>12.1f}\n", mode, "bare",
                   bare.documents_per_second, "", bare.cpu_ns_per_document,
                   bare.mean_document_bytes);
        fmt::print("{:<16} {:<6} {:>14.0f} {:>9.2f}x {:>13.0f} ns {:>12.1f}\n", mode, "full",
                   full.documents_per_second,
                   bare.documents_per_second > 0
                       ? full.documents_per_second / bare.documents_per_second
                       : 0.0,
                   full.cpu_ns_per_document, full.mean_document_bytes);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
