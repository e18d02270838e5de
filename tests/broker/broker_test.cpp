#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "ibkr.hpp"
#include "ibkr_client.hpp"
#include "relay-sim/market.hpp"
#include "runtime/priority_wait.hpp"
#include "support/child_process.hpp"
#include "support/io_runner.hpp"
#include "support/log_capture.hpp"
#include "tws-sim/server.hpp"
#include "tws/client.hpp"

namespace ostrane::ibkr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ostrane::testing::IoRunner;
using ostrane::testing::LogCapture;
using tws_sim::Faults;
using tws_sim::TwsServer;

constexpr auto kWait = 20s;
const std::string kSymbol = "AAPL";

// The test TWS server on a thread of its own, apart from the client's runtime.
class Sim {
  public:
    explicit Sim(tws_sim::Options options) : server_(io_.get_executor(), std::move(options)) {
        server_.start();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Sim() {
        server_.stop();
        thread_.join();
    }
    TwsServer* operator->() { return &server_; }

  private:
    asio::io_context io_;
    TwsServer server_;
    std::thread thread_;
};

tws_sim::Options market_options(double rate = 0) {
    tws_sim::Options o;
    o.seed = 7;
    o.fixed_clock = true;
    o.rate = rate;
    return o;
}

config::Args settings(std::uint16_t port) {
    config::Args args;
    args.host = "127.0.0.1";
    args.port = port;
    return args;
}

using Subscribed = Result<ibkr_client::Receivers>;

// The broker session as the viewer starts it. The result is wrapped: a coroutine's future
// needs a default value.
Subscribed start_session(IoRunner& io, config::Args args, runtime::StopReader stop) {
    auto result = io.run(
        [](config::Args args,
           runtime::StopReader stop) -> asio::awaitable<std::optional<Subscribed>> {
            // Named first: g++ 12 mishandles temporaries inside a co_await expression.
            auto start = ibkr_client::subscribe(std::move(args), kSymbol, std::move(stop));
            auto result = co_await std::move(start);
            co_return std::optional<Subscribed>(std::move(result));
        }(std::move(args), std::move(stop)),
        kWait);
    return std::move(*result);
}

ibkr_client::Receivers open_session(IoRunner& io, config::Args args, runtime::StopReader stop) {
    auto result = start_session(io, std::move(args), std::move(stop));
    if (!result) {
        throw std::runtime_error(result.error());
    }
    return *std::move(result);
}

template <class T>
std::optional<T> receive(IoRunner& io, runtime::Receiver<T>& rx) {
    return io.run(
        [](runtime::Receiver<T>& rx) -> asio::awaitable<std::optional<T>> {
            auto item = co_await rx.receive();
            co_return item;
        }(rx),
        kWait);
}

// What a session's streams delivered, applied as the viewer applies them.
struct Seen {
    book::L2Book book{kSymbol};
    // Times the book went from rows to none: a depth reset empties it before it refills.
    int emptied = 0;
    std::vector<TradeUpdate> trades;
    std::vector<RtVolumeUpdate> volume;
};

bool has_rows(const book::L2Book& book) {
    return !book.bids().empty() || !book.asks().empty();
}

struct ExpectedBook {
    book::RowMap bids;
    book::RowMap asks;
};

// The market's first `rows` rows on each side, with their exchanges.
ExpectedBook market_rows(const std::array<relay_sim::Market::Side, 2>& sides, int rows) {
    ExpectedBook out;
    for (auto side : {relay_sim::BookSide::bid, relay_sim::BookSide::ask}) {
        const auto& slots = sides[static_cast<std::size_t>(side)];
        auto& target = side == relay_sim::BookSide::bid ? out.bids : out.asks;
        for (int pos = 0; pos < static_cast<int>(slots.size()) && pos < rows; ++pos) {
            if (const auto& q = slots[static_cast<std::size_t>(pos)]) {
                target[pos] =
                    book::BookRow{std::string(relay_sim::kExchangeCodes[q->exchange]),
                                  static_cast<double>(q->price) / relay_sim::kPriceScale, q->size};
            }
        }
    }
    return out;
}

// Applies every stream's items as they come, until a stream ends. The test thread looks at
// what it has seen under the lock.
struct Collector {
    std::mutex mutex;
    Seen seen;

