#include "ws_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "book.hpp"
#include "l2_types.hpp"
#include "relay-sim/certs.hpp"
#include "relay-sim/control.hpp"
#include "relay-sim/session.hpp"
#include "relay-sim/simulator.hpp"
#include "relay_client_fixture.hpp"
#include "support/book_replay.hpp"
#include "support/msgpack_writer.hpp"
#include "ws_client_detail.hpp"

namespace ostrane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The client under test against an in-process simulated relay, with the session's channels
// on the test's side.
class WsClientTest : public testing::RelayClientFixture {
  protected:
    WsClientTest() : RelayClientFixture(10s) {}

    void start_sim(relay_sim::Options options) {
        if (options.ws_listen.empty() && options.wss_listen.empty()) {
            options.ws_listen = {"127.0.0.1:0"};
        }
        RelayClientFixture::start_sim(std::move(options));
    }

    std::string ws_url(const std::string& query = "") const {
        return "ws://127.0.0.1:" + std::to_string(sim_->ws_port()) + "/api/ws/l2" + query;
    }

    void start_client(std::string url, bool luld = false,
                      relay_protocol::Capacities capacities = {}) {
        auto [stop, senders] = session(capacities);
        run_client(ws_client::subscribe("AAPL", std::move(url), std::move(stop), std::move(senders),
                                        luld));
    }

    // A relay at `rate` documents a second (0: full speed) and a depth channel of eight items,
    // which fills at once when nobody reads it.
    void start_with_small_depth(double rate) {
        relay_sim::Options options;
        options.rate = rate;
        start_sim(options);
        relay_protocol::Capacities small;
        small.depth = 8;
        start_client(ws_url(), false, small);
    }
};

struct SubscribeCase {
    bool luld;
    std::vector<std::string> frames;
    std::string connected_line;
};

void PrintTo(const SubscribeCase& c, std::ostream* out) {
    *out << (c.luld ? "with" : "without") << " LULD";
}

class WsSubscribeTest : public WsClientTest, public ::testing::WithParamInterface<SubscribeCase> {};

TEST_P(WsSubscribeTest, SendsTheSubscribeFramesAndLogsTheConnection) {
    const auto& c = GetParam();
    start_sim({});
    start_client(ws_url(), c.luld);
    ASSERT_TRUE(sim_->wait_until([&] {
        auto conns = sim_->connections();
        return !conns.empty() && conns[0].text_frames.size() >= c.frames.size();
    }));
    EXPECT_EQ(sim_->connections()[0].text_frames, c.frames);
    ASSERT_TRUE(logs_.wait_for("L2 WS connected"));
    auto lines = logs_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.connected_line), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Luld, WsSubscribeTest,
    ::testing::Values(SubscribeCase{false,
                                    {R"({"action":"subscribe","symbol":"AAPL"})"},
                                    "INFO ostrane::ws_client: L2 WS connected, subscribed to AAPL"},
                      SubscribeCase{true,
                                    {R"({"action":"subscribe","symbol":"AAPL"})",
                                     R"({"action":"subscribe_luld","symbol":"AAPL"})"},
                                    "INFO ostrane::ws_client: L2 WS connected, subscribed to "
                                    "AAPL (with LULD)"}),
    [](const auto& info) { return info.param.luld ? "WithLuld" : "WithoutLuld"; });

TEST_F(WsClientTest, RoutesEveryKindToItsChannel) {
    start_sim({});
    start_client(ws_url(), true);
    auto& rx = *receivers_;
    // A new subscription brings company information, a snapshot and then live depth.
    auto info = receive(rx.company_info);
    ASSERT_TRUE(info && *info);
    EXPECT_FALSE((*info)->long_name.empty());
    ASSERT_TRUE(receive(rx.depth));
    ASSERT_TRUE(receive(rx.luld));
    ASSERT_TRUE(receive(rx.trades, 30s));
    ASSERT_TRUE(receive(rx.rt_volume, 30s));

    namespace mp = testing::mp;
    auto status = mp::map({{"seq", mp::integer(1000000)},
                           {"type", mp::str("depth_status")},
                           {"symbol", mp::str("AAPL")},
                           {"message", mp::str("Depth feed delayed")}});
    sim_->send_binary(first_connection().id, std::string(status.begin(), status.end()));
    auto text = receive(rx.depth_status, 20s);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "Depth feed delayed");
}

