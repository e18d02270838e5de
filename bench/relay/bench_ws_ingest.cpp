// Sustained relay ingest over loopback ws://: the simulated relay sends its market as fast as
// the connection takes it, ws_client::subscribe decodes, tracks and routes every document,
// and the depth consumer applies each update to an L2Book. The client and its consumers share
// one thread, so that thread's CPU time per document is the client's whole cost. Next to it,
// the same documents decoded and applied in a bare loop, measured in the same run.
//
//   bench_ws_ingest [seconds, default 5]

#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "book.hpp"
#include "common/apply_message.hpp"
#include "common/ingest.hpp"
#include "l2_types.hpp"
#include "relay-sim/session.hpp"
#include "relay-sim/simulator.hpp"
#include "support/log_capture.hpp"
#include "ws_client.hpp"

namespace {

namespace asio = boost::asio;
using ostrane::bench::apply_depth;
using ostrane::bench::Counter;
using ostrane::bench::drain;
using ostrane::bench::thread_cpu_time;
namespace relay_sim = ostrane::relay_sim;
namespace book = ostrane::book;
namespace l2 = ostrane::l2_types;
using namespace std::chrono_literals;

// The simulated market's own documents, decoded, converted and applied with no transport.
double bare_ns_per_document() {
    relay_sim::SessionOptions options;
    options.seed = 7;
    relay_sim::Session session(options);
    relay_sim::ControlMessage subscribe;
    subscribe.action = relay_sim::ControlAction::subscribe;
    subscribe.symbol = "AAPL";
    session.apply(subscribe);
    // All documents are collected before the CPU clock starts, so the cost of generating them
    // stays out of the figure.
    std::vector<std::string> documents;
    std::string out;
    // A simulated clock: it starts at the present and moves 1 ms per call to next() without
    // sleeping. At most one document comes from each step, so 200000 documents span at least 200
    // simulated seconds.
    auto now = relay_sim::Clock::now();
    while (documents.size() < 200000) {
        if (session.next(out, now) == relay_sim::Produced::document) {
            // Copied, because the next call is handed the same string again.
            documents.push_back(out);
        }
        now += 1ms;
    }
    book::L2Book book("AAPL");
    const auto start = thread_cpu_time();
    for (const auto& doc : documents) {
        auto decoded = l2::decode_envelope(
            std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
        // A document that fails to decode is skipped here but still counts in the divisor below.
        if (decoded) {
            ostrane::bench::apply_message(decoded->body, book);
        }
    }
    // CPU time, not wall time: 0.1 s spent on the 200000 documents gives 500 ns each.
    return static_cast<double>((thread_cpu_time() - start).count()) /
           static_cast<double>(documents.size());
}

}  // namespace

int main(int argc, char** argv) {
    const auto span = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 5);
    ostrane::testing::LogCapture logs;

    asio::io_context relay_io;
    relay_sim::Options options;
    // Port 0 lets the system pick a free port; the client gets the resulting address from
    // sim.urls() once the simulator has started.
    options.ws_listen = {"127.0.0.1:0"};
    options.rate = 0;
    // The same seed as in bare_ns_per_document; change both together, or the two figures stop
    // describing the same market.
    options.session.seed = 7;
    relay_sim::Simulator sim(relay_io.get_executor(), options);
    sim.start();
    std::thread relay_thread([&] { relay_io.run(); });

    asio::io_context client_io;
    Counter counter;
    book::L2Book book("AAPL");
    auto [stop_tx, stop_rx] = ostrane::runtime::make_stop_signal(false);
    auto [senders, receivers] = ostrane::relay_protocol::make_channels();
    // Spawned before the client thread exists, so client_io already has work when run() is called
    // and does not return at once.
    auto done = asio::co_spawn(
        client_io,
        ostrane::ws_client::subscribe("AAPL", sim.urls().at(0), stop_rx, std::move(senders), false),
        asio::use_future);
    asio::co_spawn(client_io, apply_depth(receivers.depth, book, counter), asio::detached);
    asio::co_spawn(client_io, drain(receivers.trades, counter), asio::detached);
    asio::co_spawn(client_io, drain(receivers.rt_volume, counter), asio::detached);
    asio::co_spawn(client_io, drain(receivers.company_info, counter), asio::detached);
    asio::co_spawn(client_io, drain(receivers.depth_status, counter), asio::detached);
    asio::co_spawn(client_io, drain(receivers.luld, counter), asio::detached);
    std::atomic<std::int64_t> client_cpu_ns{0};
    std::thread client_thread([&] {
        // Read on the client thread itself after run() returns, so the figure covers its whole
        // life: handshake, warm-up, measured span and shutdown.
        client_io.run();
        client_cpu_ns = thread_cpu_time().count();
    });

    // Connection setup and the first burst stay out of the documents per second.
    std::this_thread::sleep_for(500ms);
    const auto before = counter.documents.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const auto taken = counter.documents.load() - before;
    // The elapsed time is measured because sleep_for may overshoot the requested span.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The order matters: the subscription gets up to 10 s to end while the relay still runs, then
    // stop() ends run() even if consumers are still waiting, and the join makes client_cpu_ns
    // final.
    stop_tx.set(true);
    done.wait_for(10s);
    client_io.stop();
    client_thread.join();
    sim.stop();
    relay_io.stop();
    relay_thread.join();

    // Includes warm-up and shutdown documents, to match the span of client_cpu_ns; the rate uses
    // only those taken in the measured span.
    const auto total = counter.documents.load();
    std::size_t gaps = 0;
    for (const auto& line : logs.lines()) {
        // Adds at most one per log line, however often the text occurs in it.
        gaps += line.find("seq gap") != std::string::npos;
    }
    // Runs after both threads are joined, so they do not compete with it for the processor.
    const double bare = bare_ns_per_document();
    fmt::print("WebSocket relay ingest on loopback, simulated market at full speed, {} s\n",
               span.count());
    fmt::print(
        "client path:  {:>10.0f} documents/s, {:>6.0f} ns client CPU per document ({} "
        "documents, {} sequence gaps)\n",
        static_cast<double>(taken) / seconds,
        static_cast<double>(client_cpu_ns.load()) / static_cast<double>(total), total, gaps);
    // The rate is the inverse of the CPU cost: 500 ns per document prints as 2000000 documents/s.
    fmt::print("decode+apply: {:>10.0f} documents/s, {:>6.0f} ns per document (no transport)\n",
               1e9 / bare, bare);
    return 0;
}