    bool book_is(const ExpectedBook& expected) {
        std::lock_guard lock(mutex);
        return seen.book.bids() == expected.bids && seen.book.asks() == expected.asks;
    }
};

asio::awaitable<void> collect(ibkr_client::Receivers& r, Collector& collector) {
    for (;;) {
        const auto which = co_await runtime::wait_in_order(r.depth, r.trades, r.rt_volume);
        if (which == 0) {
            auto update = r.depth.try_receive();
            if (!update) {
                co_return;
            }
            std::lock_guard lock(collector.mutex);
            auto& seen = collector.seen;
            const bool had_rows = has_rows(seen.book);
            seen.book.apply(*update);
            seen.emptied += had_rows && !has_rows(seen.book) ? 1 : 0;
        } else if (which == 1) {
            auto trade = r.trades.try_receive();
            if (!trade) {
                co_return;
            }
            std::lock_guard lock(collector.mutex);
            collector.seen.trades.push_back(std::move(*trade));
        } else {
            auto volume = r.rt_volume.try_receive();
            if (!volume) {
                co_return;
            }
            std::lock_guard lock(collector.mutex);
            collector.seen.volume.push_back(*volume);
        }
    }
}

// The server's market for the first connection once it has stopped at its row count.
ExpectedBook settled_market(Sim& sim, std::uint64_t count, int rows) {
    EXPECT_TRUE(sim->wait_until([&] { return sim->depth_rows_sent() >= count; }));
    for (;;) {
        const auto sent = sim->depth_rows_sent();
        auto sides = sim->market_book(1, kSymbol);
        if (!sides) {
            throw std::runtime_error("the server's market is gone");
        }
        // The step in progress when the count was reached is complete once nothing grows.
        if (sim->depth_rows_sent() == sent) {
            return market_rows(*sides, rows);
        }
    }
}

// A session that stopped: every subscription withdrawn at the server and its connection
// closed.
const std::set<std::string> kAllCancels{"cancelMktDepth", "cancelTickByTickData", "cancelMktData"};

void expect_withdrawn(Sim& sim, std::uint64_t connection, const std::set<std::string>& expected) {
    EXPECT_TRUE(sim->wait_until([&] { return !sim->connection(connection)->open; }));
    std::set<std::string> cancels;
    const auto info = sim->connection(connection);
    for (const auto& request : info->requests) {
        if (request.name.rfind("cancel", 0) == 0) {
            cancels.insert(request.name);
        }
    }
    EXPECT_EQ(cancels, expected);
}

// A full session against the server: the ladder equals the market's first rows with their
// exchanges, the tape and the volume figures flow, the company line is the market's, and a
// depth reset empties the book before the fresh rows fill it again.
TEST(BrokerAgainstTestServer, SessionMirrorsTheServersMarket) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> reset_every_rows;
    };
    const Case cases[] = {{"plain", std::nullopt}, {"depth resets", 97}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The market waits for all three of the session's subscriptions: otherwise a server
        // at full speed can send every row, and stop its market, before the trade and volume
        // requests arrive, and no pace is slow enough for a loaded machine.
        auto options = market_options();
        options.start_with_subscriptions = 3;
        options.count = 4000;
        options.faults.reset_depth_every_rows = c.reset_every_rows;
        Sim sim(options);
        IoRunner io;
        auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
        auto session = open_session(io, settings(sim->port()), stop_rx);

        // Taken from the start: the server sends at full speed, and a stream nobody reads
        // holds back the connection's others.
        Collector collector;
        auto collecting = io.spawn(collect(session, collector));
        relay_sim::MarketConfig market_config;
        market_config.seed = options.seed;
        const relay_sim::Market market(kSymbol, market_config);
        const auto& profile = market.profile();
        EXPECT_EQ(receive(io, session.company_info),
                  std::make_optional(std::make_optional(
                      CompanyInfo{profile.long_name, profile.industry, profile.category})));

        const auto expected = settled_market(sim, *options.count, config::Args().ibkr_rows);
        EXPECT_GT(expected.bids.size() + expected.asks.size(), 4u);
        EXPECT_TRUE(sim->wait_until([&] { return collector.book_is(expected); }));

        stop_tx.set(true);
        expect_withdrawn(sim, 1, kAllCancels);
        EXPECT_TRUE(log.wait_for("IBKR direct connection released for AAPL"));
        ASSERT_EQ(collecting.wait_for(kWait), std::future_status::ready);
        const auto& seen = collector.seen;
        EXPECT_EQ(seen.emptied > 0, c.reset_every_rows.has_value());
        EXPECT_EQ(log.count("Depth notice for AAPL: Market depth data has been RESET") > 0,
                  c.reset_every_rows.has_value());
        ASSERT_FALSE(seen.trades.empty());
        const std::regex clock("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]");
        for (const auto& trade : seen.trades) {
            EXPECT_TRUE(std::regex_match(trade.time, clock)) << trade.time;
            EXPECT_GT(trade.price, 0);
            EXPECT_GT(trade.size, 0);
            EXPECT_FALSE(trade.exchange.empty());
        }
        const auto with_volume = std::count_if(seen.volume.begin(), seen.volume.end(),
                                               [](const auto& v) { return v.total_volume > 0; });
        const auto with_vwap = std::count_if(seen.volume.begin(), seen.volume.end(),
                                             [](const auto& v) { return v.vwap > 0; });
        EXPECT_GT(with_volume, 0);
        EXPECT_GT(with_vwap, 0);
    }
}