TEST_F(WsClientTest, RowsOfALostConnectionLeaveTheBook) {
    relay_sim::Options options;
    options.session.drop_after = 100;
    start_sim(options);
    start_client(ws_url(), false);
    EXPECT_TRUE(book_empties_after_filling(2000));
}

// At full speed the client reads in turns, with the socket's low-water mark raised between
// them; the last documents of a burst must still arrive once the feed stops.
TEST_F(WsClientTest, TheEndOfAFullSpeedBurstArrives) {
    relay_sim::Options options;
    options.rate = 0;
    options.session.seed = 29;
    options.session.count = 6000;
    start_sim(options);
    relay_protocol::Capacities room;
    room.depth = room.trades = room.rt_volume = 20000;
    start_client(ws_url(), false, room);

    relay_sim::Session reference(options.session);
    reference.apply(relay_sim::parse_control(R"({"action":"subscribe","symbol":"AAPL"})"));
    book::L2Book expected("sim");
    std::string doc;
    while (reference.next(doc, std::chrono::steady_clock::now()) == relay_sim::Produced::document) {
        auto decoded = l2_types::decode_envelope(
            std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
        ASSERT_TRUE(decoded);
        testing::apply_rows(expected, decoded->body);
    }
    const auto levels = [](const book::L2Book& book, bool bids) {
        return book::L2Book::aggregate(bids ? book.bids() : book.asks(), 50, bids);
    };
    book::L2Book got("relay");
    while (levels(got, true) != levels(expected, true) ||
           levels(got, false) != levels(expected, false)) {
        auto update = receive(receivers_->depth, 20s);
        ASSERT_TRUE(update) << "the feed ended before the book did";
        got.apply(*update);
    }
}

TEST_F(WsClientTest, ReportsSequenceGapsAndSkipsMalformedDocuments) {
    relay_sim::Options options;
    options.rate = 0;
    options.session.skip_seq = relay_sim::SkipSeq{5, 2};
    options.session.malformed_every = 3;
    options.session.count = 40;
    start_sim(options);
    start_client(ws_url());
    // Every document still arrives: the malformed ones are skipped, the valid ones routed. The
    // first may take a while on a loaded machine; a pause after it ends the feed.
    ASSERT_TRUE(receive(receivers_->depth));
    while (receive(receivers_->depth, 3s)) {
    }
    ASSERT_TRUE(logs_.wait_for("L2 seq gap"));
    EXPECT_TRUE(logs_.contains(
        "WARNING ostrane::ws_client: L2 seq gap: 2 messages missed (last=5, got=8)"));
    EXPECT_FALSE(logs_.contains("Failed to decode"));  // debug lines never reach the log
}

TEST_F(WsClientTest, AnswersPingTextsAndControlPings) {
    start_sim({});
    start_client(ws_url());
    auto id = first_connection().id;
    ASSERT_TRUE(logs_.wait_for("L2 WS connected"));
    sim_->send_text(id, R"({"type":"ping"})");  // wrong case: not a ping
    sim_->send_text(id, "not json at all");
    sim_->send_text(id, R"({"type":"Status","text":"ok"})");
    sim_->send_text(id, R"({"type":"Ping"})");
    sim_->send_ping(id, "keepalive-7");
    ASSERT_TRUE(sim_->wait_until([&] {
        auto c = sim_->connection(id);
        return c && c->text_frames.size() >= 2 && !c->pong_payloads.empty();
    }));
    auto c = *sim_->connection(id);
    EXPECT_EQ(c.text_frames, (std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})",
                                                       R"({"action":"pong"})"}));
    EXPECT_EQ(c.pong_payloads, std::vector<std::string>{"keepalive-7"});
}

