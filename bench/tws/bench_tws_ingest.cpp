// Sustained TWS ingest over loopback: a writer thread plays TWS and sends SMART depth rows as
// fast as the connection takes them; the broker client reads, decodes and routes them, the
// depth subscription maps them onto the depth channel, and a consumer applies each to an
// L2Book. Client and consumer share one thread, so that thread's CPU time per row is the
// client's whole cost.
//
//   bench_tws_ingest [seconds, default 5]

#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "book.hpp"
#include "common/cpu_time.hpp"
#include "common/ingest.hpp"
#include "ibkr.hpp"
#include "support/log_capture.hpp"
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
    auto client = std::get<ostrane::ibkr::Client>(std::move(connected));
    depth.emplace(ostrane::ibkr::subscribe_depth(client, "AAPL", 10, stop));
    client.reset();
    co_await ostrane::bench::apply_depth(*depth, book, counter);
}

}  // namespace

int main(int argc, char** argv) {
    const auto span = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 5);
    ostrane::testing::LogCapture logs;
    ostrane::testing::ScriptedTws server;

    std::atomic<bool> writing{true};
    std::atomic<std::uint64_t> written{0};
    std::thread writer([&] {
        auto peer = server.accept();
        peer->handshake();
        auto request = peer->read_message();
        std::size_t rows_per_block = 0;
        const auto block = depth_block(request.at(2), rows_per_block);
        try {
            while (writing) {
                peer->send_raw(block);
                written += rows_per_block;
            }
        } catch (const std::exception&) {
            // The client closed the connection.
        }
    });

    asio::io_context client_io;
    ostrane::bench::Counter counter;
    ostrane::book::L2Book book("AAPL");
    auto [stop_tx, stop_rx] = ostrane::runtime::make_stop_signal(false);
    std::optional<ostrane::runtime::Receiver<ostrane::book::DepthUpdate>> depth;
    ostrane::config::Args settings;
    settings.host = "127.0.0.1";
    settings.port = server.port();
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

    writing = false;
    stop_tx.set(true);
    writer.join();
    // The subscription cancels itself on the stop signal and the connection closes; the
    // client's work then runs out.
    for (int i = 0; i < 30 && !client_io.stopped(); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    client_io.stop();
    client_thread.join();

    const auto total = counter.documents.load();
    fmt::print("TWS ingest on loopback, SMART depth rows at full speed, {} s\n", span.count());
    fmt::print("client path: {:>10.0f} rows/s, {:>6.2f} us client CPU per row ({} rows)\n",
               static_cast<double>(taken) / seconds,
               static_cast<double>(client_cpu_ns.load()) / 1000.0 / static_cast<double>(total),
               total);
    fmt::print("goal:        {:>10} rows/s, {:>6.2f} us client CPU per row\n", 100000, 5.0);
    return 0;
}
