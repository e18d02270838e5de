// Sustained TWS ingest over loopback, twice: first a writer thread plays TWS and sends a
// prepared block of SMART depth rows as fast as the connection takes them; then the test TWS
// server sends its market's depth at full speed. Each time the broker client reads, decodes
// and routes the rows, the depth subscription maps them onto the depth channel, and a
// consumer applies each to an L2Book. Client and consumer share one thread, so that thread's
// CPU time per row is the client's whole cost; the server's own work runs elsewhere.
//
//   bench_tws_ingest [seconds per run, default 5]

#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "book.hpp"
#include "common/cpu_time.hpp"
#include "common/ingest.hpp"
#include "ibkr.hpp"
#include "support/log_capture.hpp"
#include "tws-sim/server.hpp"
#include "tws/scripted_tws.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A block of rows that keeps a 10-level book on each side busy: inserts, updates and deletes
// over the positions, with the exchange codes SMART depth carries.
std::string depth_block(const std::string& request_id, std::size_t& rows) {
    const char* exchanges[] = {"ARCA", "NSDQ", "BATS", "EDGX", "IEX", "MEMX"};
    std::string out;
    rows = 0;
    for (int round = 0; round < 50; ++round) {
        for (int side = 0; side < 2; ++side) {
            for (int position = 0; position < 10; ++position) {
                const int operation = round == 0 ? 0 : (round + position) % 7 == 0 ? 2 : 1;
                const double price = side == 1 ? 100.0 - position * 0.01 : 100.01 + position * 0.01;
                out += ostrane::testing::frame(fmt::format(
                    "13|1|{}|{}|{}|{}|{}|{:.2f}|{}|1|", request_id, position,
                    exchanges[(position + round) % 6], operation, side, price, 100 + round * 3));
                ++rows;
            }
        }
    }
    return out;
}

// Connects, subscribes and applies every row to the book until the stream ends.
asio::awaitable<void> ingest(
    const ostrane::config::Args& settings, ostrane::runtime::StopReader stop,
    std::optional<ostrane::runtime::Receiver<ostrane::book::DepthUpdate>>& depth,
    ostrane::book::L2Book& book, ostrane::bench::Counter& counter) {
    auto connecting = ostrane::ibkr::connect(settings);
    auto connected = co_await std::move(connecting);
    auto client = *std::move(connected);
    depth.emplace(ostrane::ibkr::subscribe_depth(client, "AAPL", 10, stop));
    client.reset();
    co_await ostrane::bench::apply_depth(*depth, book, counter);
}

struct Figures {
    double rows_per_second = 0;
    double cpu_us_per_row = 0;
    std::uint64_t rows = 0;
};

// Runs the client against the server at `port` for `span` after a warm-up. `end_server` then
// stops the sending side; the client's stop signal follows, and the figures once the client's
// work has run out.
Figures measure(std::uint16_t port, std::chrono::seconds span,
                const std::function<void()>& end_server) {
    asio::io_context client_io;
    ostrane::bench::Counter counter;
    ostrane::book::L2Book book("AAPL");
    auto [stop_tx, stop_rx] = ostrane::runtime::make_stop_signal(false);
    std::optional<ostrane::runtime::Receiver<ostrane::book::DepthUpdate>> depth;
    ostrane::config::Args settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    asio::co_spawn(client_io, ingest(settings, stop_rx, depth, book, counter), asio::detached);
    std::atomic<std::int64_t> client_cpu_ns{0};
    std::thread client_thread([&] {
        client_io.run();
        client_cpu_ns = ostrane::bench::thread_cpu_time().count();
    });

    std::this_thread::sleep_for(500ms);
    const auto before = counter.documents.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const auto taken = counter.documents.load() - before;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    end_server();
    stop_tx.set(true);
    // The subscription cancels itself on the stop signal and the connection closes; the
    // client's work then runs out.
    for (int i = 0; i < 30 && !client_io.stopped(); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    client_io.stop();
    client_thread.join();

    Figures figures;
    figures.rows = counter.documents.load();
    figures.rows_per_second = static_cast<double>(taken) / seconds;
    figures.cpu_us_per_row = static_cast<double>(client_cpu_ns.load()) / 1000.0 /
                             static_cast<double>(std::max<std::uint64_t>(figures.rows, 1));
    return figures;
}

// The writer thread replays one prepared block: the client's cost with the least server.
Figures against_writer(std::chrono::seconds span) {
    ostrane::testing::ScriptedTws server;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        auto peer = server.accept();
        peer->handshake();
        auto request = peer->read_message();
        std::size_t rows_per_block = 0;
        const auto block = depth_block(request.at(2), rows_per_block);
        try {
            while (writing) {
                peer->send_raw(block);
            }
        } catch (const std::exception&) {
            // The client closed the connection.
        }
    });
    auto figures = measure(server.port(), span, [&] { writing = false; });
    writer.join();
    return figures;
}

// The test TWS server on its own thread, its market unpaced: rows as the viewer meets them.
Figures against_test_server(std::chrono::seconds span) {
    ostrane::tws_sim::Options options;
    options.seed = 7;
    options.rate = 0;
    asio::io_context server_io(1);
    ostrane::tws_sim::TwsServer server(server_io.get_executor(), options);
    server.start();
    std::thread server_thread([&] { server_io.run(); });
    auto figures = measure(server.port(), span, [&] { server.stop(); });
    server_thread.join();
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const auto span = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 5);
    ostrane::testing::LogCapture logs;
    const auto writer = against_writer(span);
    const auto sim = against_test_server(span);

    fmt::print("TWS ingest on loopback, SMART depth rows at full speed, {} s per run\n",
               span.count());
    fmt::print("{:<22} {:>10} {:>20} {:>10}\n", "server", "rows/s", "client CPU us/row", "rows");
    for (const auto& [name, f] :
         {std::pair{"in-process writer", writer}, std::pair{"ostrane-tws-sim", sim}}) {
        fmt::print("{:<22} {:>10.0f} {:>20.2f} {:>10}\n", name, f.rows_per_second, f.cpu_us_per_row,
                   f.rows);
    }
    fmt::print("{:<22} {:>10} {:>20.2f}\n", "goal", 100000, 5.0);
    return 0;
}