// The test server run as its own program beside the test, told its faults on the command
// line. The first line it prints names its port.
class SimProgram {
  public:
    explicit SimProgram(std::vector<std::string> args) {
        args.insert(args.begin(), OSTRANE_TWS_SIM_PROGRAM);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const ostrane::testing::detail::ExecPlan plan(args, {});
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            plan.exec(fds[1], -1);
        }
        close(fds[1]);
        std::string line;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        const std::string prefix = "listening tws://127.0.0.1:";
        if (line.rfind(prefix, 0) != 0) {
            close(fds[0]);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            throw std::runtime_error("the test server did not start: \"" + line + "\"");
        }
        // The server logs to the same output: it is read to the end, or a full pipe would
        // stall the server and a closed one would end it.
        drain_ = std::thread([fd = fds[0]] {
            char chunk[4096];
            while (read(fd, chunk, sizeof chunk) > 0) {
            }
            close(fd);
        });
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    }
    ~SimProgram() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        drain_.join();
    }
    SimProgram(const SimProgram&) = delete;
    SimProgram& operator=(const SimProgram&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::thread drain_;
};

// The client-id fallback against ids the server treats as taken, with the exact lines.
TEST(BrokerAgainstTestServer, ClientIdFallbackAgainstTakenIds) {
    struct Case {
        std::vector<std::string> flags;
        std::vector<std::string> lines;  // {} stands for the address
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {{"--taken-ids", "1100"},
         {"INFO Connecting to IBKR at {} (client_id=1100)",
          "WARNING Client ID 1100 in use, trying 1101",
          "INFO Connecting to IBKR at {} (client_id=1101, retry 2/10)",
          "WARNING Connected with alternate client_id=1101 (original 1100 was in use)"},
         std::nullopt},
        {{"--reject-first", "2"},
         {"INFO Connecting to IBKR at {} (client_id=1100)",
          "WARNING Client ID 1100 in use, trying 1101",
          "INFO Connecting to IBKR at {} (client_id=1101, retry 2/10)",
          "WARNING Client ID 1101 in use, trying 1102",
          "INFO Connecting to IBKR at {} (client_id=1102, retry 3/10)",
          "WARNING Connected with alternate client_id=1102 (original 1100 was in use)"},
         std::nullopt},
        {{"--taken-ids", "1100,1101,1102,1103,1104,1105,1106,1107,1108,1109"},
         {},
         "TWS error 326: Unable to connect as the client id is already in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags.back());
        // Started before the runtime's threads, so that the fork copies a single thread.
        auto flags = c.flags;
        flags.insert(flags.end(), {"--port", "0", "--seed", "7"});
        SimProgram sim(flags);
        LogCapture log;
        IoRunner io;
        auto result = io.run(connect(settings(sim.port())), kWait);
        const std::string address = fmt::format("127.0.0.1:{}", sim.port());
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().rfind(*c.error, 0), 0u) << result.error();
            EXPECT_EQ(log.count("INFO ostrane::ibkr: Connecting to IBKR at"), 10u);
            EXPECT_TRUE(log.contains("(client_id=1109, retry 10/10)"));
            continue;
        }
        EXPECT_TRUE(result);
        std::vector<std::string> seen;
        for (const auto& line : log.lines()) {
            const std::string target = " ostrane::ibkr: ";
            if (const auto at = line.find(target); at != std::string::npos) {
                seen.push_back(line.substr(0, at) + " " + line.substr(at + target.size()));
            }
        }
        std::vector<std::string> expected;
        for (const auto& line : c.lines) {
            expected.push_back(fmt::format(fmt::runtime(line), address));
        }
        EXPECT_EQ(seen, expected);
    }
}

