/*
 * Drives the IBKR client against a TWS server played by the test thread. Client coroutines run on
 * a background runner, while the test accepts the socket, reads requests and writes frames by
 * hand. A session test first learns the request ids the client chose, then puts them into its own
 * frames, and checks what comes out of the receivers, what cancels go back and what was logged.
 * Client work has to be spawned before the server accepts, and its future read after the
 * handshake, since both sides wait for each other. The fixture keeps the stop writer, because
 * dropping it ends the session.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "ibkr.hpp"
#include "ibkr_client.hpp"
#include "support/io_runner.hpp"
#include "support/log_capture.hpp"
#include "tws/scripted_tws.hpp"

namespace ostrane::ibkr {
namespace {

using namespace std::chrono_literals;
using book::DepthOperation;
using book::DepthUpdate;
using book::Side;
using testing::ScriptedTws;
using testing::TwsPeer;

// Sent as the broker's error text and expected again in the logged warning, so both ends share one
// string.
const std::string kReset =
    "Market depth data has been RESET. Please empty deep book contents before applying any new "
    "entries.";

class IbkrTest : public ::testing::Test {
  protected:
    // Runs after the test body's locals are gone, so a Session's peer has already closed its
    // socket. Resetting the writer stops a session that is still running; if no session was opened
    // there is nothing to reset.
    void TearDown() override {
        stop_.reset();
        // Without a session none of these lines would come, and the waits would run to their full
        // limits.
        if (opened_) {
            // The stopped session's tasks cancel and end, and the client's reader ends once the
            // scripted peer (gone with the test body) has closed. Shutting the runner down
            // before that would strand their coroutine frames, which hold one another.
            log_.wait_for("IBKR direct connection released", std::chrono::seconds(30));
            // The connection can end by several routes, each with its own wording, so any of the
            // four lines ends the wait. When the time runs out the loop simply falls through to
            // the shutdown; the test does not fail for it.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!log_.contains("TWS closed the connection") &&
                   !log_.contains("TWS connection closed") &&
                   !log_.contains("TWS connection lost") &&
                   !log_.contains("Closing the TWS connection") &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        io_.shutdown();
    }

    config::Args settings() const {
        config::Args args;
        args.host = "127.0.0.1";
        args.port = server_.port();
        return args;
    }

    std::string address() const { return fmt::format("127.0.0.1:{}", server_.port()); }

    // The lines one target logged, in order, without the target.
    std::vector<std::string> lines_of(const std::string& target) const {
        std::vector<std::string> out;
        for (const auto& line : log_.lines()) {
            auto at = line.find(" " + target + ": ");
            if (at != std::string::npos) {
                out.push_back(line.substr(0, at) + " " + line.substr(at + target.size() + 3));
            }
        }
        return out;
    }

    // The session start, spawned; its result wrapped, as the futures of the runner need a
    // default value.
    using Subscribed = Result<ibkr_client::Receivers>;
    std::future<std::optional<Subscribed>> subscribe(config::Args args, runtime::StopReader stop) {
        // The arguments go in as coroutine parameters, not captures: parameters are kept in the
        // coroutine frame, while captures would die with the temporary lambda at the end of this
        // statement.
        return io_.spawn(
            [](config::Args args,
               runtime::StopReader stop) -> boost::asio::awaitable<std::optional<Subscribed>> {
                // Named first: g++ 12 mishandles temporaries inside a co_await expression.
                auto start = ibkr_client::subscribe(std::move(args), "AAPL", std::move(stop));
                auto result = co_await std::move(start);
                co_return std::optional<Subscribed>(std::move(result));
            }(std::move(args), std::move(stop)));
    }

    // An empty result means the stream has ended. For company_info the item is itself an optional,
    // so the outer level says whether an item came and the inner one whether it holds details.
    template <class T>
    std::optional<T> receive(runtime::Receiver<T>& rx) {
        return io_.run(
            [](runtime::Receiver<T>& rx) -> boost::asio::awaitable<std::optional<T>> {
                co_return co_await rx.receive();
            }(rx),
            10s);
    }

    // The request ids of a broker session, by message id: 10 depth, 97 trades, 1 volume, 9
    // details.
    struct Session {
        // Owns the connection: destroying the Session closes the server's side of the socket. The
        // ids stay strings because they are spliced straight into frames.
        ibkr_client::Receivers receivers;
        std::unique_ptr<TwsPeer> peer;
        std::string depth, trades, volume, details;
    };

    // Spawns the subscription, plays the server's part of the handshake, and only then blocks on
    // the result. Calling get() earlier would deadlock, as the client is waiting for the handshake
    // this same thread must send.
    Session open_session() {
        auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
        stop_.emplace(std::move(stop_tx));
        // Set before anything below can throw, so TearDown also waits for a session that failed
        // halfway.
        opened_ = true;
        auto result = subscribe(settings(), stop_rx);
        auto peer = server_.accept();
        peer->handshake();
        auto value = std::move(*result.get());
        if (!value) {
            // A gtest ASSERT needs a function returning void, so failure is reported by throwing.
            throw std::runtime_error(value.error());
        }
        // Exactly four requests are read here, which leaves the socket with no unread request; the
        // next message a test reads is then a cancel.
        auto requests = testing::read_requests(*peer, 4);
        // Message 97 has no version field, so its request id is field 1, where the other three
        // carry it in field 2.
        return {*std::move(value),       std::move(peer),        requests.at("10").at(2),
                requests.at("97").at(1), requests.at("1").at(2), requests.at("9").at(2)};
    }

    // Reads the three cancels a stopping session sends, in any order, by message id.
    static std::map<std::string, std::vector<std::string>> cancels(TwsPeer& peer) {
        return testing::read_requests(peer, 3);
    }

    // Members are destroyed in reverse order, so the runner goes last; TearDown has shut it down
    // before the log and server disappear.
    testing::IoRunner io_;
    ScriptedTws server_;
    ostrane::testing::LogCapture log_;
    std::optional<runtime::StopWriter> stop_;
    bool opened_ = false;
};

// How the server answers each connection attempt.
enum class Answer { accept, in_use, close_early };

TEST_F(IbkrTest, ConnectFallsBackToTheNextClientIdWithTheseLines) {
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::vector<std::string> expected;  // {} stands for the address
        bool connects;
    };
    const Case cases[] = {
        {"first id free",
         {Answer::accept},
         {"INFO Connecting to IBKR at {} (client_id=1100)", "INFO Connected to IBKR at {}"},
         true},
        {"1100 in use, 1101 free",
         {Answer::in_use, Answer::accept},
         {"INFO Connecting to IBKR at {} (client_id=1100)",
          "WARNING Client ID 1100 in use, trying 1101",
          "INFO Connecting to IBKR at {} (client_id=1101, retry 2/10)",
          "WARNING Connected with alternate client_id=1101 (original 1100 was in use)"},
         true},
        {"1100 turned away by a close, 1101 free",
         {Answer::close_early, Answer::accept},
         {"INFO Connecting to IBKR at {} (client_id=1100)",
          "WARNING Client ID 1100 in use, trying 1101",
          "INFO Connecting to IBKR at {} (client_id=1101, retry 2/10)",
          "WARNING Connected with alternate client_id=1101 (original 1100 was in use)"},
         true},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the lines of earlier cases out of the comparison.
        ostrane::testing::LogCapture log;
        auto result = io_.spawn(connect(settings()));
        // The id the next attempt should bring. With 1100 in use, the first start_session gives
        // 1100 and moves this to 1101, the refusal is passed 1100, and the second attempt must
        // bring 1101.
        int expected_id = 1100;
        for (auto answer : c.answers) {
            auto peer = server_.accept();
            if (answer == Answer::close_early) {
                // The client id is not sent until startApi, so it cannot be checked here and the
                // counter just moves on. Leaving the scope closes the socket before any version is
                // answered.
                peer->read_prefix();
                ++expected_id;
                continue;
            }
            EXPECT_EQ(peer->start_session(), expected_id++);
            if (answer == Answer::in_use) {
                peer->refuse_client_id(expected_id - 1);
                continue;
            }
            peer->send("9|1|1|");
            // Read while the peer is still in scope, so the connection is open when connect
            // finishes. A future yields its value once, so a case can hold a single accept, as its
            // last answer.
            auto value = result.get();
            EXPECT_EQ(value.ok(), c.connects) << c.name;
        }
        std::vector<std::string> expected;
        for (const auto& line : c.expected) {
            expected.push_back(fmt::format(fmt::runtime(line), address()));
        }
        std::vector<std::string> seen;
        for (const auto& line : log.lines()) {
            // The colon and space after the target keep out ostrane::ibkr_client. The cut turns
            // "INFO ostrane::ibkr: Connected" into "INFO Connected"; the "::" is not mistaken for
            // the separator, as no space follows it.
            if (line.find(" ostrane::ibkr: ") != std::string::npos) {
                seen.push_back(line.substr(0, line.find(' ')) + " " +
                               line.substr(line.find(": ") + 2));
            }
        }
        EXPECT_EQ(seen, expected) << c.name;
    }
}

TEST_F(IbkrTest, TenIdsInUseReturnTheTenthError) {
    auto result = io_.spawn(connect(settings()));
    for (int id = 1100; id < 1110; ++id) {
        auto peer = server_.accept();
        EXPECT_EQ(peer->start_session(), id);
        peer->refuse_client_id(id);
    }
    auto value = result.get();
    ASSERT_FALSE(value);
    EXPECT_NE(value.error().find("326"), std::string::npos);
    EXPECT_EQ(log_.count("Connecting to IBKR at"), 10u);
    // One fewer than the attempts: the tenth refusal, for 1109, has no next id to announce.
    EXPECT_EQ(log_.count("in use, trying"), 9u);
    EXPECT_TRUE(log_.contains("WARNING ostrane::ibkr: Client ID 1108 in use, trying 1109"));
    EXPECT_TRUE(log_.contains("(client_id=1109, retry 10/10)"));
    // A short silence on the listening socket shows that no eleventh attempt follows.
    EXPECT_FALSE(server_.connection_pending(200ms));
}

TEST_F(IbkrTest, RefusedConnectionIsOneAttemptAndNoTask) {
    auto args = settings();
    {
        // Takes a free port and releases it at the end of the block, so nothing listens there when
        // the client connects.
        ScriptedTws gone;
        args.port = gone.port();
    }
    auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
    auto value = std::move(*subscribe(args, stop_rx).get());
    ASSERT_FALSE(value);
    EXPECT_NE(value.error().find("Connection refused"), std::string::npos);
    // A refused connection is not treated as a client id in use, so no further id is tried.
    EXPECT_EQ(log_.count("Connecting to IBKR at"), 1u);
    EXPECT_FALSE(log_.contains("Subscribing"));
}

TEST_F(IbkrTest, AbsentHostAndPortMeanTheLocalGatewayPort) {
    config::Args args;
    args.port = server_.port();
    auto result = io_.spawn(connect(args));
    // The peer is a temporary and closes after this statement, so the client completes from bytes
    // already sent.
    server_.accept()->handshake();
    EXPECT_TRUE(result.get().ok());
    EXPECT_TRUE(log_.contains(
        fmt::format("Connecting to IBKR at 127.0.0.1:{} (client_id=1100)", server_.port())));

    // Without a port the default is 4001; whether anything listens there is not ours to know.
    EXPECT_EQ(config::Args().port.value_or(4001), 4001);
}

TEST_F(IbkrTest, BrokerDataBecomesTheSessionItems) {
    auto s = open_session();
    // After the id come position, operation (0 insert, 1 update, 2 delete), side (1 bid, 0 ask),
    // price and size.
    s.peer->send("12|1|" + s.depth + "|0|0|1|189.5|300|");
    // Message 13 adds the market maker after the position. The size 12.9 is expected as 12: the
    // fraction is dropped, not rounded.
    s.peer->send("13|1|" + s.depth + "|0|ARCA|1|0|189.52|12.9|1|");
    // The time is shown in UTC: 1735895107 is 32707 seconds into its day, which is 09:05:07.
    s.peer->send("99|" + s.trades + "|2|1735895107|189.27|100|0|NASDAQ||");
    s.peer->send("1|6|" + s.volume + "|4|189.27|100|0|");  // a price tick: ignored
    s.peer->send("2|6|" + s.volume + "|8|123456|");
    // Of the semicolon-separated values just the fifth, 10.47, is expected to reach the item; the
    // volume part stays 0.
    s.peer->send("46|6|" + s.volume + "|48|189.27;100;1735828200123;999;10.47;true|");
    s.peer->send("46|6|" + s.volume + "|48|189.27;100;1735828200123;999;;true|");  // ignored
    // Arriving straight after the 10.47 item, this proves that the string with an empty fifth
    // value produced nothing.
    s.peer->send("2|6|" + s.volume + "|8|123457|");
    const std::string tail =
        "|0||SMART|USD|AAPL|NMS|NMS|265598|0.01||LMT|SMART|1|0|{}|NASDAQ||{}|{}|Sub|US/Eastern|";
    s.peer->send("10|" + s.details + "|AAPL|STK||" +
                 fmt::format(fmt::runtime(tail), "APPLE INC", "Technology", "Computers"));
    // A second match before the end message must not yield a second item; the stream ends after
    // the first.
    s.peer->send("10|" + s.details + "|AAPL|STK||" +
                 fmt::format(fmt::runtime(tail), "Second", "Other", "Other"));
    s.peer->send("52|1|" + s.details + "|");

    EXPECT_EQ(receive(s.receivers.depth),
              (DepthUpdate{0, Side::Bid, DepthOperation::Insert, 189.5, 300, ""}));
    EXPECT_EQ(receive(s.receivers.depth),
              (DepthUpdate{0, Side::Ask, DepthOperation::Update, 189.52, 12, "ARCA"}));
    EXPECT_EQ(receive(s.receivers.trades), (TradeUpdate{"09:05:07", 189.27, 100, "NASDAQ"}));
    EXPECT_EQ(receive(s.receivers.rt_volume), (RtVolumeUpdate{123456.0, 0.0}));
    EXPECT_EQ(receive(s.receivers.rt_volume), (RtVolumeUpdate{0.0, 10.47}));
    EXPECT_EQ(receive(s.receivers.rt_volume), (RtVolumeUpdate{123457.0, 0.0}));
    EXPECT_EQ(receive(s.receivers.company_info), std::make_optional(std::make_optional(CompanyInfo{
                                                     "APPLE INC", "Technology", "Computers"})));
    EXPECT_EQ(receive(s.receivers.company_info), std::nullopt);
    EXPECT_TRUE(log_.contains("INFO ostrane::ibkr: AAPL: APPLE INC | Technology / Computers"));
    for (const char* line :
         {"Subscribing to market depth for AAPL (10 rows, smart_depth=true)",
          "Subscribing to tick-by-tick trades for AAPL", "Subscribing to RT Volume for AAPL",
          "Market depth subscription active for AAPL", "Trade tick subscription active for AAPL",
          "RT Volume subscription active for AAPL"}) {
        EXPECT_TRUE(log_.contains(std::string("INFO ostrane::ibkr: ") + line)) << line;
    }
}

TEST_F(IbkrTest, DepthResetDeletesEveryRowTheRequestHolds) {
    auto s = open_session();
    s.peer->send("12|1|" + s.depth + "|0|0|1|10.0|100|");
    s.peer->send("12|1|" + s.depth + "|1|0|1|9.9|100|");
    s.peer->send("12|1|" + s.depth + "|0|0|0|10.1|100|");
    // Deletes bid row 1, leaving one bid and one ask. The reset must then give two deletes; a row
    // count that missed this one would give a third.
    s.peer->send("12|1|" + s.depth + "|1|2|1|9.9|0|");
    s.peer->send("4|2|" + s.depth + "|317|" + kReset + "||");
    s.peer->send("12|1|" + s.depth + "|0|0|1|10.2|50|");
    // Skips the four updates sent before the reset.
    for (int i = 0; i < 4; ++i) {
        receive(s.receivers.depth);
    }
    EXPECT_EQ(receive(s.receivers.depth),
              (DepthUpdate{0, Side::Bid, DepthOperation::Delete, 0, 0, ""}));
    EXPECT_EQ(receive(s.receivers.depth),
              (DepthUpdate{0, Side::Ask, DepthOperation::Delete, 0, 0, ""}));
    EXPECT_EQ(receive(s.receivers.depth),
              (DepthUpdate{0, Side::Bid, DepthOperation::Insert, 10.2, 50, ""}));
    EXPECT_TRUE(log_.contains("WARNING ostrane::ibkr: Depth notice for AAPL: " + kReset));
}

TEST_F(IbkrTest, RefusedDepthEndsItsStreamWhileTradesFlow) {
    auto s = open_session();
    s.peer->send("4|2|" + s.depth +
                 "|10092|Deep market data is not supported for this combination||");
    s.peer->send("99|" + s.trades + "|2|1735895107|189.27|100|0|NASDAQ||");
    EXPECT_EQ(receive(s.receivers.depth), std::nullopt);
    EXPECT_TRUE(receive(s.receivers.trades).has_value());
    EXPECT_TRUE(
        log_.contains("WARNING ostrane::ibkr: Depth error for AAPL: TWS error 10092: Deep "
                      "market data is not supported for this combination"));
    // Waits instead of checking at once, since the line is logged on the runner's side and may
    // come after the receiver sees the end.
    EXPECT_TRUE(log_.wait_for("WARNING ostrane::ibkr: Market depth stream ended for AAPL"));
}

TEST_F(IbkrTest, EmptyContractDetailsGiveOneNone) {
    auto s = open_session();
    s.peer->send("52|1|" + s.details + "|");
    // No details is still reported as one item holding an empty optional, so a reader can tell it
    // from a stream that ended without an answer.
    EXPECT_EQ(receive(s.receivers.company_info), std::make_optional(std::optional<CompanyInfo>()));
    EXPECT_EQ(receive(s.receivers.company_info), std::nullopt);
    EXPECT_TRUE(log_.contains("WARNING ostrane::ibkr: No contract details found for AAPL"));
}

TEST_F(IbkrTest, DroppedReceiverCancelsAtTheNextItem) {
    auto s = open_session();
    { auto gone = std::move(s.receivers.depth); }
    // The subscription notices the missing receiver when it has an item to deliver, so this row is
    // what triggers the cancel.
    s.peer->send("12|1|" + s.depth + "|0|0|1|10.0|100|");
    EXPECT_EQ(s.peer->read_message(), (std::vector<std::string>{"11", "1", s.depth, "1"}));
    EXPECT_TRUE(log_.wait_for("WARNING ostrane::ibkr: Market depth stream ended for AAPL"));
}

// The session stops while the broker sends nothing: every subscription cancels itself and
// the connection closes without waiting for the broker to speak.
TEST_F(IbkrTest, QuietSessionIsReleasedOnStop) {
    enum class Stop { set_true, writer_dropped };
    for (auto how : {Stop::set_true, Stop::writer_dropped}) {
        ostrane::testing::LogCapture log;
        auto s = open_session();
        // Finishes the contract details first, so three subscriptions are left and exactly three
        // cancels are due.
        s.peer->send("52|1|" + s.details + "|");
        receive(s.receivers.company_info);
        if (how == Stop::set_true) {
            stop_->set(true);
        } else {
            stop_.reset();
        }
        // Read before wait_closed, which would drop the cancels unseen.
        auto sent = cancels(*s.peer);
        EXPECT_EQ(sent.at("11"), (std::vector<std::string>{"11", "1", s.depth, "1"}));
        EXPECT_EQ(sent.at("98"), (std::vector<std::string>{"98", s.trades}));
        EXPECT_EQ(sent.at("2"), (std::vector<std::string>{"2", "1", s.volume}));
        EXPECT_TRUE(s.peer->wait_closed());
        EXPECT_TRUE(log.wait_for("IBKR direct connection released for AAPL"));
        EXPECT_EQ(log.count("INFO ostrane::ibkr_client: IBKR direct connection released for AAPL"),
                  1u);
        // The streams must end for their readers too, not leave them waiting.
        EXPECT_EQ(receive(s.receivers.depth), std::nullopt);
        EXPECT_EQ(receive(s.receivers.trades), std::nullopt);
        EXPECT_EQ(receive(s.receivers.rt_volume), std::nullopt);
    }
}

TEST_F(IbkrTest, StopSetToFalseKeepsTheSession) {
    auto s = open_session();
    // Writing to the signal is not itself a stop; the value has to be true. The row delivered next
    // shows the session still works.
    stop_->set(false);
    s.peer->send("12|1|" + s.depth + "|0|0|1|10.0|100|");
    EXPECT_TRUE(receive(s.receivers.depth).has_value());
    EXPECT_FALSE(log_.contains("released"));
    stop_->set(true);
    // The cancels are read and dropped here, as this test is concerned with the close alone.
    EXPECT_TRUE(s.peer->wait_closed());
    EXPECT_TRUE(log_.wait_for("IBKR direct connection released for AAPL"));
}

}  // namespace
}  // namespace ostrane::ibkr