TEST_F(WsClientTest, RefusedConnectionMasksTheKeyAndRetriesAfterFiveSeconds) {
    relay_sim::Options options;
    options.api_keys = {"right-key"};
    start_sim(options);
    start_client(ws_url("?api_key=wrong-secret-key"));
    ASSERT_TRUE(logs_.wait_for("L2 WS disconnected for AAPL, reconnecting in 5s..."));
    auto first_retry = std::chrono::steady_clock::now();
    EXPECT_TRUE(logs_.contains("WARNING ostrane::ws_client: L2 WS connect failed (" +
                               ws_url("?api_key=********") + "): "));
    ASSERT_TRUE(sim_->wait_until([&] { return sim_->connection_count() >= 2; }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - first_retry, 4500ms);
    EXPECT_EQ(sim_->connections()[0].http_status, 401);
    for (const auto& line : logs_.lines()) {
        EXPECT_EQ(line.find("wrong-secret-key"), std::string::npos) << line;
    }
}

class WsApiKey : public WsClientTest, public ::testing::WithParamInterface<const char*> {};

// Encoded as the session start encodes it, a key holding URL syntax reaches the relay whole.
TEST_P(WsApiKey, HoldingUrlSyntaxReachesTheRelayWhole) {
    relay_sim::Options options;
    options.api_keys = {GetParam()};
    start_sim(options);
    start_client(ws_url("?api_key=" + relay_protocol::percent_encode(GetParam())));
    EXPECT_TRUE(receive(receivers_->depth));
    EXPECT_EQ(sim_->connections()[0].http_status, 101);
}

INSTANTIATE_TEST_SUITE_P(Ws, WsApiKey,
                         ::testing::Values("k&tail=1", "k#fragment", "a+b c", "50%/x?y",
                                           "\xc3\xa9t\xc3\xa9"));

// A key written into the URL by hand may hold '&' or '#': none of it is logged.
TEST(WsUrlMask, MasksTheKeyToTheEndOfTheUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"wss://h/p?api_key=abc", "wss://h/p?api_key=********"},
        {"wss://h/p?x=1&api_key=abc&def#ghi", "wss://h/p?x=1&api_key=********"},
        {"wss://h/p?api_key=", "wss://h/p?api_key=********"},
        {"wss://h/p?x_api_key=1", "wss://h/p?x_api_key=1"},
        {"wss://h/p", "wss://h/p"},
    };
    for (const auto& [url, masked] : cases) {
        EXPECT_EQ(relay_protocol::mask_api_key(url), masked) << url;
    }
}

// URLs read by the URL grammar differently from a split at the first '/', '?' or '#'.
struct WsUrlCase {
    const char* label;
    const char* url;
    const char* host;  // nullptr: the error below
    const char* port;
    const char* target;
    const char* error;
};

void PrintTo(const WsUrlCase& c, std::ostream* os) {
    *os << c.label;
}

class WsUrl : public ::testing::TestWithParam<WsUrlCase> {};

TEST_P(WsUrl, ParsesIntoTheConnectionsPartsOrTheErrorText) {
    const auto& c = GetParam();
    const auto parsed = ws_client::detail::parse_url(c.url);
    if (c.host != nullptr) {
        ASSERT_TRUE(parsed) << parsed.error();
        const auto& url = *parsed;
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.target, c.target);
    } else {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ws, WsUrl,
    ::testing::Values(WsUrlCase{"SchemeInCapitals", "WSS://relay.example.com/api/ws/l2",
                                "relay.example.com", "443", "/api/ws/l2", nullptr},
                      WsUrlCase{"EncodedHost", "ws://relay%2Eexample.com:8080?x=1",
                                "relay.example.com", "8080", "/?x=1", nullptr},
                      WsUrlCase{"UserName", "ws://user@relay.example.com/", nullptr, nullptr,
                                nullptr, "invalid URL authority"},
                      WsUrlCase{"PortWithLetters", "ws://relay.example.com:http/", nullptr, nullptr,
                                nullptr, "invalid URL authority"},
                      WsUrlCase{"SpaceInPath", "ws://relay.example.com/a b", nullptr, nullptr,
                                nullptr, "invalid URL syntax"},
                      WsUrlCase{"Ipv6Unclosed", "wss://[::1/api", nullptr, nullptr, nullptr,
                                "invalid URL syntax"}),
    [](const auto& info) { return std::string(info.param.label); });

