/*
 * Tests the tunnel client end to end on loopback: a local TCP client connects to the tunnel's
 * listener, the tunnel carries the bytes over QUIC to a simulated relay, and the relay joins them
 * to a TCP echo backend. The TunnelTest fixture owns an event loop runner for each of the three
 * and shuts them down in order. start_sim has to run before start_tunnel, which asks the simulator
 * for its URL. Outcomes are judged from what the local client reads, what the captured log holds
 * and what the simulator counted.
 */
#include "tunnel_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "relay-sim/certs.hpp"
#include "relay-sim/simulator.hpp"
#include "support/io_runner.hpp"
#include "support/local_tcp_client.hpp"
#include "support/log_capture.hpp"

namespace ostrane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Given both to the simulator as its accepted key and to the tunnel as the key to send.
constexpr const char* kKey = "tunnel-key";
// The full line as LogCapture builds it, from level, logger name and message.
constexpr const char* kReconnecting =
    "INFO ostrane::tunnel_client: Tunnel QUIC connection lost, reconnecting...";
// Only the start of the line, because the peer's address with its changing port comes next.
constexpr const char* kSessionEnded = "WARNING ostrane::tunnel_client: Tunnel session from ";

using LocalClient = testing::LocalTcpClient;

// How many connections wait in the accept queue of the listener on this port, from the
// kernel's socket table; nothing when no such listener exists.
std::optional<unsigned long> accept_queue(std::uint16_t port) {
    // The kernel prints ports as four upper-case hex digits, so port 4001 is looked up as ":0FA1"
    // at the end of the local address. State 0A marks a listening socket.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    char wanted[8];
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (fields >> slot >> local >> remote >> state >> queues && state == "0A" &&
            local.ends_with(wanted)) {
            // The field is a pair of hex numbers, and for a listener the second is the number of
            // connections not yet accepted: "00000000:00000002" gives 2.
            return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return std::nullopt;
}

// One request through the tunnel to the echo backend: what came back after half-closing.
std::string echo(std::uint16_t port, std::string_view request) {
    // Sends everything before it reads, which suits short requests; a large one needs a writer
    // thread, as in the large transfer test. If the tunnel drops the connection, send returns
    // quietly and the result is empty.
    LocalClient client(port);
    client.send(request);
    client.finish();
    return client.read_all();
}

// ---- The backend: echoes every byte and ends its side when the client ends its own ----

asio::awaitable<void> echo_session(tcp::socket socket) {
    // Errors come back as values in the tuple instead of being thrown.
    constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
    std::vector<char> buffer(65536);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
        // The client's half-close arrives as an end-of-file error, so leaving the loop is the
        // normal way to the shutdown below.
        if (ec) {
            break;
        }
        auto [write_error, written] =
            co_await asio::async_write(socket, asio::buffer(buffer.data(), n), nothrow);
        if (write_error) {
            co_return;
        }
    }
    // Ending only the sending side tells the reader that the echo is complete. The peer may
    // already be gone, so an error here does not matter.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Holds the acceptor by reference, so the acceptor must stay alive until backend_io_ has been shut
// down.
asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        // Each connection gets its own coroutine, so a slow session does not hold up the next
        // accept.
        asio::co_spawn(acceptor.get_executor(), echo_session(std::move(socket)), asio::detached);
    }
}

