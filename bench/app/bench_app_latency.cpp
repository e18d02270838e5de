// End-to-end latency of the viewer without its window: the simulated relay sends depth
// documents at a steady rate to `ostrane-headless`, and each document is timed from the moment
// the relay is handed it to the first "depth-update" event whose update count includes it.
// Afterwards the connection stays open with nothing to send, and the program's own CPU time
// over a few seconds shows whether anything polls.
//
//   bench_app_latency [documents] [rate]     (defaults: 10000 documents at 1000/s)

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay-sim/certs.hpp"
#include "relay-sim/simulator.hpp"
#include "support/msgpack_writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace mp = ostrane::testing::mp;
namespace sim = ostrane::relay_sim;

// The headless program with its events on a pipe; standard input stays open so it keeps
// running, and its log goes to a file beside the run.
class Headless {
  public:
    // Starts the program in a forked child whose standard input and output are pipes, then hands
    // the read end of its output to a thread that runs read_events. Throws only when a pipe cannot
    // be made; an exec that fails shows up later as an output with no events.
    Headless(const std::vector<std::string>& args, const std::filesystem::path& log) {
        int out[2];
        int in[2];
        // Close-on-exec drops the original descriptors in the child, while the copies dup2 makes
        // on 0 and 1 lack the flag and survive execv. Without it the child would hold the write
        // end of its own input and never see it end.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(OSTRANE_HEADLESS));
            for (const auto& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            // execv finds the end of the argument list by this null pointer. The strings belong to
            // `args`, which stays in place until the new program replaces the process.
            argv.push_back(nullptr);
            execv(OSTRANE_HEADLESS, argv.data());
            // Reached only if execv returns, which means it failed. _exit leaves out the exit
            // handlers and buffered output copied from the parent.
            _exit(127);
        }
        // The parent must give up its copy of the write end, or the reader would never see end of
        // file and the join in the destructor would hang.
        close(out[1]);
        close(in[0]);
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { read_events(fd); });
    }
    // The join comes last because the reader ends only at end of file, which needs the child, and
    // with it the write end of the pipe, to be gone.
    ~Headless() {
        close(stdin_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        reader_.join();
    }

    struct Update {
        Clock::time_point at;
        std::uint64_t count;
    };

    // Hands out a copy made under the lock, so callers can walk it while the reader goes on
    // appending.
    std::vector<Update> updates() {
        std::lock_guard lock(mutex_);
        return updates_;
    }

    // User plus system CPU time of the program so far.
    std::chrono::milliseconds cpu_time() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the command name, which is in parentheses and may hold blanks.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long utime = 0;
        unsigned long stime = 0;
        // The text now starts at field 3, the process state; user time is field 14 and system time
        // field 15, both in clock ticks. At 100 ticks a second, 150 + 50 ticks become 2000 ms, and
        // the result moves in steps of 10 ms.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) {
                utime = std::stoul(field);
            } else if (i == 15) {
                stime = std::stoul(field);
            }
        }
        return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
    }

  private:
    void read_events(int fd) {
        FILE* file = fdopen(fd, "r");
        char* line = nullptr;
        size_t capacity = 0;
        while (getline(&line, &capacity, file) > 0) {
            // Taken before the search, the parse and the wait for the lock, so that none of them
            // counts as latency.
            auto at = Clock::now();
            std::string_view text(line);
            // A cheap text search spares the other events a full JSON parse.
            if (text.find("\"depth-update\"") == std::string_view::npos) {
                continue;
            }
            auto event = nlohmann::json::parse(text, nullptr, false);
            if (event.is_discarded()) {
                continue;
            }
            std::lock_guard lock(mutex_);
            updates_.push_back({at, event["payload"]["update_count"].get<std::uint64_t>()});
        }
        free(line);
        fclose(file);
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    // Guards updates_, which the reader thread appends to and the main thread copies.
    std::mutex mutex_;
    std::vector<Update> updates_;
};

// Builds one msgpack map whose header announces nine pairs, so adding or removing a field means
// changing that number too. `i` varies the content: 7 gives position 2, side ask, price 50.12 and
// size 100. Bids stay at or below 50.00 and asks at or above 50.10, so the sides never cross.
std::string depth_document(std::uint64_t seq, std::uint64_t i) {
    mp::Bytes doc = mp::map_header(9);
    auto put = [&](const mp::Bytes& bytes) { doc.insert(doc.end(), bytes.begin(), bytes.end()); };
    put(mp::str("seq"));
    put(mp::integer(static_cast<std::int64_t>(seq)));
    put(mp::str("type"));
    put(mp::str("depth"));
    put(mp::str("symbol"));
    put(mp::str("LAT"));
    put(mp::str("position"));
    put(mp::integer(static_cast<std::int64_t>(i % 5)));
    put(mp::str("operation"));
    put(mp::integer(1));
    put(mp::str("side"));
    put(mp::str(i % 2 ? "ask" : "bid"));
    put(mp::str("price"));
    put(mp::f64(i % 2 ? 50.10 + 0.01 * static_cast<double>(i % 5)
                      : 50.00 - 0.01 * static_cast<double>(i % 5)));
    put(mp::str("size"));
    put(mp::integer(100 + static_cast<std::int64_t>(i % 7) * 100));
    put(mp::str("exchange"));
    put(mp::str("NSDQ"));
    return std::string(doc.begin(), doc.end());
}

std::uint64_t last_count(Headless& viewer) {
    auto updates = viewer.updates();
    return updates.empty() ? 0 : updates.back().count;
}

