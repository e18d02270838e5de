// CPU per document of the whole running program: `ostrane-headless` receives the simulated
// relay's feed at 5000 documents/s, and its CPU time (user and system, every thread, from the
// process's CPU clock) over 20 s is divided by the documents the relay sent meanwhile. The bare
// relay client is measured against the same relay in the same run: the client task alone on one
// thread of this process, its channels drained as fast as they fill. Then recording's cost
// (`--record`): rows run one after the other differ by more than the recording costs, so it is
// measured side by side, two programs over the same seconds, one of them recording, each with
// its own relay, in five rounds.
//
//   bench_transport_cpu [seconds] [rate]     (defaults: 20 s at 5000/s)

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quic_client.hpp"
#include "relay-sim/certs.hpp"
#include "relay-sim/simulator.hpp"
#include "relay_protocol.hpp"
#include "runtime/stop_signal.hpp"
#include "ws_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace sim = ostrane::relay_sim;
namespace relay_protocol = ostrane::relay_protocol;
namespace runtime = ostrane::runtime;

struct Transport {
    const char* label;
    bool quic;
    double stream_share;
};

// Every thread's CPU time, to the nanosecond: /proc's figures come in ticks of 10 ms, a few per
// cent of what a program uses in one measurement.
double process_cpu_seconds(pid_t pid) {
    clockid_t clock{};
    timespec now{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) {
        return 0.0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double thread_cpu_seconds(pthread_t thread) {
    clockid_t clock{};
    pthread_getcpuclockid(thread, &clock);
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

pid_t start_headless(const std::vector<std::string>& args, const std::filesystem::path& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (std::freopen("/dev/null", "r", stdin) == nullptr ||
            std::freopen("/dev/null", "w", stdout) == nullptr ||
            std::freopen(log.c_str(), "w", stderr) == nullptr) {
            _exit(126);
        }
        std::vector<char*> argv{const_cast<char*>(OSTRANE_HEADLESS)};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(OSTRANE_HEADLESS, argv.data());
        _exit(127);
    }
    return pid;
}

template <class T>
asio::awaitable<void> drain(runtime::Receiver<T>& rx) {
    for (;;) {
        const auto item = co_await rx.receive();
        if (!item) {
            co_return;
        }
    }
}

// Waits for the feed to run, then measures `cpu` over `seconds` against the documents sent.
template <class Cpu>
double per_document_us(sim::Simulator& relay, Cpu cpu, std::chrono::seconds seconds) {
    relay.wait_until([&] { return relay.documents_sent() > 1000; }, 60s);
    std::this_thread::sleep_for(2s);
    const auto documents_before = relay.documents_sent();
    const double cpu_before = cpu();
    std::this_thread::sleep_for(seconds);
    const double used = cpu() - cpu_before;
    const auto documents = relay.documents_sent() - documents_before;
    return documents == 0 ? 0.0 : used * 1e6 / static_cast<double>(documents);
}

// A simulated relay on loopback for the transport; a QUIC one with a throwaway CA that
// SSL_CERT_FILE makes the programs and clients of this process trust.
sim::Options relay_options(const Transport& transport, double rate,
                           const std::filesystem::path& work) {
    sim::Options options;
    options.rate = rate;
    options.quic_stream_share = transport.stream_share;
    options.quic_coalesce = false;
    if (transport.quic) {
        const auto files = sim::make_ca(work / "ca");
        options.quic_listen = {"127.0.0.1:0"};
        options.cert_file = files.cert;
        options.key_file = files.key;
        setenv("SSL_CERT_FILE", files.ca.c_str(), 1);
    } else {
        options.ws_listen = {"127.0.0.1:0"};
    }
    return options;
}

std::vector<std::string> headless_args(const Transport& transport, const std::string& url) {
    if (transport.quic) {
        return {"AAPL", "--protocol", "quic", "--quic-url", url};
    }
    return {"AAPL", "--protocol", "ws", "--remote", url};
}

// Ends the program and waits until its relay has seen the connection close.
void end_program(pid_t pid, sim::Simulator& relay) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    relay.wait_until([&] {
        for (const auto& c : relay.connections()) {
            if (c.open) {
                return false;
            }
        }
        return true;
    });
}

void run(const Transport& transport, std::chrono::seconds seconds, double rate,
         const std::filesystem::path& work) {
    asio::io_context sim_io(1);
    sim::Simulator relay(sim_io.get_executor(), relay_options(transport, rate, work));
    relay.start();
    std::thread sim_thread([&] { sim_io.run(); });
    const std::string url = relay.urls().at(0);

    // The whole program.
    const pid_t headless = start_headless(headless_args(transport, url),
                                          work / (std::string(transport.label) + ".log"));
    const double program = per_document_us(
        relay, [&] { return process_cpu_seconds(headless); }, seconds);
    end_program(headless, relay);

    // The bare client on one thread of its own.
    const auto sent_before = relay.documents_sent();
    asio::io_context client_io(1);
    auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
    auto [senders, receivers] = relay_protocol::make_channels();
    if (transport.quic) {
        asio::co_spawn(client_io,
                       ostrane::quic_client::subscribe(url, "AAPL", std::nullopt, stop_rx,
                                                       std::move(senders), false),
                       asio::detached);
    } else {
        asio::co_spawn(
            client_io,
            ostrane::ws_client::subscribe("AAPL", url, stop_rx, std::move(senders), false),
            asio::detached);
    }
    asio::co_spawn(client_io, drain(receivers.depth), asio::detached);
    asio::co_spawn(client_io, drain(receivers.trades), asio::detached);
    asio::co_spawn(client_io, drain(receivers.rt_volume), asio::detached);
    asio::co_spawn(client_io, drain(receivers.company_info), asio::detached);
    asio::co_spawn(client_io, drain(receivers.depth_status), asio::detached);
    asio::co_spawn(client_io, drain(receivers.luld), asio::detached);
    std::thread client_thread([&] { client_io.run(); });
    relay.wait_until([&] { return relay.documents_sent() > sent_before + 1000; }, 60s);
    const double bare = per_document_us(
        relay, [&] { return thread_cpu_seconds(client_thread.native_handle()); }, seconds);
    // The client ends on the stop signal and drops the senders, and the drains end with their
    // channels; what is left (a connection's closing period) is cut short.
    stop_tx.set(true);
    std::this_thread::sleep_for(1s);
    client_io.stop();
    client_thread.join();

    std::printf(
        "%-26s %5.0f documents/s: whole program %6.1f us/document (%4.1f%% of a core), "
        "bare client %5.1f us/document\n",
        transport.label, rate, program, program * rate / 1e4, bare);
    std::fflush(stdout);
    relay.stop();
    sim_io.stop();
    sim_thread.join();
}

// Recording's cost in the running program, side by side: two programs, one of them recording,
// each fed by its own relay at the same rate over the same seconds, so that the rest of the
// machine's load falls on both alike. Rows run one after the other differ by more than the
// recording costs.
struct SideBySide {
    double plain_cpu = 0;
    double plain_documents = 0;
    double recorded_cpu = 0;
    double recorded_documents = 0;

    double plain_us() const { return plain_cpu * 1e6 / plain_documents; }
    double recorded_us() const { return recorded_cpu * 1e6 / recorded_documents; }
    double cost_percent() const { return 100.0 * (recorded_us() / plain_us() - 1.0); }
};

SideBySide recording_side_by_side(std::chrono::seconds seconds, double rate,
                                  const std::filesystem::path& work) {
    const Transport quic{"quic datagrams", true, 0.0};
    const auto options = relay_options(quic, rate, work);
    asio::io_context sim_io(1);
    sim::Simulator plain_relay(sim_io.get_executor(), options);
    sim::Simulator recorded_relay(sim_io.get_executor(), options);
    plain_relay.start();
    recorded_relay.start();
    std::thread sim_thread([&] { sim_io.run(); });
    const auto recording = work / "side-by-side.ostrec";
    auto recorded_args = headless_args(quic, recorded_relay.urls().at(0));
    recorded_args.insert(recorded_args.end(), {"--record", recording.string()});
    const pid_t plain =
        start_headless(headless_args(quic, plain_relay.urls().at(0)), work / "plain.log");
    const pid_t recorded = start_headless(recorded_args, work / "recorded.log");
    for (auto* relay : {&plain_relay, &recorded_relay}) {
        relay->wait_until([&] { return relay->documents_sent() > 1000; }, 60s);
    }
    std::this_thread::sleep_for(2s);
    const auto plain_docs = plain_relay.documents_sent();
    const auto recorded_docs = recorded_relay.documents_sent();
    const double plain_cpu = process_cpu_seconds(plain);
    const double recorded_cpu = process_cpu_seconds(recorded);
    std::this_thread::sleep_for(seconds);
    const SideBySide measured{
        process_cpu_seconds(plain) - plain_cpu,
        static_cast<double>(plain_relay.documents_sent() - plain_docs),
        process_cpu_seconds(recorded) - recorded_cpu,
        static_cast<double>(recorded_relay.documents_sent() - recorded_docs),
    };
    end_program(plain, plain_relay);
    end_program(recorded, recorded_relay);
    plain_relay.stop();
    recorded_relay.stop();
    sim_io.stop();
    sim_thread.join();
    std::filesystem::remove(recording);
    return measured;
}

void print_side_by_side(const std::string& label, double rate, const SideBySide& m) {
    std::printf(
        "%-26s %5.0f documents/s: plain %6.1f us/document, recorded %6.1f us/document "
        "(%+5.1f%%)\n",
        label.c_str(), rate, m.plain_us(), m.recorded_us(), m.cost_percent());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds seconds(argc > 1 ? std::atoi(argv[1]) : 20);
    const double rate = argc > 2 ? std::atof(argv[2]) : 5000;
    const auto work = std::filesystem::temp_directory_path() /
                      ("ostrane-bench-transport-" + std::to_string(getpid()));
    std::filesystem::create_directories(work);
    const Transport transports[] = {
        {"quic datagrams", true, 0.0},
        {"quic 30% on streams", true, 0.3},
        {"websocket", false, 0.0},
    };
    for (const auto& transport : transports) {
        run(transport, seconds, rate, work);
    }
    // One round's figure swings by more than the recording costs; the rounds together say it.
    SideBySide all;
    for (int round = 1; round <= 5; ++round) {
        const auto m = recording_side_by_side(seconds, rate, work);
        print_side_by_side("recording, round " + std::to_string(round), rate, m);
        all.plain_cpu += m.plain_cpu;
        all.plain_documents += m.plain_documents;
        all.recorded_cpu += m.recorded_cpu;
        all.recorded_documents += m.recorded_documents;
    }
    print_side_by_side("recording, 5 rounds", rate, all);
    std::filesystem::remove_all(work);
    return 0;
}