// The tunnel under test between a local client and the simulated relay's tunnel endpoint,
// which joins the service "ibkr" to an echo backend. The relay's certificate is verified
// through a throwaway CA named by SSL_CERT_FILE.
class TunnelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directories.
        dir_ = std::filesystem::temp_directory_path() /
               ("ostrane-tunnel-" + std::to_string(::getpid()));
        // The CA is created and named in the environment before a test can start a tunnel, which
        // needs it to verify the relay.
        files_ = relay_sim::make_ca(dir_ / "relay");
        ::setenv("SSL_CERT_FILE", files_.ca.c_str(), 1);
        // Port 0 lets the kernel choose; backend_address reads the chosen port back.
        backend_.emplace(backend_io_.executor(),
                         tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        asio::co_spawn(backend_io_.executor(), echo_server(*backend_), asio::detached);
    }

    void TearDown() override {
        // The captured log is printed only for a failed test, before the shutdown adds lines of
        // its own.
        if (HasFailure()) {
            for (const auto& line : logs_.lines()) {
                std::fprintf(stderr, "log: %s\n", line.c_str());
            }
        }
        // Dropping the writer tells the tunnel to stop, so it can begin its own close while the
        // event loops still run. The simulator stops next, then the loops are joined, and the
        // directory goes last, when their threads have ended.
        stop_.reset();
        // Empty in tests that never call start_sim.
        if (sim_) {
            sim_->stop();
        }
        client_io_.shutdown();
        sim_io_.shutdown();
        backend_io_.shutdown();
        std::filesystem::remove_all(dir_);
    }

    std::string backend_address() const {
        return "127.0.0.1:" + std::to_string(backend_->local_endpoint().port());
    }

    // Without a backend argument the relay joins the service to the echo server; a test passes an
    // address to point it elsewhere.
    void start_sim(relay_sim::TunnelFaults faults = {},
                   std::optional<std::string> backend = std::nullopt) {
        relay_sim::Options options;
        options.tunnel_listen = {"127.0.0.1:0"};
        options.tunnel_backend = backend ? *backend : backend_address();
        options.api_keys = {kKey};
        options.cert_file = files_.cert;
        options.key_file = files_.key;
        options.tunnel = std::move(faults);
        sim_.emplace(sim_io_.executor(), std::move(options));
        sim_->start();
    }

    std::variant<tcp::endpoint, tunnel_client::Error> start(std::string url,
                                                            std::string bind = "127.0.0.1:0") {
        // The writer has to stay in stop_ for as long as the tunnel should run, because losing it
        // counts as a stop. A second call would replace the writer and so stop the first tunnel.
        auto [writer, reader] = runtime::make_stop_signal(false);
        stop_.emplace(std::move(writer));
        // Returns once the listener is bound or has failed; the accept loop goes on in client_io_.
        return client_io_.run(tunnel_client::start_tunnel(std::move(bind), std::move(url), kKey,
                                                          "ibkr", std::move(reader)));
    }

    // Starts the tunnel towards the simulator and returns its local port.
    std::uint16_t start_tunnel() {
        auto started = start(sim_->tunnel_url());
        if (auto* error = std::get_if<tunnel_client::Error>(&started)) {
            // ASSERT macros work only in functions returning void, so the failure is recorded here
            // and port 0 returned.
            ADD_FAILURE() << error->describe();
            return 0;
        }
        return std::get<tcp::endpoint>(started).port();
    }

    // A local connection the tunnel could not set up: closed before any byte, the reason
    // logged with the peer address.
    void expect_dropped(std::uint16_t port, const std::string& reason) {
        // Counted first, so that a repeated call in one test waits for its own line and not for an
        // earlier one.
        const auto before = logs_.count(kSessionEnded);
        EXPECT_EQ(echo(port, "request"), "");
        // The client can see its connection close before the warning is logged, so the count is
        // polled.
        EXPECT_TRUE(sim_wait([&] { return logs_.count(kSessionEnded) > before; }));
        EXPECT_TRUE(logs_.contains(reason)) << reason;
    }

    // Polls from the test thread every 10 ms. The condition is checked before the clock, so it
    // runs at least once and again after each sleep, even when that sleep passes the limit.
    bool sim_wait(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Declared first and so destroyed last: it collects lines for as long as the other members
    // exist.
    testing::LogCapture logs_;
    std::filesystem::path dir_;
    relay_sim::CertificateFiles files_;
    testing::IoRunner backend_io_{1};
    testing::IoRunner sim_io_{2};
    testing::IoRunner client_io_{2};
    // Declared after the runners, so the acceptor and the simulator are destroyed before the
    // io_contexts they were built on.
    std::optional<tcp::acceptor> backend_;
    std::optional<relay_sim::Simulator> sim_;
    std::optional<runtime::StopWriter> stop_;
};

// ---- One shared QUIC connection ----