// A loopback peer that never answers. With `full`, its accept queue is already full, so a new
// connection does not even get through the TCP handshake.
class SilentPeer {
  public:
    explicit SilentPeer(bool full) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, full ? 0 : 8);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (full) {
            filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
            ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length);
        }
    }
    ~SilentPeer() {
        for (int fd : {filler_, accepted_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        ::close(listener_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    std::uint16_t port() const { return port_; }

    // Waits until a connection to the full queue is in the TCP handshake: its SYN went out
    // and goes unanswered. Seen in the kernel's table, since a loaded machine may take
    // longer than any fixed pause to get there.
    bool wait_syn_sent() const {
        char port_text[8];
        std::snprintf(port_text, sizeof port_text, ":%04X", port_);
        for (int tries = 0; tries < 2000; ++tries) {
            std::ifstream table("/proc/net/tcp");
            std::string line;
            std::getline(table, line);  // the heading
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                if (state == "02" && remote.ends_with(port_text)) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits for the client's connection, which then waits for an answer that never comes.
    bool wait_accepted() {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 20000) != 1) {
            return false;
        }
        accepted_ = ::accept(listener_, nullptr, nullptr);
        return accepted_ >= 0;
    }

  private:
    int listener_ = -1;
    int filler_ = -1;
    int accepted_ = -1;
    std::uint16_t port_ = 0;
};

struct StallCase {
    const char* label;
    const char* scheme;
    bool full;  // stalls in the TCP handshake rather than in the TLS or WebSocket one
};

void PrintTo(const StallCase& c, std::ostream* out) {
    *out << c.label;
}

class WsStallingPeer : public WsClientTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(WsStallingPeer, StopEndsTheConnectAtOnce) {
    SilentPeer peer(GetParam().full);
    start_client(std::string(GetParam().scheme) + "://127.0.0.1:" + std::to_string(peer.port()) +
                 "/api/ws/l2");
    if (GetParam().full) {
        ASSERT_TRUE(peer.wait_syn_sent());
    } else {
        ASSERT_TRUE(peer.wait_accepted());
    }
    stop_client();
    EXPECT_TRUE(client_ended(3s));
    EXPECT_TRUE(
        logs_.contains("INFO ostrane::ws_client: L2 WS task: shutdown during connect for AAPL"));
}

INSTANTIATE_TEST_SUITE_P(Ws, WsStallingPeer,
                         ::testing::Values(StallCase{"TcpConnect", "ws", true},
                                           StallCase{"TlsHandshake", "wss", false},
                                           StallCase{"WebSocketHandshake", "ws", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(WsClientTest, StopDuringReconnectWaitEndsAtOnceWithoutALine) {
    start_sim({});
    auto port = sim_->ws_port();
    sim_->stop();  // nothing listens there any more
    start_client("ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2");
    ASSERT_TRUE(logs_.wait_for("L2 WS disconnected for AAPL"));
    auto lines_before = logs_.lines().size();
    stop_client();
    EXPECT_TRUE(client_ended(2s));
    EXPECT_EQ(logs_.lines().size(), lines_before);
}

TEST_F(WsClientTest, StopWhileStreamingSendsACloseFrame) {
    start_sim({});
    start_client(ws_url());
    ASSERT_TRUE(receive(receivers_->depth));
    stop_client();
    EXPECT_TRUE(client_ended(15s));
    EXPECT_TRUE(
        logs_.contains("INFO ostrane::ws_client: L2 WS task: shutdown signal for AAPL, closing"));
    EXPECT_FALSE(logs_.contains("L2 WS disconnected"));
    EXPECT_TRUE(sim_->wait_until([&] { return !sim_->connections()[0].open; }));
}

TEST_F(WsClientTest, EndsWhenTheDepthConsumerIsGone) {
    start_sim({});
    start_client(ws_url());
    ASSERT_TRUE(receive(receivers_->depth));
    receivers_->depth = runtime::make_channel<book::DepthUpdate>(1).second;  // drops the old
    EXPECT_TRUE(client_ended(15s));
    EXPECT_TRUE(sim_->wait_until([&] { return !sim_->connections()[0].open; }));
    EXPECT_FALSE(logs_.contains("L2 WS disconnected"));
    EXPECT_EQ(sim_->connection_count(), 1u);
}

TEST_F(WsClientTest, AFullChannelStopsTheReadingInsteadOfBuffering) {
    start_with_small_depth(0);
    // Every other channel is drained as it fills, so only the depth channel holds the client.
    auto drain = [](auto& rx) -> asio::awaitable<void> {
        while (co_await rx.receive()) {
        }
    };
    std::vector<std::future<void>> drains;
    drains.push_back(client_io_.spawn(drain(receivers_->trades)));
    drains.push_back(client_io_.spawn(drain(receivers_->rt_volume)));
    drains.push_back(client_io_.spawn(drain(receivers_->company_info)));
    drains.push_back(client_io_.spawn(drain(receivers_->depth_status)));
    drains.push_back(client_io_.spawn(drain(receivers_->luld)));
    // Nobody drains the depth channel: the client must stop reading, so the relay's writes
    // back up once the socket buffers are full instead of the client's memory growing.
    std::uint64_t settled = 0;
    ASSERT_TRUE(sim_->wait_until(
        [&] {
            auto now = sim_->documents_sent();
            bool same = now == settled && now > 0;
            settled = now;
            std::this_thread::sleep_for(300ms);
            return same;
        },
        60s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sim_->documents_sent(), settled);
    // Draining resumes the flow, once the client has read what the socket buffers hold. The
    // drain runs on the client's own threads: a hand-over per document from this thread would
    // take longer than the buffers' worth of reading itself.
    drains.push_back(client_io_.spawn(drain(receivers_->depth)));
    EXPECT_TRUE(sim_->wait_until([&] { return sim_->documents_sent() > settled; }, 60s));
}

// The viewer stops reading but keeps the channels: the stop alone must end the client, which
// is waiting for room that never comes.
TEST_F(WsClientTest, StopEndsAClientHeldByAFullChannel) {
    start_with_small_depth(0);
    ASSERT_TRUE(sim_->wait_until([&] { return sim_->documents_sent() > 1000; }));
    stop_client();
    EXPECT_TRUE(client_ended(10s));
    EXPECT_TRUE(sim_->wait_until([&] { return !sim_->connections()[0].open; }));
}

// The relay drops the connection just as the viewer stops reading: the removal of the lost
// connection's rows then waits on a full depth channel, and the stop alone must end the client.
TEST_F(WsClientTest, StopEndsAClientRemovingRowsIntoAFullChannel) {
    // Slow enough that the connection ends before the channel fills.
    start_with_small_depth(20);
    // Past the opening snapshot, and more rows in the book than the channel has room for;
    // the channel is empty while this waits for the next item.
    book::L2Book book("relay");
    for (int items = 0; items < 40 || book.bids().size() + book.asks().size() < 10; ++items) {
        auto update = receive(receivers_->depth);
        ASSERT_TRUE(update);
        book.apply(*update);
    }
    sim_->abort(first_connection().id);
    ASSERT_TRUE(sim_->wait_until([&] { return !sim_->connections()[0].open; }));
    stop_client();
    EXPECT_TRUE(client_ended(10s));
}

class WssClientTest : public WsClientTest {
  protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("ostrane-wss-" + std::to_string(::getpid()));
        files_ = relay_sim::make_ca(dir_ / "relay");
        other_ = relay_sim::make_ca(dir_ / "other");
        relay_sim::Options options;
        options.wss_listen = {"127.0.0.1:0"};
        options.cert_file = files_.cert;
        options.key_file = files_.key;
        start_sim(options);
    }
    void TearDown() override {
        WsClientTest::TearDown();
        std::filesystem::remove_all(dir_);
    }
    std::string wss_url(const std::string& host) const {
        return "wss://" + host + ":" + std::to_string(sim_->wss_port()) + "/api/ws/l2";
    }
    std::filesystem::path dir_;
    relay_sim::CertificateFiles files_;
    relay_sim::CertificateFiles other_;
};

TEST_F(WssClientTest, TrustsTheRelaysCaByNameAndByAddress) {
    ::setenv("SSL_CERT_FILE", files_.ca.c_str(), 1);
    start_client(wss_url("localhost"));
    ASSERT_TRUE(receive(receivers_->depth));
    stop_client();
    ASSERT_TRUE(client_ended(15s));
    start_client(wss_url("127.0.0.1"));
    ASSERT_TRUE(receive(receivers_->depth));
}

TEST_F(WssClientTest, RefusesACertificateFromAnotherCa) {
    ::setenv("SSL_CERT_FILE", other_.ca.c_str(), 1);
    start_client(wss_url("localhost"));
    ASSERT_TRUE(logs_.wait_for("L2 WS connect failed"));
    EXPECT_TRUE(logs_.contains("certificate verify failed"));
    EXPECT_FALSE(receive(receivers_->depth, 1s));
}

}  // namespace
}  // namespace ostrane
