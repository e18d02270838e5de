// How fast the simulator produces documents: the engine alone (what a transport can draw on
// per core) and through a loopback WebSocket to a reading client, plain and over TLS.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "relay-sim/certs.hpp"
#include "relay-sim/control.hpp"
#include "relay-sim/session.hpp"
#include "relay-sim/simulator.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace relay_sim = ostrane::relay_sim;

// The nanosecond part is added as a fraction, so 2 s and 500000000 ns give 2.5. A single reading
// means little: callers subtract two readings of the same clock.
double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_MarketMessages(benchmark::State& state) {
    relay_sim::Market market("AAPL", relay_sim::MarketConfig{1, true, std::nullopt});
    market.subscribe();
    for (auto _ : state) {
        // Passing the address makes the result observable, so the call cannot be dropped, and the
        // message itself is not copied.
        benchmark::DoNotOptimize(&market.next());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarketMessages);

void BM_SessionDocuments(benchmark::State& state) {
    relay_sim::SessionOptions options;
    // Registered with the arguments 0 and 1, so each setting of the option gets its own result
    // line.
    options.fixed_clock = state.range(0) != 0;
    relay_sim::Session session(options);
    session.apply(relay_sim::parse_control(R"({"action":"subscribe","symbol":"AAPL"})"));
    session.apply(relay_sim::parse_control(R"({"action":"subscribe_luld","symbol":"AAPL"})"));
    // One string serves every iteration, so storage it has grown can be used again.
    std::string doc;
    std::int64_t bytes = 0;
    // Read once ahead of the loop: reading the clock per document would add its cost to each
    // iteration.
    const auto now = relay_sim::Clock::now();
    for (auto _ : state) {
        session.next(doc, now);
        bytes += static_cast<std::int64_t>(doc.size());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SessionDocuments)->ArgName("fixed_clock")->Arg(0)->Arg(1);

// The simulator unpaced on its own thread, one client reading on this one.
template <bool Tls>
void loopback(benchmark::State& state) {
    using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
    const auto dir = std::filesystem::temp_directory_path() / "relay-sim-bench-ca";
    relay_sim::Options options;
    options.rate = 0;
    options.burst = 64;
    if constexpr (Tls) {
        const auto files = relay_sim::make_ca(dir);
        // Port 0 lets the system pick a free port; the real one is asked for after start().
        options.wss_listen = {"127.0.0.1:0"};
        options.cert_file = files.cert;
        options.key_file = files.key;
    } else {
        options.ws_listen = {"127.0.0.1:0"};
    }
    asio::io_context server_io(1);
    relay_sim::Simulator sim(server_io.get_executor(), options);
    // Started before the thread exists, because run() returns at once when the context has no
    // work.
    sim.start();
    std::thread server([&] { server_io.run(); });

    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    if constexpr (Tls) {
        // The simulator's certificate is checked against the CA just made, so this file must be
        // loaded before the TLS handshake.
        tls.load_verify_file((dir / "ca.pem").string());
        tls.set_verify_mode(asio::ssl::verify_peer);
    }
    auto ws = [&] {
        if constexpr (Tls) {
            return websocket::stream<Next>(io, tls);
        } else {
            return websocket::stream<Next>(io);
        }
    }();
    const auto port = Tls ? sim.wss_port() : sim.ws_port();
    // The lowest layer is the TCP stream in both variants. TCP, then TLS, then the WebSocket
    // handshake: each needs the one before it.
    beast::get_lowest_layer(ws).connect({asio::ip::address_v4::loopback(), port});
    if constexpr (Tls) {
        ws.next_layer().handshake(asio::ssl::stream_base::client);
    }
    ws.handshake("127.0.0.1", "/api/ws/l2");
    // Sent once, ahead of the timed loop, which then does nothing but read.
    ws.write(asio::buffer(std::string_view(R"({"action":"subscribe","symbol":"AAPL"})")));

    beast::flat_buffer buffer;
    std::int64_t bytes = 0;
    const auto process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto client_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        ws.read(buffer);
        bytes += static_cast<std::int64_t>(buffer.size());
        // read() appends to the buffer, so without this the next size would count earlier
        // documents again.
        buffer.consume(buffer.size());
    }
    const double client = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - client_start;
    // What the process used beyond this thread is charged to the server: 3 s in all with 1 s on
    // the client leaves 2 s, or 2000 ns per document over a million documents.
    const double server_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start - client;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
    // On a busy machine the wall-clock rate says more about the neighbours than about the
    // simulator; its own CPU time per document does not.
    state.counters["server_cpu_ns_per_doc"] =
        server_cpu * 1e9 / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));

    // join() waits until run() has no work left, so the simulator is stopped and the client's
    // socket closed first.
    sim.stop();
    beast::get_lowest_layer(ws).close();
    server.join();
    if constexpr (Tls) {
        std::filesystem::remove_all(dir);
    }
}

void BM_WsLoopbackDocuments(benchmark::State& state) {
    loopback<false>(state);
}
void BM_WssLoopbackDocuments(benchmark::State& state) {
    loopback<true>(state);
}
// Wall time drives the iteration count and the rates, because this thread's CPU time leaves out
// the time it waits for the server thread.
BENCHMARK(BM_WsLoopbackDocuments)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WssLoopbackDocuments)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