// Depth subscriptions on one connection, each stopped in turn: every stop withdraws its
// request, so the server's limit of open depth requests is never reached.
TEST(BrokerAgainstTestServer, StoppedSubscriptionsFreeTheirDepthSlots) {
    auto options = market_options(500);
    options.max_depth_subscriptions = 2;
    Sim sim(options);
    LogCapture log;
    IoRunner io;
    auto connected = io.run(connect(settings(sim->port())), kWait);
    ASSERT_TRUE(connected) << connected.error();
    auto client = *std::move(connected);
    constexpr int kCycles = 5;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
        auto depth = subscribe_depth(client, kSymbol, 10, stop_rx);
        EXPECT_TRUE(receive(io, depth).has_value());
        stop_tx.set(true);
        EXPECT_TRUE(sim->wait_until([&] { return sim->connection(1)->open_subscriptions == 0; }));
    }
    std::size_t cancels = 0;
    const auto info = sim->connection(1);
    for (const auto& request : info->requests) {
        cancels += request.name == "cancelMktDepth" ? 1 : 0;
    }
    EXPECT_EQ(cancels, static_cast<std::size_t>(kCycles));
    EXPECT_FALSE(log.contains("309"));
    EXPECT_TRUE(sim->connection(1)->open);
}

// Faults before the session exists: each ends the connect with its own clear text.
TEST(BrokerAgainstTestServer, HandshakeFaultsEndTheConnectWithAClearText) {
    struct Case {
        const char* name;
        Faults faults;
        std::string error;
    };
    Faults close_early;
    close_early.close_in_handshake = true;
    Faults silent;
    silent.never_answer = true;
    const Case cases[] = {
        {"close in handshake", close_early,
         "TWS closed the connection during the API handshake (early eof)"},
        {"never answers", silent, "TWS API handshake timed out: no answer within 0.3 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = market_options();
        options.faults = c.faults;
        Sim sim(options);
        IoRunner io;
        tws::Client::Options client_options;
        client_options.handshake_timeout = 300ms;
        auto result = io.run(
            tws::Client::connect(io.executor(), "127.0.0.1", sim->port(), 1100, client_options),
            kWait);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

// Faults once the session runs: a refused depth request ends that stream alone; a broken
// frame ends the connection with a clear error and ends every stream.
TEST(BrokerAgainstTestServer, StreamFaultsEndTheirStreamsWithAClearError) {
    struct Case {
        const char* name;
        Faults faults;
        std::string line;
        bool connection_ends;
    };
    Faults refused;
    refused.refuse_depth = 10092;
    auto bad = [](tws_sim::BadFrame kind) {
        Faults f;
        f.bad_frame = kind;
        return f;
    };
    const Case cases[] = {
        {"refused depth", refused,
         "WARNING ostrane::ibkr: Depth error for AAPL: TWS error 10092: ", false},
        {"oversized frame", bad(tws_sim::BadFrame::oversized),
         "ERROR ostrane::tws: Closing the TWS connection: TWS frame of 16777216 bytes exceeds the "
         "limit of 16777215",
         true},
        {"malformed frame", bad(tws_sim::BadFrame::malformed),
         "ERROR ostrane::tws: Closing the TWS connection: TWS field 3 is not an integer", true},
        {"truncated frame", bad(tws_sim::BadFrame::truncated),
         "ERROR ostrane::tws: Closing the TWS connection: TWS message ends before field 3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto options = market_options(500);
        options.faults = c.faults;
        Sim sim(options);
        IoRunner io;
        auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
        auto session = open_session(io, settings(sim->port()), stop_rx);
        EXPECT_TRUE(log.wait_for(c.line)) << c.line;
        if (c.connection_ends) {
            EXPECT_TRUE(sim->wait_until([&] { return !sim->connection(1)->open; }));
            // Whatever came before the broken frame, each stream then ends.
            while (receive(io, session.depth)) {
            }
            while (receive(io, session.trades)) {
            }
            while (receive(io, session.rt_volume)) {
            }
            stop_tx.set(true);
        } else {
            EXPECT_EQ(receive(io, session.depth), std::nullopt);
            EXPECT_TRUE(receive(io, session.trades).has_value());
            stop_tx.set(true);
            // Which cancels reach the server is left open here: the client closes while the
            // server still sends, so the close may be a reset that overtakes them.
            EXPECT_TRUE(sim->wait_until([&] { return !sim->connection(1)->open; }));
        }
        EXPECT_TRUE(log.wait_for("IBKR direct connection released for AAPL"));
    }
}

// A market that has gone quiet: the stop alone ends the session, without waiting for the
// server to send anything more.
TEST(BrokerAgainstTestServer, QuietSessionEndsOnStopAlone) {
    LogCapture log;
    // One market message at the start, then none for minutes.
    Sim sim(market_options(0.001));
    IoRunner io;
    auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
    auto session = open_session(io, settings(sim->port()), stop_rx);
    EXPECT_TRUE(receive(io, session.company_info).has_value());
    EXPECT_TRUE(receive(io, session.depth).has_value());

    const auto stopped_at = std::chrono::steady_clock::now();
    stop_tx.set(true);
    expect_withdrawn(sim, 1, kAllCancels);
    const auto taken = std::chrono::steady_clock::now() - stopped_at;
    EXPECT_TRUE(log.wait_for("IBKR direct connection released for AAPL"));
    // Each stream ends after what it holds.
    while (receive(io, session.depth)) {
    }
    while (receive(io, session.trades)) {
    }
    while (receive(io, session.rt_volume)) {
    }
    // Shown, not judged: a loaded machine may take longer.
    std::printf("quiet session ended %.0f ms after the stop\n",
                std::chrono::duration<double, std::milli>(taken).count());
}

// A viewer that stops reading but keeps the streams: every stream fills up while the server
// sends at full speed, and the stop alone must still withdraw the subscriptions and close the
// connection, without waiting for room that never comes.
TEST(BrokerAgainstTestServer, StopEndsASessionWhoseStreamsAreFull) {
    LogCapture log;
    auto options = market_options();
    options.start_with_subscriptions = 3;
    options.count = 100000;
    Sim sim(options);
    IoRunner io;
    auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
    auto session = open_session(io, settings(sim->port()), stop_rx);
    // Well past what the depth stream holds.
    EXPECT_TRUE(sim->wait_until([&] { return sim->depth_rows_sent() >= 3000; }));

    stop_tx.set(true);
    // The cancels are sent but not judged here: the client closes with the server's rows
    // still unread, which resets the connection, and the server's kernel may drop the cancels
    // with it. A closed connection ends its subscriptions at a real TWS all the same.
    EXPECT_TRUE(sim->wait_until([&] { return !sim->connection(1)->open; }));
    EXPECT_TRUE(log.wait_for("IBKR direct connection released for AAPL"));
}

// The runtime goes away while a session is still live, as at the end of the process: its
// threads stop, the viewer lets go of the session's stop signal and streams, and the runtime
// is destroyed. Every task of the session, parked or not, must be freed with it.
TEST(BrokerAgainstTestServer, RuntimeDestroyedWithALiveSessionFreesIt) {
    struct Case {
        const char* name;
        bool stop_first;  // the stop signal turns true just before the threads stop
    };
    const Case cases[] = {{"left running", false}, {"stopped too late", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(market_options(0.001));
        {
            auto io = std::make_unique<IoRunner>();
            auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
            auto session = std::make_optional(open_session(*io, settings(sim->port()), stop_rx));
            EXPECT_TRUE(receive(*io, session->company_info).has_value());
            EXPECT_TRUE(receive(*io, session->depth).has_value());
            if (c.stop_first) {
                stop_tx.set(true);
            }
            io->shutdown();
            session.reset();
            { auto gone = std::move(stop_tx); }
            { auto gone = std::move(stop_rx); }
            io.reset();
        }
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0)
            << "the destroyed runtime left the session's memory behind";
#endif
    }
}

}  // namespace
}  // namespace ostrane::ibkr