TEST_F(TunnelTest, TwoLocalConnectionsBeforeAnyQuicConnectionShareOne) {
    start_sim();
    const auto port = start_tunnel();
    // The QUIC connection is made on demand, by the first local client.
    EXPECT_EQ(sim_->tunnel_stats().connections, 0u) << "no QUIC traffic before a local client";
    LocalClient first(port);
    LocalClient second(port);
    // Both clients are connected already; sending from two threads lets their sessions overlap.
    std::thread a([&] {
        first.send("first");
        first.finish();
    });
    std::thread b([&] {
        second.send("second");
        second.finish();
    });
    a.join();
    b.join();
    EXPECT_EQ(first.read_all(), "first");
    EXPECT_EQ(second.read_all(), "second");
    const auto stats = sim_->tunnel_stats();
    // One connection and one authentication for two joined streams show that the sessions shared
    // it.
    EXPECT_EQ(stats.connections, 1u);
    EXPECT_EQ(stats.auth_lines, 1u);
    EXPECT_EQ(stats.joined, 2u);
    EXPECT_EQ(stats.auth_keys, std::vector<std::string>{kKey});
}

TEST_F(TunnelTest, LargeTransferBothWaysIsByteExact) {
    start_sim();
    const auto port = start_tunnel();
    std::string payload(8 * 1024 * 1024, '\0');
    // The fixed seed gives the same 8388608 bytes in each run, and varied bytes reveal lost or
    // reordered blocks that a constant fill would hide.
    std::mt19937 random(7);
    for (auto& c : payload) {
        c = static_cast<char>(random());
    }
    LocalClient client(port);
    // The echo comes back while the client is still sending. With one thread, both directions
    // could fill their buffers and block each other for good.
    std::thread writer([&] {
        client.send(payload);
        client.finish();
    });
    const auto back = client.read_all();
    writer.join();
    EXPECT_EQ(back.size(), payload.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of payload.
    EXPECT_TRUE(back == payload) << "the echoed bytes differ";
}

TEST_F(TunnelTest, DataRightAfterTheConnectedReplyReachesTheClientIntact) {
    relay_sim::TunnelFaults faults;
    // The relay sends these bytes right behind its reply, so a client that reads past the end of
    // the reply line must pass the surplus on.
    faults.greeting = "greeting sent with the reply\n";
    start_sim(faults);
    const auto port = start_tunnel();
    LocalClient client(port);
    // Read before anything is sent, so the bytes can only be the greeting. The later read_all must
    // then give "after" alone, which shows that the greeting was not repeated.
    EXPECT_EQ(client.read_exactly(faults.greeting.size()), faults.greeting);
    client.send("after");
    client.finish();
    EXPECT_EQ(client.read_all(), "after");
}

// ---- Lines from the relay ----

struct ReplyCase {
    const char* label;
    relay_sim::TunnelFaults faults;
    // Points the relay at an address where the connection is refused, instead of at the echo
    // server.
    bool backend_down;
    const char* error;  // null: the tunnel carries the data
};

class ServiceReply : public TunnelTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ServiceReply, AcceptedOnlyWithTheQuotedMarkerInOneShortLine) {
    const auto& c = GetParam();
    // Nothing is expected to listen on loopback port 1, so the relay's connection attempt fails at
    // once.
    start_sim(c.faults, c.backend_down ? std::optional<std::string>("127.0.0.1:1") : std::nullopt);
    const auto port = start_tunnel();
    if (c.error == nullptr) {
        EXPECT_EQ(echo(port, "data"), "data");
        EXPECT_EQ(logs_.count(kSessionEnded), 0u);
    } else {
        expect_dropped(port, c.error);
    }
}

// Used for the two sides of the length limit: a reply line of 4096 bytes is accepted, one of 4097
// is not.
relay_sim::TunnelFaults reply_of(std::size_t bytes) {
    relay_sim::TunnelFaults faults;
    faults.reply_bytes = bytes;
    return faults;
}

