/*
 * Drives the TWS client through connecting, requesting and closing against a scripted peer on the
 * loopback address. The client's coroutines run on the fixture's io runner while the test body
 * plays the server by hand, so a test first starts the connect, then accepts and answers, and asks
 * for the result last. session() packs that order for tests that start from an open connection.
 * Events are then pulled one at a time with next(), where an empty optional means that the stream
 * has ended.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>

#include "support/io_runner.hpp"
#include "support/log_capture.hpp"
#include "tws/client.hpp"
#include "tws/scripted_tws.hpp"

namespace ostrane::tws {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedTws;
using testing::TwsPeer;

// Failure texts with one of these parts count as worth another connect attempt. The handshake
// tests check both sides of the rule, so rewording an error can move it across this line.
bool names_a_retry_condition(const std::string& text) {
    return text.find("326") != std::string::npos ||
           text.find("already in use") != std::string::npos ||
           text.find("early eof") != std::string::npos;
}

class TwsClientTest : public ::testing::Test {
  protected:
    void TearDown() override { io_.shutdown(); }

    // Returns before the handshake is done, leaving the test thread free to play the server.
    // Calling get() before the peer has answered would block on a handshake nobody serves.
    std::future<Client::ConnectResult> connect(Client::Options options = {}) {
        return io_.spawn(
            Client::connect(io_.executor(), "127.0.0.1", server_.port(), 1100, options));
    }

    // Consumes the future, so it works once per connect. A failed connect is recorded here and
    // gives a null client.
    static std::shared_ptr<Client> connected(std::future<Client::ConnectResult>& result) {
        auto value = result.get();
        if (!value) {
            ADD_FAILURE() << value.error();
            return nullptr;
        }
        return *std::move(value);
    }

    // An unexpected success gives an empty text, which then also fails the caller's search for its
    // expected part.
    static std::string failed(std::future<Client::ConnectResult>& result) {
        auto value = result.get();
        EXPECT_FALSE(value);
        return value ? "" : value.error();
    }

    // A session with one open connection on the server side.
    std::pair<std::shared_ptr<Client>, std::unique_ptr<TwsPeer>> session() {
        auto result = connect();
        auto peer = server_.accept();
        // The peer has to answer before connected() waits on the future in the return statement.
        peer->handshake();
        return {connected(result), std::move(peer)};
    }

    // Precondition: the request succeeded. The result is dereferenced untested, so a request that
    // may be refused is checked by the test itself.
    static Subscription subscribed(Client::RequestResult request) { return *std::move(request); }

    std::optional<Event> next(Subscription& subscription) {
        // The receiver is a parameter and not a capture, because a coroutine frame keeps its
        // parameters but reaches captures through the closure object.
        return io_.run(
            [](runtime::Receiver<Event>& events) -> boost::asio::awaitable<std::optional<Event>> {
                co_return co_await events.receive();
            }(subscription.events()));
    }

    testing::IoRunner io_;
    ScriptedTws server_;
};

TEST_F(TwsClientTest, HandshakeAcceptsEveryVersionFrom164AndAnnouncesItsRange) {
    for (int version : {193, 182, 176, 164}) {
        auto result = connect();
        auto peer = server_.accept();
        // The prefix is the same for each server version, since the client announces its range
        // before it knows the answer.
        EXPECT_EQ(peer->read_prefix(), "v100..193");
        peer->send(std::to_string(version) + "|20250102 09:30:00 EST|");
        // 1100 is the client id that connect() passes.
        EXPECT_EQ(peer->read_message(), (std::vector<std::string>{"71", "2", "1100", ""}));
        peer->send("15|1|DU1234567|");
        peer->send("9|1|1|");
        auto client = connected(result);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->server_version(), version);
    }
}

TEST_F(TwsClientTest, HandshakeFailuresGiveTextsTheRetryRuleCanTellApart) {
    struct Case {
        const char* name;
        std::function<void(TwsPeer&)> server;
        std::string expected;  // part of the error text
        bool retry;            // whether the text names a retry condition
    };
    const Case cases[] = {
        {"server version too old",
         [](TwsPeer& p) {
             p.read_prefix();
             // 163 is the nearest version that must be refused.
             p.send("163|20250102 09:30:00 EST|");
         },
         "TWS server version 163 is below the lowest supported version 164", false},
        {"client id in use",
         [](TwsPeer& p) {
             p.start_session();
             p.refuse_client_id(1100);
         },
         "TWS error 326: Unable to connect as the client id is already in use", true},
        {"closed before the version reply",
         [](TwsPeer& p) {
             p.read_prefix();
             p.close();
         },
         "early eof", true},
        {"closed after startApi",
         [](TwsPeer& p) {
             // A close after startApi gives the same text as a close before the version reply, and
             // both count as retryable.
             p.start_session();
             p.close();
         },
         "early eof", true},
        {"malformed version reply",
         [](TwsPeer& p) {
             p.read_prefix();
             p.send("v193|x|");
         },
         "TWS API handshake failed", false},
    };
    for (const auto& c : cases) {
        auto result = connect();
        auto peer = server_.accept();
        c.server(*peer);
        auto text = failed(result);
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(names_a_retry_condition(text), c.retry) << c.name << ": " << text;
    }
}

TEST_F(TwsClientTest, ServerThatNeverAnswersTimesOutWithItsOwnText) {
    Client::Options options;
    // Both cases run into the full timeout, so it is kept short. The second one goes silent after
    // the version reply, which shows that the limit covers the later handshake steps too.
    options.handshake_timeout = 300ms;
    const std::function<void(TwsPeer&)> silences[] = {
        [](TwsPeer& p) { p.read_prefix(); },
        [](TwsPeer& p) { p.start_session(); },  // never sends nextValidId
    };
    for (const auto& silence : silences) {
        auto result = connect(options);
        auto peer = server_.accept();
        silence(*peer);
        auto text = failed(result);
        EXPECT_NE(text.find("TWS API handshake timed out"), std::string::npos) << text;
        EXPECT_FALSE(names_a_retry_condition(text)) << text;
        EXPECT_TRUE(peer->wait_closed());
    }
}

TEST_F(TwsClientTest, ConnectionRefusedIsReportedAtOnce) {
    std::uint16_t port = 0;
    {
        // Binding a server and destroying it yields a port number on which nothing listens any
        // more.
        ScriptedTws gone;
        port = gone.port();
    }
    auto result = io_.run(Client::connect(io_.executor(), "127.0.0.1", port, 1100));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("TWS connect failed"), std::string::npos);
}

TEST_F(TwsClientTest, BrokenFrameEndsTheConnectionAndEveryStream) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string logged;
    };
    // The cases fail at different layers: the length header, a missing field and a field that is
    // not a number. The first header is big-endian 0x01000000, or 16777216 bytes, and needs an
    // explicit length because the literal holds NULs.
    const Case cases[] = {
        {"oversized", std::string("\x01\x00\x00\x00", 4), "exceeds the limit"},
        {"short", testing::frame("12|1|1|0|0|"), "ends before field"},
        {"unparsable", testing::frame("12|1|1|zero|0|1|10.5|100|"), "is not an integer"},
    };
    for (const auto& c : cases) {
        // A capture for each case keeps an earlier case's log lines from satisfying this one.
        ostrane::testing::LogCapture log;
        auto [client, peer] = session();
        auto depth = subscribed(client->market_depth(stock_contract("AAPL"), 10, true));
        peer->read_message();
        peer->send_raw(c.bytes);
        EXPECT_EQ(next(depth), std::nullopt) << c.name;
        EXPECT_TRUE(peer->wait_closed()) << c.name;
        EXPECT_TRUE(log.contains("ERROR ostrane::tws: Closing the TWS connection: ")) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name;
        // A closed connection must refuse new requests instead of handing out a stream that yields
        // nothing.
        EXPECT_FALSE(client->market_depth(stock_contract("AAPL"), 10, true)) << c.name;
    }
}

TEST_F(TwsClientTest, RepliesReachTheirRequestAndARefusalEndsOnlyItsStream) {
    auto [client, peer] = session();
    auto first = subscribed(client->market_depth(stock_contract("AAPL"), 10, true));
    auto second = subscribed(client->tick_by_tick_trades(stock_contract("AAPL")));
    auto requests = testing::read_requests(*peer, 2);
    // Message 10 has a version field before its request id and message 97 has none, hence index 2
    // here and 1 below.
    const auto& depth_id = requests.at("10").at(2);
    const auto& trades_id = requests.at("97").at(1);
    // The refusal goes out before the depth row, so the row's arrival shows that the connection
    // outlived it.
    peer->send("4|2|" + trades_id + "|10189|Failed to request tick-by-tick data||");
    peer->send("13|1|" + depth_id + "|0|ARCA|0|1|189.5|300|1|");

    EXPECT_EQ(next(second), Event(RequestError{10189, "Failed to request tick-by-tick data"}));
    EXPECT_EQ(next(second), std::nullopt);
    EXPECT_EQ(next(first), Event(DepthRow{0, "ARCA", 0, 1, 189.5, 300, true}));
    // The depth stream is still open: a later row arrives too.
    peer->send("12|1|" + depth_id + "|1|0|0|189.6|100|");
    EXPECT_EQ(next(first), Event(DepthRow{1, "", 0, 0, 189.6, 100, false}));
}

TEST_F(TwsClientTest, DroppingASubscriptionSendsItsCancel) {
    auto [client, peer] = session();
    struct Case {
        std::function<Client::RequestResult()> request;
        // Index of the request id in the request: 2 after a version field, 1 without one.
        std::size_t id_field;
        std::string cancel;  // with {} for the request id
    };
    const Case cases[] = {
        {[&] { return client->market_depth(stock_contract("AAPL"), 5, true); }, 2, "11|1|{}|1|"},
        {[&] { return client->tick_by_tick_trades(stock_contract("AAPL")); }, 1, "98|{}|"},
        {[&] { return client->market_data(stock_contract("AAPL"), "233"); }, 2, "2|1|{}|"},
    };
    for (const auto& c : cases) {
        // The optional lets the test drop the subscription at a chosen moment while the client
        // stays alive.
        auto subscription = std::make_optional(subscribed(c.request()));
        auto id = peer->read_message().at(c.id_field);
        subscription.reset();
        EXPECT_EQ(peer->read_body(), testing::body(fmt::format(fmt::runtime(c.cancel), id)));
    }
}

TEST_F(TwsClientTest, ConnectionClosesWhenTheLastHandleGoes) {
    auto [client, peer] = session();
    auto copy = client;
    client.reset();
    // Still open: a request through the remaining handle reaches the server.
    auto depth = subscribed(copy->market_depth(stock_contract("AAPL"), 5, true));
    EXPECT_EQ(peer->read_message().at(0), "10");
    // The subscription is still held here, so this also shows that a subscription does not keep
    // the connection open.
    copy.reset();
    EXPECT_TRUE(peer->wait_closed());
    EXPECT_EQ(next(depth), std::nullopt);
}

TEST_F(TwsClientTest, ConnectionMessagesAreLoggedAtTheirLevel) {
    // Starts before session(), because the 2104 notice expected below is not sent by this test
    // body.
    ostrane::testing::LogCapture log;
    auto [client, peer] = session();
    peer->send("4|2|-1|2106|HMDS data farm connection is OK:ushmds||");
    peer->send("4|2|-1|2158|Sec-def data farm connection is OK:secdefnj||");
    peer->send("4|2|-1|2103|Market data farm connection is broken:usfarm||");
    // Messages on one connection are handled in order, so once the last one is logged the earlier
    // ones are too.
    ASSERT_TRUE(log.wait_for("2103"));
    EXPECT_TRUE(log.contains(
        "INFO ostrane::tws: TWS notice 2104: Market data farm connection is OK:usfarm"));
    EXPECT_TRUE(
        log.contains("INFO ostrane::tws: TWS notice 2106: HMDS data farm connection is OK:ushmds"));
    EXPECT_TRUE(log.contains(
        "INFO ostrane::tws: TWS notice 2158: Sec-def data farm connection is OK:secdefnj"));
    EXPECT_TRUE(log.contains(
        "WARNING ostrane::tws: TWS error 2103: Market data farm connection is broken:usfarm"));
}

}  // namespace
}  // namespace ostrane::tws