void run(const std::string& transport, std::size_t documents, double rate,
         const std::filesystem::path& work) {
    boost::asio::io_context io;
    sim::Options options;
    // The relay's own market goes quiet after a few documents; from then on every depth
    // change comes from this benchmark, so the update count says which ones a draw includes.
    options.session.count = 5;
    std::vector<std::string> args{"LAT"};
    if (transport == "ws") {
        options.ws_listen = {"127.0.0.1:0"};
    } else {
        auto files = sim::make_ca(work / "ca");
        options.quic_listen = {"127.0.0.1:0"};
        options.cert_file = files.cert;
        options.key_file = files.key;
        // Set before the viewer is forked, which inherits it and so accepts the certificate of the
        // relay.
        setenv("SSL_CERT_FILE", files.ca.c_str(), 1);
    }
    sim::Simulator relay(io.get_executor(), options);
    relay.start();
    std::thread io_thread([&] { io.run(); });
    if (transport == "ws") {
        // The relay listens on port 0, where the system picks a free port, so the address is asked
        // for only after start().
        args.insert(args.end(), {"--protocol", "ws", "--remote", relay.urls().at(0)});
    } else {
        args.insert(args.end(), {"--protocol", "quic", "--quic-url", relay.urls().at(0)});
    }

    {
        Headless viewer(args, work / ("headless-" + transport + ".log"));
        bool ready = relay.wait_until(
            [&] {
                auto all = relay.connections();
                return !all.empty() && all[0].documents_sent >= 5;
            },
            60s);
        std::this_thread::sleep_for(1s);
        if (!ready || viewer.updates().empty()) {
            std::printf("%s: the viewer did not connect (see %s)\n", transport.c_str(),
                        (work / ("headless-" + transport + ".log")).c_str());
            relay.stop();
            io_thread.join();
            return;
        }
        const auto id = relay.connections().at(0).id;
        // Both baselines are read while the relay is quiet: new documents continue its sequence
        // numbers, and update counts are compared with base_count.
        const auto base_seq = relay.connections().at(0).last_seq;
        const auto base_count = last_count(viewer);

        std::vector<Clock::time_point> sent(documents);
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
        auto next = Clock::now();
        for (std::size_t i = 0; i < documents; ++i) {
            // Sleeping until a fixed schedule keeps the average rate: a late send does not push
            // back the ones after it, which catch up without a pause.
            std::this_thread::sleep_until(next);
            next += period;
            auto doc = depth_document(base_seq + 1 + i, i);
            sent[i] = Clock::now();
            if (transport == "ws") {
                relay.send_binary(id, std::move(doc));
            } else {
                relay.send_datagram(id, std::move(doc));
            }
        }
        // Datagrams can be lost, and then the count never reaches its target, so the wait is
        // bounded.
        auto deadline = Clock::now() + 10s;
        while (last_count(viewer) < base_count + documents && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }

        auto updates = viewer.updates();
        std::vector<double> latency_ms;
        std::size_t lost = 0;
        std::size_t u = 0;
        for (std::size_t i = 0; i < documents; ++i) {
            // Document `i` is seen once the count reaches base_count + i + 1. With a base of 5 and
            // events counting 6 and 9, document 0 matches the first and documents 1 to 3 the
            // second. Targets only grow, so `u` never has to go back.
            const auto target = base_count + i + 1;
            while (u < updates.size() && updates[u].count < target) {
                ++u;
            }
            if (u == updates.size()) {
                ++lost;
                continue;
            }
            latency_ms.push_back(
                std::chrono::duration<double, std::milli>(updates[u].at - sent[i]).count());
        }
        std::sort(latency_ms.begin(), latency_ms.end());
        // Picks from the sorted list by rank: for 10000 samples, 0.50 takes index 5000. The clamp
        // keeps the index within the list, and an empty list gives 0.
        auto pct = [&](double p) {
            return latency_ms.empty()
                       ? 0.0
                       : latency_ms[std::min(latency_ms.size() - 1,
                                             static_cast<std::size_t>(p * latency_ms.size()))];
        };
        std::printf(
            "%-4s %zu documents at %.0f/s: latency p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
            "%zu not seen; %zu depth-update events\n",
            transport.c_str(), documents, rate, pct(0.50), pct(0.99),
            latency_ms.empty() ? 0.0 : latency_ms.back(), lost, updates.size());

        // Idle: connected, nothing arriving.
        std::this_thread::sleep_for(1s);
        const auto before = viewer.cpu_time();
        const auto events_before = viewer.updates().size();
        std::this_thread::sleep_for(5s);
        const auto used = viewer.cpu_time() - before;
        // Five seconds are 5000 ms, so dividing by 50 gives per cent of one core: 25 ms is 0.50%.
        std::printf(
            "%-4s idle for 5 s: %lld ms CPU (%.2f%% of one core), %zu depth-update events\n",
            transport.c_str(), static_cast<long long>(used.count()),
            static_cast<double>(used.count()) / 50.0, viewer.updates().size() - events_before);
    }
    relay.stop();
    // QUIC connections may still be in their closing period; their ends are not measured.
    std::this_thread::sleep_for(500ms);
    // Makes io.run() return even with work still pending, so that the join can finish.
    io.stop();
    io_thread.join();
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering shows each result as soon as it is printed, even into a file or pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::size_t documents = argc > 1 ? std::stoul(argv[1]) : 10000;
    double rate = argc > 2 ? std::stod(argv[2]) : 1000;
    auto work = std::filesystem::temp_directory_path() /
                ("ostrane-bench-app-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work / "home");
    // The viewer's settings and key live in a throwaway home; no colour in its log.
    setenv("HOME", (work / "home").c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    // A write to a closed connection then fails with an error instead of ending the process. The
    // viewer inherits this, since ignored signals stay ignored across execv.
    signal(SIGPIPE, SIG_IGN);
    for (const char* transport : {"ws", "quic"}) {
        run(transport, documents, rate, work);
    }
    std::filesystem::remove_all(work);
}
