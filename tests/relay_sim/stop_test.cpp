// The simulator program as a user runs it: a stop signal must end it promptly whatever is
// connected, or the demo script that started it never returns.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quic/dialer.hpp"

// Handed to posix_spawn so that the program inherits the environment of the test.
extern char** environ;

namespace ostrane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct StopCase {
    const char* label;
    int signal;
    bool quic_client;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.label;
}

// Owns one child process, the pipe that carries its output and a scratch directory. start() fills
// them in, ended() reaps the child, and TearDown cleans up whatever a failed test left behind.
class SimulatorStop : public ::testing::TestWithParam<StopCase> {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("ostrane-sim-stop-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }

    void TearDown() override {
        // True only when ended() has not reaped the child. The kill must come before the join
        // below, because the drain thread finishes only when the child's end of the pipe is
        // closed.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (drain_.joinable()) {
            drain_.join();
        }
        std::filesystem::remove_all(dir_);
    }

    // Starts the program and returns its QUIC URL, read from its "listening" lines.
    std::string start() {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child writes its standard output into the pipe and has no use for the read end,
        // which it closes.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string ca = (dir_ / "ca").string();
        std::vector<std::string> args = {
            OSTRANE_RELAY_SIM, "--quic", "127.0.0.1:0", "--ws", "127.0.0.1:0",
            "--make-ca",       ca,       "--rate",      "2000"};
        // These pointers lead into the strings of args, so args must not be changed until the
        // spawn is done. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FILE* lines = ::fdopen(out[0], "r");
        std::string url;
        char buffer[512];
        // Stops at the first line with a URL, or at end of file if the program quits early. The
        // latter works because the parent has closed its own write end, and it leaves url empty
        // for the test to notice.
        while (url.empty() && std::fgets(buffer, sizeof buffer, lines) != nullptr) {
            const std::string line(buffer);
            if (const auto at = line.find("quic://"); at != std::string::npos) {
                url = line.substr(at + 7);
                // If nothing but line ends is left, npos + 1 wraps to 0, the whole string is
                // erased and the search goes on.
                url.erase(url.find_last_not_of("\r\n") + 1);
            }
        }
        // The program logs to the same pipe: keep reading it, or its next line kills it.
        drain_ = std::thread([lines] {
            char rest[512];
            while (std::fgets(rest, sizeof rest, lines) != nullptr) {
            }
            // The thread owns the stream from here on; closing it also closes the read end of the
            // pipe.
            std::fclose(lines);
        });
        ::setenv("SSL_CERT_FILE", (dir_ / "ca" / "ca.pem").c_str(), 1);
        return url;
    }

    // Waits for the program to end; false when it is still running after a generous while.
    bool ended(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // With WNOHANG the call returns 0 while the program is still running, and its pid once
            // it has ended and been reaped.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                // The system may give a reaped pid to another process, so it is forgotten here to
                // keep TearDown from killing a stranger.
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::filesystem::path dir_;
    // Stays -1 while there is no child to signal or reap.
    pid_t pid_ = -1;
    std::thread drain_;
};

// A subscribed QUIC client that stays connected (and silent) while the simulator is stopped.
asio::awaitable<std::shared_ptr<quic::Connection>> subscribe(asio::ip::udp::endpoint relay) {
    quic::DialOptions options;
    options.server_name = "127.0.0.1";
    options.alpn = "vorlanth-l2";
    auto connection = co_await quic::dial(co_await asio::this_coro::executor, relay, options);
    auto control = co_await connection->open_bidi_stream();
    // The control stream carries one JSON message per line, so both requests fit in a single
    // write.
    co_await control->write_all(
        std::string_view("{\"action\":\"auth\",\"api_key\":\"\"}\n{\"action\":\"subscribe\","
                         "\"symbol\":\"AAPL\"}\n"));
    // Waits for the first byte of an answer, so a caller that gets the connection knows that the
    // simulator has responded.
    co_await control->read_byte();
    co_return connection;
}

TEST_P(SimulatorStop, EndsTheProgramWhateverIsConnected) {
    const std::string url = start();
    ASSERT_FALSE(url.empty());
    asio::io_context io;
    std::shared_ptr<quic::Connection> client;
    if (GetParam().quic_client) {
        const auto colon = url.rfind(':');
        const asio::ip::udp::endpoint relay(
            asio::ip::make_address(url.substr(0, colon)),
            static_cast<unsigned short>(std::stoi(url.substr(colon + 1))));
        // Spawned before the runner starts, since run() would return at once without work.
        auto connected = asio::co_spawn(io, subscribe(relay), asio::use_future);
        std::thread runner([&] { io.run(); });
        const bool subscribed = connected.wait_for(20s) == std::future_status::ready;
        // Documents are flowing; then the client stops answering, as a frozen viewer would.
        std::this_thread::sleep_for(200ms);
        // From here on nothing drives the client: it neither acknowledges packets nor says
        // goodbye, while the connection object stays alive.
        io.stop();
        runner.join();
        // Checked only after the join, because an early return with a joinable thread would
        // terminate the process. get() below rethrows whatever the coroutine threw.
        ASSERT_TRUE(subscribed);
        client = connected.get();
    }
    ASSERT_EQ(::kill(pid_, GetParam().signal), 0);
    // Only the end of the process is checked, not its exit status.
    EXPECT_TRUE(ended(20s));
}

// The label becomes part of the test name, so it may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(RelaySim, SimulatorStop,
                         ::testing::Values(StopCase{"TermIdle", SIGTERM, false},
                                           StopCase{"TermWithQuicClient", SIGTERM, true},
                                           StopCase{"IntWithQuicClient", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ostrane
