/*
 * Runs the simulated TWS server on its own thread and talks to it over real loopback sockets with
 * a small blocking client. Running owns the server and its io_context, while RawClient does the
 * handshake, sends requests and splits the answers into string fields. The server works
 * concurrently, so the tests need two kinds of synchronisation: wait_until() on the server's own
 * records, and sync(), which uses the in-order handling of messages on one connection. The book
 * tests rebuild the market's book from the rows sent and compare the two.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "relay-sim/market.hpp"
#include "tws-sim/messages.hpp"
#include "tws-sim/server.hpp"
#include "tws/wire.hpp"

namespace ostrane::tws_sim {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Fields = std::vector<std::string>;

// Upper limit for the server to wind down after stop().
constexpr auto kWait = 20s;

// The server on its own thread, as a client's test runs it.
class Running {
  public:
    // start() comes before the thread because io_context::run() returns at once when it finds no
    // work.
    explicit Running(Options options) : server_(io_.get_executor(), std::move(options)) {
        server_.start();
        thread_ = std::thread([this] {
            io_.run();
            wound_down_.set_value();
        });
    }
    // run() returns by itself when no work is left, so the promise being set shows that stop()
    // ended every pending operation. If that takes longer than kWait, the test fails and the
    // context is stopped by force; without that, join() would hang.
    ~Running() {
        server_.stop();
        if (wound_down_.get_future().wait_for(kWait) != std::future_status::ready) {
            ADD_FAILURE() << "the server did not wind down after stop";
            io_.stop();
        }
        thread_.join();
    }
    TwsServer& operator*() { return server_; }
    TwsServer* operator->() { return &server_; }

  private:
    // Declared before the server, which is built on its executor, and therefore destroyed after
    // it.
    asio::io_context io_;
    TwsServer server_;
    std::promise<void> wound_down_;
    std::thread thread_;
};

Options quiet(double rate = 0) {
    Options o;
    o.seed = 7;
    // Makes the time in the handshake answer a constant, which the version test compares as
    // literal text.
    o.fixed_clock = true;
    o.rate = rate;
    return o;
}

// Empty fields are kept, including a last one, so the expected lists below have to spell them out
// as "".
Fields split(const std::string& body) {
    Fields out;
    tws::FieldReader reader(body);
    while (!reader.at_end()) {
        out.push_back(reader.next_string());
    }
    return out;
}

// A bare TWS API client on a blocking socket, built from the framing module alone. Reads
// time out so that a server that stops sending fails the test instead of hanging it.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval timeout{10, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    void write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    void send(std::initializer_list<std::string_view> fields) {
        tws::MessageWriter w;
        for (auto f : fields) {
            w.field(f);
        }
        write(w.framed());
    }

    // The next frame's body; nothing at the end of the stream. Framing errors throw.
    std::optional<std::string> frame() {
        // One read can bring part of a frame or several frames. Complete ones are taken from the
        // buffer first, and what is left over stays there for the next call.
        for (;;) {
            if (auto body = tws::take_frame(buffer_)) {
                return body;
            }
            // recv itself, since Asio's blocking read waits past the socket's receive timeout.
            std::array<char, 8192> chunk{};
            const ssize_t n = ::recv(socket_.native_handle(), chunk.data(), chunk.size(), 0);
            // A reset counts as the end of the stream, since a peer that closes with unread data
            // in its receive queue sends a reset instead of an orderly end.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                return std::nullopt;
            }
            // The receive timeout ends up here as well, so silence throws while a close returns an
            // empty optional.
            if (n < 0) {
                throw std::runtime_error(std::string("read failed: ") + std::strerror(errno));
            }
            buffer_.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }
    // For tests that expect another frame: here the end of the stream is an error.
    Fields next() {
        auto body = frame();
        if (!body) {
            throw std::runtime_error("the server closed the connection");
        }
        return split(*body);
    }
    // Frames up to and including the first one `stop` accepts.
    std::vector<Fields> until(const std::function<bool(const Fields&)>& stop) {
        std::vector<Fields> seen;
        for (;;) {
            seen.push_back(next());
            if (stop(seen.back())) {
                return seen;
            }
        }
    }
    // Discards the frames still under way and waits for the end of the stream. A framing error
    // gives false; a read that times out throws past this method and fails the test.
    bool closed() {
        try {
            while (frame()) {
            }
            return true;
        } catch (const tws::ProtocolError&) {
            return false;
        }
    }

    // Sends the version range and returns the server's answer (version, time).
    Fields hello(const std::string& range = "v100..193") {
        std::string prefix("API\0", 4);
        // The length of the range text goes out as four bytes, highest first: "v100..193" has nine
        // characters and gives 0, 0, 0, 9. The prefix has no frame header of its own, but the
        // answer is an ordinary frame.
        const std::size_t n = range.size();
        prefix.push_back(static_cast<char>(n >> 24));
        prefix.push_back(static_cast<char>(n >> 16));
        prefix.push_back(static_cast<char>(n >> 8));
        prefix.push_back(static_cast<char>(n));
        write(prefix + range);
        return next();
    }
    // Handshake and startApi; the frames up to nextValidId, or up to the end of the stream.
    std::vector<Fields> start(std::int64_t client_id) {
        hello();
        const std::string id = std::to_string(client_id);
        send({"71", "2", id, ""});
        std::vector<Fields> seen;
        while (auto body = frame()) {
            seen.push_back(split(*body));
            // Message 9 is nextValidId. What the server sends after it, such as the farm notices,
            // stays unread for the caller. A refused client reaches the end of the stream instead,
            // and the result then holds the refusal.
            if (seen.back()[0] == "9") {
                break;
            }
        }
        return seen;
    }
    void start_ok(std::int64_t client_id = 1100) {
        const auto seen = start(client_id);
        // A fatal assertion leaves this method but not the calling test, which carries on with its
        // next statement.
        ASSERT_FALSE(seen.empty());
        ASSERT_EQ(seen.back()[0], "9");
    }

    // Field 15 is the row count and the "1" after it asks for SMART depth. Numbers are passed as
    // text because the fields go out unchanged.
    void req_depth(std::string_view req, std::string_view symbol, std::string_view rows) {
        send({"10", "5", req, "", symbol, "STK", "", "", "", "", "SMART", "", "USD", "", "", rows,
              "1", ""});
    }
    void req_trades(std::string_view req, std::string_view symbol) {
        send({"97", req, "", symbol, "STK", "", "", "", "", "SMART", "", "USD", "", "", "AllLast",
              "0", "0"});
    }
    // 233 in the generic tick list asks for the RTVolume string, which arrives as message 46 with
    // tick type 48.
    void req_market_data(std::string_view req, std::string_view symbol) {
        send({"1",     "11", req,   "", symbol, "STK", "",    "",  "",  "",
              "SMART", "",   "USD", "", "",     "0",   "233", "0", "0", ""});
    }
    void req_contract(std::string_view req, std::string_view symbol) {
        send({"9", "8", req, "", symbol, "STK", "", "", "", "", "SMART", "", "USD", "", "", "", "",
              "", ""});
    }
    // Everything the server sent before it answered a contract-details request made now:
    // the server handles messages in order, so this is a sync point.
    std::vector<Fields> sync(std::string_view req = "9999") {
        // The answer ends with message 52, also for this symbol. The request id must be one the
        // test uses for nothing else. Frames read on the way are consumed, so the returned list is
        // the one place to find them.
        req_contract(req, "SYNC");
        return until([&](const Fields& f) { return f[0] == "52" && f[2] == req; });
    }

    tcp::socket& socket() { return socket_; }

  private:
    // Never run: the socket's calls are blocking and need the context just for its executor.
    asio::io_context io_;
    tcp::socket socket_;
    // Bytes received but not yet taken out as frames.
    std::string buffer_;
};

// Matches the error layout with a version field at index 1, as the server sends it below version
// 194.
bool is_error(const Fields& f, std::string_view id, std::string_view code) {
    return f.size() >= 5 && f[0] == "4" && f[2] == id && f[3] == code;
}

bool for_request(const Fields& f, std::string_view req) {
    // tickByTick has no version field; the others carry it before the request id.
    return (f[0] == "99" && f[1] == req) ||
           ((f[0] == "13" || f[0] == "1" || f[0] == "2" || f[0] == "46" || f[0] == "45" ||
             f[0] == "58") &&
            f.size() > 2 && f[2] == req) ||
           (f[0] == "81" && f[1] == req);
}

// The server picks the smaller of its own version and the client's upper bound, so 193 against
// v100..180 gives 180 and 150 against v100..193 gives 150. When that falls below the client's
// lower bound, as with v194..200, it hangs up without an answer.
TEST(TwsSimServer, ChoosesTheHighestCommonVersion) {
    struct Case {
        int server_version;
        std::string range;
        std::optional<int> chosen;  // nothing: the server hangs up
    };
    const std::vector<Case> cases = {
        {193, "v100..193", 193}, {193, "v100..180", 180},          {193, "v100..200", 193},
        {150, "v100..193", 150}, {193, "v194..200", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range + " against " + std::to_string(c.server_version));
        Options o = quiet();
        o.server_version = c.server_version;
        Running server(o);
        RawClient client(server->port());
        if (!c.chosen) {
            // Written raw, because hello() would throw when no answer comes.
            std::string prefix = tws::handshake_prefix(194, 200);
            client.write(prefix);
            EXPECT_TRUE(client.closed());
            continue;
        }
        const Fields hello = client.hello(c.range);
        ASSERT_EQ(hello.size(), 2u);
        EXPECT_EQ(hello[0], std::to_string(*c.chosen));
        EXPECT_EQ(hello[1], "20250102 14:30:00 UTC");
        EXPECT_TRUE(
            server->wait_until([&] { return server->connection(1)->version == *c.chosen; }));
    }
}

TEST(TwsSimServer, StartApiGetsAccountsNextIdAndFarmNotices) {
    Running server(quiet());
    RawClient client(server->port());
    // start() stops at nextValidId, so the two frames it returns are the accounts and the id. The
    // farm notices follow and are read one by one.
    const auto seen = client.start(1100);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (Fields{"15", "1", "DU1234567"}));
    EXPECT_EQ(seen[1], (Fields{"9", "1", "1"}));
    EXPECT_EQ(client.next(),
              (Fields{"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}));
    EXPECT_EQ(client.next(),
              (Fields{"4", "2", "-1", "2106", "HMDS data farm connection is OK:ushmds", ""}));
    EXPECT_EQ(client.next(),
              (Fields{"4", "2", "-1", "2158", "Sec-def data farm connection is OK:secdefnj", ""}));
    EXPECT_TRUE(server->wait_until([&] { return server->connection(1)->client_id == 1100; }));
}

TEST(TwsSimServer, RefusesTakenClientIdsWith326ThenCloses) {
    const Fields refusal = {"4",
                            "2",
                            "-1",
                            "326",
                            "Unable to connect as the client id is already in use. Retry with a "
                            "unique client id.",
                            ""};
    struct Case {
        std::string name;
        Faults faults;
        // Covers the natural way to a taken id, a live session holding it. The other cases get the
        // same refusal from the fault settings, with no second connection.
        bool hold_1100;  // another connection holds id 1100 first
        std::vector<std::int64_t> refused;
        std::int64_t accepted;
    };
    Faults taken;
    taken.taken_ids = {1100, 1101};
    Faults first_two;
    first_two.reject_first = 2;
    // With first_two the id itself is free: 1100 is refused twice and accepted the third time, so
    // it is the attempt that is counted and not the id.
    const std::vector<Case> cases = {
        {"connected", {}, true, {1100}, 1101},
        {"taken on the command line", taken, false, {1100, 1101}, 1102},
        {"first N", first_two, false, {1100, 1100}, 1100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = quiet();
        o.faults = c.faults;
        Running server(o);
        std::optional<RawClient> holder;
        if (c.hold_1100) {
            holder.emplace(server->port());
            holder->start_ok(1100);
        }
        for (auto id : c.refused) {
            RawClient client(server->port());
            const auto seen = client.start(id);
            // The refusal is the sole frame: neither accounts nor a next id may come before it.
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0], refusal);
            EXPECT_TRUE(client.closed());
        }
        RawClient client(server->port());
        client.start_ok(c.accepted);
        if (holder) {
            // The session that holds the id is not disturbed by the refusals.
            const auto answer = holder->sync("1");
            EXPECT_EQ(answer.back(), (Fields{"52", "1", "1"}));
        }
    }
}

TEST(TwsSimServer, AnIdFreedByAClosedConnectionCanBeUsedAgain) {
    Running server(quiet());
    {
        RawClient first(server->port());
        first.start_ok(1100);
    }
    // The server notices the closed socket on its own thread and at its own time. Connecting
    // before that could still find 1100 taken.
    EXPECT_TRUE(server->wait_until([&] { return !server->connection(1)->open; }));
    RawClient second(server->port());
    second.start_ok(1100);
}

TEST(TwsSimServer, DepthRowsCarryExchangesAndStayWithinTheRowCount) {
    Running server(quiet());
    RawClient client(server->port());
    client.start_ok();
    client.req_depth("1001", "AAPL", "5");
    std::set<std::string> exchanges(relay_sim::kExchangeCodes.begin(),
                                    relay_sim::kExchangeCodes.end());
    bool snapshot = true;
    int inserts_first = 0;
    // There is no increment in the loop head because i counts depth rows, not frames.
    for (int i = 0; i < 300;) {
        const Fields f = client.next();
        if (f[0] != "13") {
            continue;  // the farm notices
        }
        ++i;
        ASSERT_EQ(f.size(), 10u);
        EXPECT_EQ(f[1], "1");
        EXPECT_EQ(f[2], "1001");
        // For a limit of five rows, the valid positions are 0 to 4.
        const int position = std::stoi(f[3]);
        EXPECT_GE(position, 0);
        EXPECT_LT(position, 5);
        EXPECT_TRUE(exchanges.count(f[4])) << f[4];
        EXPECT_TRUE(f[5] == "0" || f[5] == "1" || f[5] == "2") << f[5];
        EXPECT_TRUE(f[6] == "0" || f[6] == "1") << f[6];
        EXPECT_GT(std::stod(f[7]), 0.0);
        EXPECT_GE(std::stod(f[8]), 0.0);
        EXPECT_EQ(f[9], "1");
        // Counts the unbroken run of inserts at the start of the stream. The first update or
        // delete ends the snapshot for good, so later inserts do not add to the count.
        if (snapshot && f[5] == "0") {
            ++inserts_first;
        } else {
            snapshot = false;
        }
    }
    // Both sides of five rows.
    EXPECT_EQ(inserts_first, 10);
    const auto info = server->connection(1);
    // startApi is not listed among the requests, so the depth request comes first.
    ASSERT_EQ(info->requests.size(), 1u);
    EXPECT_EQ(info->requests[0].name, "reqMktDepth");
    EXPECT_EQ(info->requests[0].symbol, "AAPL");
    EXPECT_EQ(info->requests[0].rows, 5);
}

TEST(TwsSimServer, TradesVolumeAndRtVolumeLayouts) {
    Running server(quiet());
    RawClient client(server->port());
    client.start_ok();
    client.req_trades("1002", "AAPL");
    client.req_market_data("1003", "AAPL");
    int trades = 0;
    int rt_volumes = 0;
    int volumes = 0;
    // The streams are mixed in no fixed order, so the loop runs until each kind has been seen
    // often enough, and other frames are skipped.
    while (trades < 20 || rt_volumes < 5 || volumes < 5) {
        const Fields f = client.next();
        if (f[0] == "99") {
            ++trades;
            // Fatal, because the checks below index up to field 8. The same holds for the size
            // checks of the other layouts.
            ASSERT_EQ(f.size(), 9u);
            EXPECT_EQ(f[1], "1002");
            EXPECT_EQ(f[2], "2");
            const long long time = std::stoll(f[3]);
            // 1735776000 is midnight UTC on 2 January 2025. Adding 14:30, or 52200 seconds, gives
            // 1735828200, the time at which the fixed clock starts.
            EXPECT_GE(time, 1735776000 + 14 * 3600 + 30 * 60);  // the simulated clock's day
            EXPECT_LT(time, 1735776000 + 86400);
            EXPECT_GT(std::stod(f[4]), 0.0);
            EXPECT_GT(std::stod(f[5]), 0.0);
            EXPECT_EQ(f[6], "0");
            EXPECT_FALSE(f[7].empty());
            EXPECT_EQ(f[8], "");
        } else if (f[0] == "46" && f[3] == "48") {
            ++rt_volumes;
            ASSERT_EQ(f.size(), 5u);
            EXPECT_EQ(f[2], "1003");
            std::vector<std::string> parts;
            std::stringstream text(f[4]);
            // The string's parts are price, size, time in milliseconds, total volume, average
            // price and a flag. getline() would drop an empty part at the very end, but the flag
            // stands there, so six parts are expected.
            for (std::string part; std::getline(text, part, ';');) {
                parts.push_back(part);
            }
            ASSERT_EQ(parts.size(), 6u) << f[4];
            EXPECT_GT(std::stod(parts[0]), 0.0);
            EXPECT_GT(std::stod(parts[1]), 0.0);
            EXPECT_EQ(std::stoll(parts[2]) % 1000, 0) << "milliseconds of whole seconds";
            EXPECT_GT(std::stod(parts[3]), 0.0);
            EXPECT_GT(std::stod(parts[4]), 0.0);
            EXPECT_TRUE(parts[5] == "true" || parts[5] == "false");
        } else if (f[0] == "2" && f[3] == "8") {
            ++volumes;
            ASSERT_EQ(f.size(), 5u);
            EXPECT_EQ(f[2], "1003");
            EXPECT_GE(std::stod(f[4]), 0.0);
        }
    }
}

TEST(TwsSimServer, ContractDetailsCarryTheMarketsCompanyLine) {
    Running server(quiet());
    RawClient client(server->port());
    client.start_ok();
    client.req_contract("1004", "AAPL");
    // The farm notices may still be unread, so frames are skipped up to the details, which are the
    // last element returned.
    const Fields details = client.until([](const Fields& f) { return f[0] == "10"; }).back();
    ASSERT_EQ(details.size(), 42u);
    EXPECT_EQ(details[0], "10");
    EXPECT_EQ(details[1], "1004");
    EXPECT_EQ(details[2], "AAPL");
    EXPECT_EQ(details[3], "STK");
    EXPECT_EQ(details[8], "SMART");
    EXPECT_EQ(details[9], "USD");
    EXPECT_EQ(details[20], "Apple Inc.");
    EXPECT_EQ(details[23], "Technology");
    EXPECT_EQ(details[24], "Computers");
    EXPECT_EQ(details[31], "0");
    EXPECT_EQ(client.next(), (Fields{"52", "1", "1004"}));

    // An empty symbol is answered with error 200. The request still goes into the server's record,
    // which is why two are expected below.
    client.send({"9", "8", "1005", "", "", "STK", "", "", "", "", "SMART", "", "USD", "", "", "",
                 "", "", ""});
    EXPECT_TRUE(is_error(client.next(), "1005", "200"));
    EXPECT_EQ(server->connection(1)->requests.size(), 2u);
}

TEST(TwsSimServer, CancelsStopTheirStreams) {
    struct Case {
        std::string name;
        std::function<void(RawClient&)> subscribe;
        Fields cancel;
        std::string cancel_name;
    };
    const std::vector<Case> cases = {
        {"depth",
         [](RawClient& c) { c.req_depth("7", "AAPL", "10"); },
         {"11", "1", "7", "1"},
         "cancelMktDepth"},
        {"trades",
         [](RawClient& c) { c.req_trades("7", "AAPL"); },
         {"98", "7"},
         "cancelTickByTickData"},
        {"market data",
         [](RawClient& c) { c.req_market_data("7", "AAPL"); },
         {"2", "1", "7"},
         "cancelMktData"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server, so connection 1 and the request indexes below mean the
        // same thing each time.
        Running server(quiet(2000));
        RawClient client(server->port());
        client.start_ok();
        c.subscribe(client);
        // Another stream keeps data flowing, so silence on the cancelled one means something.
        client.req_depth("8", "MSFT", "10");
        // Waits for a first frame of the stream to be cancelled. Without it, a stream that never
        // started would pass as a cancelled one.
        client.until([](const Fields& f) { return for_request(f, "7"); });
        tws::MessageWriter w;
        for (const auto& field : c.cancel) {
            w.field(field);
        }
        client.write(w.framed());
        // Frames for request 7 that were sent before the server read the cancel are swallowed
        // here. From this point on, one more of them is a failure.
        client.sync();
        int others = 0;
        // Data for the other stream shows that the server is still sending: 200 of its frames must
        // arrive with none for request 7 between them.
        while (others < 200) {
            const Fields f = client.next();
            ASSERT_FALSE(for_request(f, "7")) << f[0];
            others += for_request(f, "8") ? 1 : 0;
        }
        const auto info = server->connection(1);
        // The list holds the subscription under test, the depth request for MSFT, the cancel at
        // index 2, and then the contract request made by sync().
        ASSERT_GE(info->requests.size(), 3u);
        EXPECT_EQ(info->requests[2].name, c.cancel_name);
        EXPECT_EQ(info->requests[2].req_id, 7);
        EXPECT_EQ(info->open_subscriptions, 1u);
    }
}

// The book a client builds from the rows, keyed by (TWS side, position).
using ClientBook = std::map<std::pair<int, int>, std::tuple<std::string, double, double>>;

// Positions are fixed slots. A delete empties its slot without moving the rows behind it up, and
// an insert overwrites the slot without pushing others down. A size of 0 empties the slot as well,
// whatever the operation.
void apply(ClientBook& book, const Fields& f) {
    const std::pair key{std::stoi(f[6]), std::stoi(f[3])};
    const double size = std::stod(f[8]);
    if (f[5] == "2" || size == 0) {
        book.erase(key);
    } else {
        book[key] = {f[4], std::stod(f[7]), size};
    }
}

// Builds what a client should hold from the market's own state, cut to the first `rows` positions
// of each side. An empty slot is left out but still uses up its position, which matches apply().
ClientBook market_view(const std::array<relay_sim::Market::Side, 2>& sides, int rows) {
    ClientBook book;
    for (auto side : {relay_sim::BookSide::bid, relay_sim::BookSide::ask}) {
        const auto& slots = sides[static_cast<int>(side)];
        for (int pos = 0; pos < static_cast<int>(slots.size()) && pos < rows; ++pos) {
            if (const auto& q = slots[static_cast<std::size_t>(pos)]) {
                // TWS counts the bid as side 1 and the ask as side 0. Books are compared exactly,
                // so the scaled integer price must give the same double here as the price text the
                // client parses.
                book[{side == relay_sim::BookSide::bid ? 1 : 0, pos}] = {
                    std::string(relay_sim::kExchangeCodes[q->exchange]),
                    static_cast<double>(q->price) / relay_sim::kPriceScale,
                    static_cast<double>(q->size)};
            }
        }
    }
    return book;
}

// Rows, resets and a row limit below the market's own depth still leave the client's book
// equal to the market's.
TEST(TwsSimServer, AppliedRowsMatchTheMarketsBook) {
    struct Case {
        std::string name;
        int rows;
        std::optional<std::uint64_t> reset_every;
    };
    const std::vector<Case> cases = {
        {"all rows", 100, std::nullopt},
        {"fewer rows than the market", 6, std::nullopt},
        {"resets", 10, 97},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = quiet();
        // The feed ends after this many rows, so the market stands still by the time the two books
        // are compared.
        o.count = 5000;
        o.faults.reset_depth_every_rows = c.reset_every;
        Running server(o);
        RawClient client(server->port());
        client.start_ok();
        client.req_depth("1", "TSLA", std::to_string(c.rows));
        ASSERT_TRUE(server->wait_until([&] {
            const auto info = server->connection(1);
            return info->depth_rows_sent >= 5000;
        }));
        ClientBook book;
        int resets = 0;
        // The sync answer comes after the rows already sent, so this list holds the whole stream
        // from the snapshot on.
        for (const auto& f : client.sync()) {
            if (f[0] == "13") {
                apply(book, f);
            } else if (is_error(f, "1", "317")) {
                ++resets;
                // A reset voids the rows received so far, and the inserts that follow it fill the
                // book again. Keeping old rows would leave slots that the market no longer has.
                book.clear();
            }
        }
        const auto sides = server->market_book(1, "TSLA");
        ASSERT_TRUE(sides);
        EXPECT_EQ(book, market_view(*sides, c.rows));
        // Two empty books would also be equal, so this makes sure there was something to compare.
        EXPECT_GT(book.size(), 4u);
        // Resets must turn up in the case that asks for them and in no other.
        EXPECT_EQ(resets > 0, c.reset_every.has_value());
    }
}

TEST(TwsSimServer, SeveralClientsAndSymbolsAtOnce) {
    Options o = quiet();
    o.count = 2000;
    Running server(o);
    // Held by pointer because a RawClient contains an io_context, which can be neither copied nor
    // moved.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(server->port()));
        // Each client finishes its handshake before the next one connects, so client i is
        // connection i + 1 in the server's records, which the checks below rely on.
        clients.back()->start_ok(1100 + i);
        // Trades first: a depth feed at full speed can reach its count before a trade
        // subscription sent after it has been read, and then no print ever follows.
        clients.back()->req_trades("2", "NVDA");
        clients.back()->req_depth("1", "AAPL", "10");
    }
    // Every connection through its whole count, not the total: the first two alone can send
    // enough rows before the third one's trade subscription has had a turn.
    ASSERT_TRUE(server->wait_until([&] {
        for (std::uint64_t id = 1; id <= clients.size(); ++id) {
            const auto info = server->connection(id);
            if (!info || info->depth_rows_sent < *o.count) {
                return false;
            }
        }
        return true;
    }));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        ClientBook book;
        int trades = 0;
        for (const auto& f : clients[i]->sync()) {
            if (f[0] == "13") {
                apply(book, f);
            }
            trades += f[0] == "99" ? 1 : 0;
        }
        EXPECT_GT(trades, 0);
        const auto sides = server->market_book(i + 1, "AAPL");
        ASSERT_TRUE(sides);
        EXPECT_EQ(book, market_view(*sides, 10));
    }
}

TEST(TwsSimServer, HandshakeFaults) {
    {
        Options o = quiet();
        o.faults.close_in_handshake = true;
        Running server(o);
        RawClient client(server->port());
        // hello() would throw on the missing answer, so the prefix is written without waiting for
        // one.
        client.write(tws::handshake_prefix());
        EXPECT_TRUE(client.closed());
    }
    {
        Options o = quiet();
        o.faults.never_answer = true;
        Running server(o);
        RawClient client(server->port());
        // Replaces the client's ten-second limit with 0.3 seconds, because here the timeout is the
        // expected outcome.
        timeval timeout{0, 300000};
        ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout,
                     sizeof timeout);
        client.write(tws::handshake_prefix());
        // A server that closed the connection would make frame() return an empty optional, so the
        // exception tells silence apart from a hang-up.
        EXPECT_THROW(client.frame(), std::runtime_error);
    }
}

// Faults set in a running server apply to the requests that come after.
TEST(TwsSimServer, DepthRefusedOrReset) {
    Running server(quiet(1000));
    {
        Faults f;
        f.refuse_depth = 10092;
        server->set_faults(f);
        RawClient client(server->port());
        client.start_ok();
        client.req_depth("5", "AAPL", "10");
        const auto seen = client.until([](const Fields& f) { return f[0] == "4" && f[2] == "5"; });
        EXPECT_TRUE(is_error(seen.back(), "5", "10092"));
        // The sync covers what was sent after the refusal: a refused request must not deliver
        // rows.
        for (const auto& frame : client.sync()) {
            EXPECT_NE(frame[0], "13");
        }
    }
    {
        Faults f;
        f.reset_depth_every = 50ms;
        server->set_faults(f);
        RawClient client(server->port());
        // A different id from the block before, since the server may not yet have noticed that the
        // first client is gone and would then refuse 1100.
        client.start_ok(1200);
        client.req_depth("6", "AAPL", "10");
        const auto seen = client.until([](const Fields& f) { return is_error(f, "6", "317"); });
        EXPECT_EQ(seen.back()[4],
                  "Market depth data has been RESET. Please empty deep book contents before "
                  "applying any new entries.");
        // The frame right after the reset must already be a depth row, and an insert, because the
        // client has just emptied its book.
        const Fields after = client.next();
        EXPECT_EQ(after[0], "13");
        EXPECT_EQ(after[5], "0") << "a fresh snapshot of inserts follows";
    }
}

TEST(TwsSimServer, BadFramesAfterTheFirstRequest) {
    struct Case {
        BadFrame kind;
        std::function<void(const std::string&)> check;
    };
    // Both bodies begin like a depth row: message 13, then the version and the request id, which
    // skip(2) passes over. Reading the position then has to throw, in one case for a bad value and
    // in the other for a missing field.
    const std::vector<Case> cases = {
        {BadFrame::malformed,
         [](const std::string& body) {
             tws::FieldReader r(body);
             EXPECT_EQ(r.next_int(), 13);
             r.skip(2);
             EXPECT_THROW(r.next_int(), tws::ProtocolError);
         }},
        {BadFrame::truncated,
         [](const std::string& body) {
             tws::FieldReader r(body);
             EXPECT_EQ(r.next_int(), 13);
             r.skip(2);
             EXPECT_THROW(r.next_int(), tws::ProtocolError);
         }},
    };
    for (const auto& c : cases) {
        Options o = quiet();
        o.faults.bad_frame = c.kind;
        Running server(o);
        RawClient client(server->port());
        client.start_ok();
        client.req_contract("3", "AAPL");
        // The bad frame comes directly after the complete answer to the first request, so the next
        // frame read is the one to check.
        client.until([](const Fields& f) { return f[0] == "52"; });
        const auto body = client.frame();
        ASSERT_TRUE(body);
        c.check(*body);
    }
    // Kept out of the table because here the framing itself fails: frame() throws on the length
    // header, and there is no body to hand to a check.
    Options o = quiet();
    o.faults.bad_frame = BadFrame::oversized;
    Running server(o);
    RawClient client(server->port());
    client.start_ok();
    client.req_contract("3", "AAPL");
    client.until([](const Fields& f) { return f[0] == "52"; });
    EXPECT_THROW(client.frame(), tws::ProtocolError);
}

// A server that stops reading makes the client's socket fill up: a non-blocking writer soon
// finds no room, long before everything it tried to send is gone.
TEST(TwsSimServer, SlowReaderBacksUpTheClientsWrites) {
    Options o = quiet();
    // The one message is startApi, so the server goes on to stop reading with the handshake
    // complete. The wait below makes sure it has got there before the flood begins.
    o.faults.stop_reading_after = 1;
    Running server(o);
    RawClient client(server->port());
    client.start_ok();
    ASSERT_TRUE(server->wait_until([&] { return server->connection(1)->messages_received == 1; }));
    // A blocking write would hang once the buffers are full, whereas this one reports would_block.
    client.socket().non_blocking(true);
    tws::MessageWriter w;
    w.field("8").field("1").field(std::string(60000, '1'));
    const std::string frame = w.framed();
    std::size_t written = 0;
    // 256 MiB is meant to be far more than the socket buffers of both ends can hold, so getting
    // through it all would mean that the server still reads.
    constexpr std::size_t kAttempt = 256 * 1024 * 1024;
    boost::system::error_code ec;
    while (written < kAttempt) {
        // A partial write is followed by the frame from its start again. That garbles the stream,
        // but it does not matter, since just the number of bytes accepted is of interest.
        written += client.socket().write_some(asio::buffer(frame), ec);
        if (ec == asio::error::would_block) {
            break;
        }
        ASSERT_FALSE(ec) << ec.message();
    }
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_LT(written, kAttempt);
    // Still the startApi alone: none of the flood was taken in as a message.
    EXPECT_EQ(server->connection(1)->messages_received, 1u);
}

}  // namespace
}  // namespace ostrane::tws_sim