// The refusal in unquoted_connected contains the word in "service not connected", so a search for
// the bare word would accept it by mistake. The expected errors are substrings of the log line,
// and the labels become part of the test names, which allow only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tunnel, ServiceReply,
    ::testing::Values(
        ReplyCase{"connected", {}, false, nullptr},
        ReplyCase{"line_of_4096", reply_of(4096), false, nullptr},
        ReplyCase{"line_of_4097", reply_of(4097), false, "ended: Response too large"},
        ReplyCase{
            "unquoted_connected", relay_sim::TunnelFaults{.refuse_service = true}, false,
            R"(ended: Tunnel handshake failed: {"message":"service not connected","status":"error"})"},
        ReplyCase{"without_line_feed", relay_sim::TunnelFaults{.reply_without_newline = true},
                  false, "ended: read_line failed: "},
        ReplyCase{
            "backend_down",
            {},
            true,
            R"(ended: Tunnel handshake failed: {"message":"backend unavailable: Connection refused","status":"error"})"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- The URL ----

struct UrlCase {
    const char* label;
    std::string url;  // "{port}" stands for the simulator's port
    // May hold "{port}" as well and is filled in the same way as the URL.
    std::string error;
};

class BadUrl : public TunnelTest, public ::testing::WithParamInterface<UrlCase> {};

std::string with_port(std::string text, std::uint16_t port) {
    // Each search starts from the beginning, which ends because the digits put in never form the
    // placeholder again. The 6 is the length of "{port}".
    for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) {
        text.replace(at, 6, std::to_string(port));
    }
    return text;
}

TEST_P(BadUrl, DropsTheLocalConnectionWithTheReason) {
    start_sim();
    const auto url = with_port(GetParam().url, sim_->tunnel_port());
    auto started = start(url);
    // A bad URL is reported only when a local connection needs the relay, not when the tunnel
    // starts.
    ASSERT_TRUE(std::holds_alternative<tcp::endpoint>(started)) << "the listener starts anyway";
    const auto port = std::get<tcp::endpoint>(started).port();
    expect_dropped(port, with_port(GetParam().error, sim_->tunnel_port()));
    // The second attempt must fail with the same reason, showing that the first left no state
    // behind that changes the outcome.
    expect_dropped(port, with_port(GetParam().error, sim_->tunnel_port()));
    // No connection was ever established, so there is none to report as lost.
    EXPECT_EQ(logs_.count(kReconnecting), 0u);
    EXPECT_EQ(sim_->tunnel_stats().connections, 0u);
}

// All but the last URL are rejected while being parsed. The IPv6 one parses and fails on
// connecting, so its expected text stops before the cause.
INSTANTIATE_TEST_SUITE_P(
    Tunnel, BadUrl,
    ::testing::Values(
        UrlCase{"other_scheme", "https://127.0.0.1:{port}",
                "ended: QUIC URL must start with quic://"},
        UrlCase{"no_port", "quic://localhost", "ended: QUIC URL must include port: localhost"},
        UrlCase{"port_too_large", "quic://localhost:99999",
                "ended: Invalid port '99999': number too large to fit in target type"},
        UrlCase{"empty_port", "quic://localhost:",
                "ended: Invalid port '': cannot parse integer from empty string"},
        UrlCase{"port_with_letters", "quic://localhost:44x",
                "ended: Invalid port '44x': invalid digit found in string"},
        // A socket address, so its text without brackets is the server name; the local
        // endpoint is IPv4 and cannot reach it.
        UrlCase{"ipv6_socket_address", "quic://[::1]:{port}",
                "ended: QUIC connection to [::1]:{port} failed: "}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Authentication and the connection's life ----

TEST_F(TunnelTest, RefusedAuthenticationLeavesTheNextConnectionAFreshAttempt) {
    start_sim();
    const auto port = start_tunnel();
    // Can be set after the tunnel has started, because authentication waits for the first local
    // connection.
    sim_->tunnel_refuse_auth(true);
    expect_dropped(
        port,
        R"(ended: Tunnel auth failed: {"message":"authentication refused","status":"error"})");
    sim_->tunnel_refuse_auth(false);
    EXPECT_EQ(echo(port, "again"), "again");
    const auto stats = sim_->tunnel_stats();
    // One connection was refused and one succeeded; the refused one was not kept for reuse.
    EXPECT_EQ(stats.connections, 2u);
    EXPECT_EQ(stats.auth_lines, 2u);
    EXPECT_EQ(logs_.count(kReconnecting), 0u) << "the slot stayed empty";
}

TEST_F(TunnelTest, ReconnectsAfterTheConnectionDropsAndAfterFailedReconnects) {
    start_sim();
    const auto port = start_tunnel();
    EXPECT_EQ(echo(port, "one"), "one");
    EXPECT_FALSE(logs_.contains(kReconnecting));

    sim_->tunnel_drop_connections();
    // The close reaches the client over loopback at once; give it a moment to be noticed.
    std::this_thread::sleep_for(300ms);
    // Set after the drop, so the first session was authenticated normally and only the reconnects
    // are refused.
    sim_->tunnel_refuse_auth(true);
    expect_dropped(port, "ended: Tunnel auth failed: ");
    expect_dropped(port, "ended: Tunnel auth failed: ");
    EXPECT_EQ(logs_.count(kReconnecting), 2u) << "a failed reconnect keeps the closed connection";

    sim_->tunnel_refuse_auth(false);
    EXPECT_EQ(echo(port, "two"), "two");
    // Two refused reconnects and the successful one log the line three times. With the first
    // connection, which logged nothing, the relay has seen four.
    EXPECT_EQ(logs_.count(kReconnecting), 3u);
    EXPECT_EQ(sim_->tunnel_stats().connections, 4u);
}

TEST_F(TunnelTest, ConnectionLostWhileCopyingEndsTheLocalConnection) {
    relay_sim::TunnelFaults faults;
    // A tenth of the 1000000 bytes sent below, so the close falls in the middle of the copy.
    faults.close_after_bytes = 100000;
    start_sim(faults);
    const auto port = start_tunnel();
    LocalClient client(port);
    // Writes from its own thread so that the main one can read meanwhile; once the tunnel closes
    // the connection, send gives up and the thread can be joined.
    std::thread writer([&] {
        client.send(std::string(1000000, 'x'));
        client.finish();
    });
    EXPECT_LT(client.read_all().size(), 1000000u);
    writer.join();
    // Gives the tunnel time to notice the loss before the next client arrives.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(echo(port, "next"), "next");
    EXPECT_TRUE(logs_.contains(kReconnecting));
}

// The relay's close can reach the client only after a local connection has started its session
// on that connection: the session starts again on a new one, and the local side never sees it.
TEST_F(TunnelTest, ConnectionClosedWhileASessionStartsGivesTheSessionANewOne) {
    relay_sim::TunnelFaults faults;
    // The relay closes the connection when the first service line arrives, after authentication
    // but before any data is carried.
    faults.close_at_service_line = 1;
    start_sim(faults);
    const auto port = start_tunnel();
    EXPECT_EQ(echo(port, "first"), "first");
    EXPECT_TRUE(logs_.contains(kReconnecting));
    // The retry has to stay invisible: a reconnect is logged, but no warning about an ended
    // session.
    EXPECT_FALSE(logs_.contains("WARNING ostrane::tunnel_client"));
    EXPECT_EQ(sim_->tunnel_stats().connections, 2u);
    // The same session asks for the service twice, once on each connection.
    EXPECT_EQ(sim_->tunnel_stats().service_lines, 2u);
}

TEST_F(TunnelTest, UnansweredAuthenticationEndsAfterTheLimit) {
    start_sim(relay_sim::TunnelFaults{.silent_auth = true});
    const auto port = start_tunnel();
    // The 10 s limit lies well within the 30 s that the local client waits in silence, so the
    // close is seen as the tunnel's and not as a read timeout.
    expect_dropped(port, "ended: Tunnel auth timed out: no reply within 10s");
}

// A local connection waiting for the connection slot when the tunnel stops gets no fresh QUIC
// connection once the stop has emptied the slot.
TEST_F(TunnelTest, ConnectionWaitingAtStopMakesNoNewConnection) {
    start_sim(relay_sim::TunnelFaults{.silent_auth = true});
    const auto port = start_tunnel();
    const auto before = logs_.count(kSessionEnded);
    LocalClient first(port);  // holds the slot while its authentication goes unanswered
    // Once the relay counts a connection, the first session is inside its authentication and has
    // the slot, so the second client has to queue behind it.
    ASSERT_TRUE(sim_wait([&] { return sim_->tunnel_stats().connections == 1; }));
    LocalClient second(port);
    // Accepted, so that its task is on its way to the slot when the stop comes.
    ASSERT_TRUE(sim_wait([&] { return accept_queue(port) == 0ul; }));
    stop_->set(true);
    // Both sessions must log their end. The longer limit leaves room for the first one's
    // unanswered authentication.
    EXPECT_TRUE(sim_wait([&] { return logs_.count(kSessionEnded) >= before + 2; }, 40s));
    EXPECT_TRUE(logs_.contains("ended: Tunnel stopped"));
    // Still one: the second session found the slot emptied by the stop and did not connect.
    EXPECT_EQ(sim_->tunnel_stats().connections, 1u);
    EXPECT_EQ(second.read_all(), "");
}

struct StopCase {
    const char* label;
    // True drops the writer without setting a value; false sets the value to true. Both must stop
    // the tunnel in the same way.
    bool drop_writer;
};

class Stop : public TunnelTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stop, ClosesTheConnectionWithShutdownAndStopsAccepting) {
    start_sim();
    const auto port = start_tunnel();
    // Makes sure a QUIC connection exists, since without one there would be no close to observe.
    EXPECT_EQ(echo(port, "before"), "before");
    if (GetParam().drop_writer) {
        stop_.reset();
    } else {
        stop_->set(true);
    }
    EXPECT_TRUE(logs_.wait_for("INFO ostrane::tunnel_client: Tunnel accept loop shutting down"));
    // The close travels to the simulator over the network, so it is polled for and not read at
    // once.
    EXPECT_TRUE(sim_wait([&] { return !sim_->tunnel_stats().client_closes.empty(); }));
    const auto closes = sim_->tunnel_stats().client_closes;
    ASSERT_EQ(closes.size(), 1u);
    // An application close with code 0 and a reason shows a deliberate end, as opposed to a
    // transport error or a timeout.
    EXPECT_TRUE(closes[0].application);
    EXPECT_EQ(closes[0].code, 0u);
    EXPECT_EQ(closes[0].reason, "shutdown");
    // Each round opens and drops a new connection, so polling ends with the first one that is not
    // accepted.
    EXPECT_TRUE(sim_wait([&] { return !LocalClient(port).connected(); }))
        << "the port still accepts";
}

INSTANTIATE_TEST_SUITE_P(Tunnel, Stop,
                         ::testing::Values(StopCase{"by_value", false},
                                           StopCase{"by_dropped_writer", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(TunnelTest, ListenerThatCannotBindIsAnError) {
    // Holds a port chosen by the kernel for the whole test, so the tunnel's own bind to it must
    // fail.
    tcp::acceptor taken(client_io_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    // The relay URL is never contacted because binding fails first, so no simulator is needed.
    auto started = start("quic://127.0.0.1:1", address);
    ASSERT_TRUE(std::holds_alternative<tunnel_client::Error>(started));
    const auto& error = std::get<tunnel_client::Error>(started);
    EXPECT_EQ(error.message, "Failed to bind tunnel listener");
    EXPECT_EQ(error.cause, "Address already in use");
}

// ---- Who may use the tunnel ----

TEST_F(TunnelTest, PeerUidNamesTheOwnerOfALocalSocketOnly) {
    tcp::acceptor acceptor(client_io_.context(),
                           tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(client_io_.context());
    client.connect(acceptor.local_endpoint());
    auto accepted = acceptor.accept();
    // The peer's endpoint goes first and ours second. Both ends belong to this process, so the
    // owner must be its effective user.
    const auto uid = tunnel_client::peer_uid(accepted.remote_endpoint(), accepted.local_endpoint());
    ASSERT_TRUE(uid) << uid.error();
    EXPECT_EQ(*uid, ::geteuid());
    // No socket with this peer address is connected to ours, so the lookup has to return an error,
    // not some user id.
    const tcp::endpoint nobody(asio::ip::make_address("127.0.0.1"), 1);
    EXPECT_FALSE(tunnel_client::peer_uid(nobody, accepted.local_endpoint()));
}

TEST_F(TunnelTest, ConnectionFromAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running a client as another user needs root";
    }
    start_sim();
    const auto port = start_tunnel();
    // The child gives up its group ids before its user ids, because without root it could no
    // longer change the groups. Its exit codes are 0 for nothing read, 1 for data carried, 2 for
    // ids not changed and 3 for no connection.
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here: the parent's threads do not exist in the child.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
        LocalClient client(port);
        // The kernel completes the TCP handshake before the tunnel examines the peer, so
        // connecting succeeds even for a user who is turned away.
        if (!client.connected()) {
            ::_exit(3);
        }
        client.send("intruder");
        client.finish();
        ::_exit(client.read_all().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to examine.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's connection was carried";
    EXPECT_TRUE(
        logs_.wait_for("WARNING ostrane::tunnel_client: Tunnel refused TCP from 127.0.0.1:"));
    EXPECT_TRUE(logs_.contains("peer socket belongs to uid 65534"));
    // The peer is checked before the tunnel contacts the relay, so a refused client causes no QUIC
    // connection.
    EXPECT_EQ(sim_->tunnel_stats().connections, 0u);
    EXPECT_EQ(echo(port, "mine"), "mine") << "the user's own connections still pass";
}

}  // namespace
}  // namespace ostrane
