/*
 * Runs the relay's QUIC client against a simulated relay on loopback and judges it by what it
 * leaves outside itself: items on its channels, log lines, and the relay's record of each
 * connection. A test starts the relay first, because the URL needs its port, then the client, and
 * then waits on a channel, a log line or the relay before it asserts. Tests that send their own
 * documents set the session count to 0 so that nothing else is in the sequence. The
 * stop-during-handshake test uses a silent UDP socket in place of the relay, and the URL tests
 * call the parser directly.
 */
#include "quic_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "relay-sim/certs.hpp"
#include "relay-sim/simulator.hpp"
#include "relay_client_fixture.hpp"
#include "support/msgpack_writer.hpp"

namespace ostrane {
namespace {

namespace asio = boost::asio;
namespace mp = testing::mp;
using namespace std::chrono_literals;

// Ends in a colon and a space so that a test can append the expected reason and match both as one
// piece of text. Searched for alone, it shows that no connection error was logged.
constexpr const char* kConnectionError =
    "WARNING ostrane::quic_client: L2 QUIC connection error "
    "for AAPL: ";
// Tests wait for this line as the sign that a run is over and then look for its cause, so the
// client must log the cause first.
constexpr const char* kReconnecting =
    "INFO ostrane::quic_client: L2 QUIC disconnected for AAPL, reconnecting in 3s...";
// Logged after a stop and also after a consumer has gone. What tells the two apart is whether the
// reconnecting line follows.
constexpr const char* kCleanDisconnect =
    "INFO ostrane::quic_client: L2 QUIC: clean disconnect for AAPL";

// One relay document: seq, type and symbol, then the kind's own fields.
std::string document(std::uint64_t seq, std::string_view type, mp::Pairs fields) {
    // These three fields are in each document built here, so a kind with no fields of its own,
    // such as the quote below, is still a well-formed map.
    mp::Pairs pairs = {{"seq", mp::integer(static_cast<std::int64_t>(seq))},
                       {"type", mp::str(type)},
                       {"symbol", mp::str("AAPL")}};
    pairs.insert(pairs.end(), fields.begin(), fields.end());
    const auto bytes = mp::map(pairs);
    // Built from an iterator range, so zero bytes inside the encoded document are kept.
    return {bytes.begin(), bytes.end()};
}

// The shortest document to recognise at the other end by its text, so the tests use it as a marker
// after other traffic.
std::string depth_status(std::uint64_t seq, std::string_view text) {
    return document(seq, "depth_status", {{"message", mp::str(text)}});
}

// Takes the length apart from the bytes so that the two can disagree, which is how a test builds a
// stream that promises more than it carries.
std::string with_length(std::uint32_t length, std::string_view bytes) {
    std::string out;
    // Highest byte first, so the length is big-endian: 40 becomes 00 00 00 28 in hex.
    for (const int shift : {24, 16, 8, 0}) {
        out.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    return out + std::string(bytes);
}

// The client under test against an in-process simulated relay over loopback QUIC, trusting
// the relay's throwaway CA through SSL_CERT_FILE, with the session's channels on the test's
// side. The channels are roomy so that a test reading one of them never stalls the client on
// another.
class QuicClientTest : public testing::RelayClientFixture {
  protected:
    QuicClientTest() : RelayClientFixture(20s) {}

    // Must finish before a client starts, since the client finds its CA through the environment.
    // The final 1 in setenv replaces an earlier value, so the other CA that a certificate test
    // sets does not carry over into the next test.
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("ostrane-quic-client-" + std::to_string(::getpid()));
        files_ = relay_sim::make_ca(dir_ / "relay");
        ::setenv("SSL_CERT_FILE", files_.ca.c_str(), 1);
    }

    void TearDown() override {
        // The base teardown comes first because the relay was given certificate and key paths
        // inside the directory that is removed next.
        RelayClientFixture::TearDown();
        std::filesystem::remove_all(dir_);
    }

    // Hides the base method of the same name and fills in the listener and certificate. The call
    // to the base must stay qualified, or this method would call itself without end. Port 0 lets
    // the system pick a free port.
    void start_sim(relay_sim::Options options, std::string listen = "127.0.0.1:0") {
        options.quic_listen = {std::move(listen)};
        options.cert_file = files_.cert;
        options.key_file = files_.key;
        RelayClientFixture::start_sim(std::move(options));
    }

    // Call it only after start_sim, as it reads the port the relay was given. The host changes
    // nothing about where the relay listens, but it is the name or address that the certificate is
    // checked against.
    std::string quic_url(const std::string& host = "127.0.0.1") const {
        return "quic://" + host + ":" + std::to_string(sim_->quic_port());
    }

    void start_client(std::string url, std::optional<std::string> key = std::nullopt,
                      bool luld = false) {
        // The values are positional, one for each of the six channels. The largest burst sent
        // here, 12,400 depth updates, fits without the test reading any of them.
        relay_protocol::Capacities roomy{100000, 100000, 100000, 100000, 100000, 100000};
        auto [stop, senders] = session(roomy);
        run_client(quic_client::subscribe(std::move(url), "AAPL", std::move(key), std::move(stop),
                                          std::move(senders), luld));
    }

    // Every line the client logged at warning level or above.
    std::vector<std::string> client_problems() const {
        // Looks only at what has been logged up to the call, so an empty result means something
        // only after a later document has been received, which shows that the client got past the
        // traffic in question.
        std::vector<std::string> out;
        for (const auto& line : logs_.lines()) {
            if (line.find("ostrane::quic_client") != std::string::npos &&
                (line.starts_with("WARNING") || line.starts_with("ERROR"))) {
                out.push_back(line);
            }
        }
        return out;
    }

    std::filesystem::path dir_;
    relay_sim::CertificateFiles files_;
};

// ---- Authentication and subscription on the control stream ----

struct ControlCase {
    // Becomes part of the gtest name, so it must be unique within the suite and hold only letters,
    // digits and underscores.
    const char* label;
    // With nullopt the client still sends its auth line, with an empty api_key, and the relay's
    // key list is left as it was.
    std::optional<std::string> key;
    bool luld;
    std::string wire;  // every byte the client writes on its control stream
    std::string subscribed_line;
};

// Test names show the label, not the bytes.
void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.label;
}

class QuicControlLines : public QuicClientTest,
                         public ::testing::WithParamInterface<ControlCase> {};

TEST_P(QuicControlLines, AuthenticatesAndSubscribesWithExactLines) {
    const auto& c = GetParam();
    relay_sim::Options options;
    if (c.key) {
        options.api_keys = {*c.key};  // the relay checks the key as the line carried it
    }
    start_sim(options);
    start_client(quic_url(), c.key, c.luld);
    // A depth update can arrive only after the relay has accepted the client, so the control
    // exchange has got at least that far.
    ASSERT_TRUE(receive(receivers_->depth));
    // Waits because the last control line may still be on its way when the first document arrives.
    // The whole text is compared, so a missing, extra or reordered line fails the test.
    ASSERT_TRUE(sim_->wait_until([&] { return first_connection().control_bytes == c.wire; }))
        << first_connection().control_bytes;
    EXPECT_EQ(first_connection().auth_reply, R"({"status":"ok"})");
    EXPECT_TRUE(logs_.contains("INFO ostrane::quic_client: L2 QUIC: connected to 127.0.0.1:" +
                               std::to_string(sim_->quic_port())));
    EXPECT_EQ(logs_.count(c.subscribed_line), 1u);
    // No log line at any level may show the key. An empty key is left out because an empty string
    // is found at position 0 of each line and the check would always fail.
    if (c.key && !c.key->empty()) {
        for (const auto& line : logs_.lines()) {
            EXPECT_EQ(line.find(*c.key), std::string::npos) << line;
        }
    }
}

// In KeyNeedingEscapes the key has 7 characters and 9 on the wire, as the quote and the backslash
// each gain a backslash. Left unescaped, the quote would end the JSON string early and the
// backslash with the t after it would be read as a tab.
INSTANTIATE_TEST_SUITE_P(
    Quic, QuicControlLines,
    ::testing::Values(
        ControlCase{"NoKey", std::nullopt, false,
                    "{\"action\":\"auth\",\"api_key\":\"\"}\n"
                    "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n",
                    "INFO ostrane::quic_client: L2 QUIC: authenticated and subscribed to AAPL"},
        ControlCase{"Key", "relay-key-42", false,
                    "{\"action\":\"auth\",\"api_key\":\"relay-key-42\"}\n"
                    "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n",
                    "INFO ostrane::quic_client: L2 QUIC: authenticated and subscribed to AAPL"},
        ControlCase{"KeyNeedingEscapes", "q\"uo\\te", false,
                    "{\"action\":\"auth\",\"api_key\":\"q\\\"uo\\\\te\"}\n"
                    "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n",
                    "INFO ostrane::quic_client: L2 QUIC: authenticated and subscribed to AAPL"},
        ControlCase{"WithLuld", std::nullopt, true,
                    "{\"action\":\"auth\",\"api_key\":\"\"}\n"
                    "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n"
                    "{\"action\":\"subscribe_luld\",\"symbol\":\"AAPL\"}\n",
                    "INFO ostrane::quic_client: L2 QUIC: authenticated and subscribed to AAPL "
                    "(with LULD)"}),
    [](const auto& info) { return std::string(info.param.label); });

struct RefusalCase {
    const char* label;
    // The keys the relay accepts. The second case lists none and relies on refuse_every_key for
    // the refusal.
    std::vector<std::string> relay_keys;
    bool refuse_every_key;
    // Must not be empty, because the test searches each log line for it.
    std::string client_key;
    // The relay's exact reply line, expected both in the client's warning and in the relay's own
    // record.
    std::string reply;
};

// gtest finds this through the type of its argument, so it has to stay in the namespace of
// RefusalCase.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.label;
}

class QuicAuthRefused : public QuicClientTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(QuicAuthRefused, WarnsWithTheReplyAndRetriesThreeSecondsLater) {
    const auto& c = GetParam();
    relay_sim::Options options;
    options.api_keys = c.relay_keys;
    options.quic.refuse_auth = c.refuse_every_key;
    start_sim(options);
    start_client(quic_url(), c.client_key);
    ASSERT_TRUE(logs_.wait_for(kReconnecting));
    // Taken once the test has seen the log line, so a little after the client's wait began.
    const auto first_retry = std::chrono::steady_clock::now();
    EXPECT_TRUE(logs_.contains(std::string(kConnectionError) + "QUIC auth failed: " + c.reply));
    ASSERT_TRUE(sim_->wait_until([&] { return sim_->connection_count() >= 2; }, 20s));
    // The bound is 2.5 s and not 3 s because the clock above starts late and the measured wait
    // comes out slightly short.
    EXPECT_GE(std::chrono::steady_clock::now() - first_retry, 2500ms);
    EXPECT_EQ(first_connection().auth_reply, c.reply);
    EXPECT_FALSE(logs_.contains("authenticated and subscribed"));
    // The relay's reply belongs in the log, but the key that was refused does not.
    for (const auto& line : logs_.lines()) {
        EXPECT_EQ(line.find(c.client_key), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Quic, QuicAuthRefused,
    ::testing::Values(RefusalCase{"WrongKey",
                                  {"the-right-key"},
                                  false,
                                  "wrong-secret-key",
                                  R"({"status":"error","message":"invalid api key"})"},
                      RefusalCase{"RelayRefusesEveryone",
                                  {},
                                  true,
                                  "any-secret-key",
                                  R"({"status":"error","message":"authentication refused"})"}),
    [](const auto& info) { return std::string(info.param.label); });

struct ReplyCase {
    const char* label;
    // Size of the auth reply, not counting its line feed. With nullopt the relay's usual reply is
    // sent.
    std::optional<std::size_t> bytes;
    bool without_newline;
    const char* outcome;  // the end of the connection-error line; nullptr: accepted
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.label;
}

class QuicReplyLine : public QuicClientTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(QuicReplyLine, IsReadUpTo4096BytesBeforeItsLineFeed) {
    const auto& c = GetParam();
    relay_sim::Options options;
    options.quic.reply_bytes = c.bytes;
    options.quic.reply_without_newline = c.without_newline;
    start_sim(options);
    start_client(quic_url());
    if (c.outcome == nullptr) {
        ASSERT_TRUE(receive(receivers_->depth));
        // Reads the size without a check, so a case that expects acceptance must give one.
        EXPECT_EQ(first_connection().auth_reply.size(), *c.bytes);
        EXPECT_TRUE(client_problems().empty());
    } else {
        ASSERT_TRUE(logs_.wait_for(kReconnecting));
        EXPECT_TRUE(logs_.contains(std::string(kConnectionError) + c.outcome));
        EXPECT_FALSE(logs_.contains("authenticated and subscribed"));
    }
}

// 4096 bytes is the longest reply accepted. At 4097 the error is the same with or without a line
// feed, so the length alone decides. In the last case the stream ends while the client is asking
// for one more byte, hence 0 of 1.
INSTANTIATE_TEST_SUITE_P(
    Quic, QuicReplyLine,
    ::testing::Values(ReplyCase{"Exactly4096", 4096, false, nullptr},
                      ReplyCase{"Of4097", 4097, false, "Response too large"},
                      ReplyCase{"Of4097WithoutLineFeed", 4097, true, "Response too large"},
                      ReplyCase{"WithoutLineFeed", std::nullopt, true,
                                "read_line failed: stream ended after 0 of 1 bytes"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Documents: datagrams and streams ----

TEST_F(QuicClientTest, DatagramsAndStreamsAreRoutedInArrivalOrderWithOneSequence) {
    relay_sim::Options options;
    options.session.count = 0;  // only what the test sends
    start_sim(options);
    start_client(quic_url());
    const auto id = first_connection().id;
    // Nothing is sent before the client reports its subscription, so the documents below meet a
    // client that is ready to route them.
    ASSERT_TRUE(logs_.wait_for("authenticated and subscribed"));
    auto& rx = *receivers_;

    // Each document is taken off its channel before the next is sent, which fixes the order
    // in which the client processes them whatever path they took.
    sim_->send_datagram(id, document(1, "depth",
                                     {{"position", mp::integer(0)},
                                      {"operation", mp::integer(0)},
                                      {"side", mp::str("bid")},
                                      {"price", mp::f64(101.25)},
                                      {"size", mp::integer(300)},
                                      {"exchange", mp::str("ARCA")}}));
    const auto depth = receive(rx.depth);
    ASSERT_TRUE(depth);
    // On the wire the operation is a number and the side a word: 0 comes out as Insert and bid as
    // Bid.
    EXPECT_EQ(*depth, (book::DepthUpdate{0, book::Side::Bid, book::DepthOperation::Insert, 101.25,
                                         300, "ARCA"}));

    sim_->send_binary(id, document(2, "trade",
                                   {{"time", mp::str("09:30:01")},
                                    {"price", mp::f64(101.3)},
                                    {"size", mp::integer(50)},
                                    {"exchange", mp::str("NSDQ")}}));
    const auto trade = receive(rx.trades);
    ASSERT_TRUE(trade);
    EXPECT_EQ(*trade, (ibkr::TradeUpdate{"09:30:01", 101.3, 50, "NSDQ"}));

    // 5 after 2 is a gap; 3 and then 4 move the tracking back and forward without one.
    sim_->send_datagram(id, depth_status(5, "feed delayed"));
    // Comparing the optional itself means that a receive that times out fails the check and is
    // never dereferenced.
    EXPECT_EQ(receive(rx.depth_status), "feed delayed");
    sim_->send_binary(
        id, document(3, "rt_volume", {{"total_volume", mp::f64(12000)}, {"vwap", mp::f64(101.1)}}));
    EXPECT_EQ(receive(rx.rt_volume), (ibkr::RtVolumeUpdate{12000, 101.1}));
    sim_->send_datagram(id, document(4, "luld",
                                     {{"limit_up", mp::f64(111.0)},
                                      {"limit_down", mp::f64(91.0)},
                                      {"indicator", mp::nil()}}));
    // A nil indicator adds nothing, so the update equals one made from the two limits alone.
    EXPECT_EQ(receive(rx.luld), (luld::LuldUpdate{111.0, 91.0}));

    // A snapshot on a stream: every bid, then every ask.
    const auto row = [](int position, const char* side, double price) {
        return mp::map({{"position", mp::integer(position)},
                        {"side", mp::str(side)},
                        {"price", mp::f64(price)},
                        {"size", mp::integer(100)},
                        {"exchange", mp::str("IEX")}});
    };
    sim_->send_binary(id,
                      document(5, "snapshot",
                               {{"bids", mp::array({row(0, "bid", 101.0), row(1, "bid", 100.9)})},
                                {"asks", mp::array({row(0, "ask", 101.4)})}}));
    // Snapshot rows carry no operation and must come out as inserts. Two bids and one ask make the
    // three updates read below.
    std::vector<std::pair<book::Side, double>> inserts;
    for (int i = 0; i < 3; ++i) {
        const auto update = receive(rx.depth);
        ASSERT_TRUE(update) << i;
        EXPECT_EQ(update->operation, book::DepthOperation::Insert);
        inserts.emplace_back(update->side, update->price);
    }
    EXPECT_EQ(inserts,
              (std::vector<std::pair<book::Side, double>>{
                  {book::Side::Bid, 101.0}, {book::Side::Bid, 100.9}, {book::Side::Ask, 101.4}}));

    // The sequence sent was 1, 2, 5, 3, 4, 5. Only the step from 2 to 5 is a gap, with 5 - 2 - 1 =
    // 2 missed. Comparing the whole list also fails the test on a second warning, for example one
    // for the step back to 3.
    EXPECT_EQ(
        client_problems(),
        std::vector<std::string>{
            "WARNING ostrane::quic_client: L2 QUIC seq gap: 2 messages missed (last=2, got=5)"});
}

// A snapshot larger than a stream window on a stream, then a burst of updates as datagrams, all
// sent at once: the snapshot is applied whole before any update that followed it, and the sequence
// never seems to step back.
TEST_F(QuicClientTest, StreamDocumentIsRoutedWholeBeforeTheDatagramsThatFollowIt) {
    relay_sim::Options options;
    options.session.count = 0;
    start_sim(options);
    start_client(quic_url());
    const auto id = first_connection().id;
    ASSERT_TRUE(logs_.wait_for("authenticated and subscribed"));

    constexpr int kRows = 12000;  // beyond the first stream window, so the datagrams overtake it
    constexpr int kUpdates = 400;
    std::vector<std::vector<std::uint8_t>> rows;
    for (int i = 0; i < kRows; ++i) {
        rows.push_back(mp::map({{"position", mp::integer(i)},
                                {"side", mp::str("bid")},
                                {"price", mp::f64(100.0 - i * 0.01)},
                                {"size", mp::integer(100)},
                                {"exchange", mp::str("SNAP")}}));
    }
    sim_->send_binary(
        id, document(1, "snapshot",
                     {{"bids", mp::array(rows)}, {"asks", mp::array(std::vector<mp::Bytes>{})}}));
    // The size repeats the sequence number, 2 to 401, so the order of sending can be checked from
    // the depth updates alone.
    for (int seq = 2; seq < 2 + kUpdates; ++seq) {
        sim_->send_datagram(id, document(static_cast<std::uint64_t>(seq), "depth",
                                         {{"position", mp::integer(0)},
                                          {"operation", mp::integer(1)},
                                          {"side", mp::str("bid")},
                                          {"price", mp::f64(100.0)},
                                          {"size", mp::integer(seq)},
                                          {"exchange", mp::str("LIVE")}}));
    }

    std::vector<std::string> order;  // one entry per change of source
    // One below the first update's size of 2, so that the check for steps of one holds from the
    // first update on.
    std::int64_t last_size = 1;
    bool sizes_ascend = true;
    // Reads exactly 12,000 rows and 400 updates. If one of them were lost, a receive would time
    // out and the index would show how far the test got.
    for (int i = 0; i < kRows + kUpdates; ++i) {
        const auto update = receive(receivers_->depth);
        ASSERT_TRUE(update) << i;
        // An entry is added only when the source changes. An update routed in the middle of the
        // snapshot would give SNAP, LIVE, SNAP and fail the comparison below.
        if (order.empty() || order.back() != update->exchange) {
            order.push_back(update->exchange);
        }
        if (update->exchange == "LIVE") {
            // Each size must be exactly one more than the last, so a swapped, repeated or skipped
            // update turns the flag false, and it then stays false.
            sizes_ascend = sizes_ascend && static_cast<std::int64_t>(update->size) == last_size + 1;
            last_size = static_cast<std::int64_t>(update->size);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"SNAP", "LIVE"}));
    EXPECT_TRUE(sizes_ascend);
    EXPECT_TRUE(client_problems().empty());
}

// The relay's own feed at full speed with half its documents on streams: every document is
// routed in the order it was sent, so the sequence never seems to jump.
TEST_F(QuicClientTest, UnpacedFeedOnStreamsAndDatagramsShowsNoFalseGaps) {
    relay_sim::Options options;
    // A rate of 0 turns pacing off, so documents leave as fast as the relay can send them.
    options.rate = 0;
    options.quic_stream_share = 0.5;
    options.session.count = 3000;
    start_sim(options);
    start_client(quic_url());
    ASSERT_TRUE(receive(receivers_->depth));
    // The marker may go out only after the feed is finished, or its sequence number would fall in
    // the middle of the feed.
    ASSERT_TRUE(sim_->wait_until([&] { return first_connection().documents_sent == 3000; }, 60s));
    const auto last = first_connection().last_seq;
    // Takes the next number in the sequence, so the marker does not cause a gap warning itself.
    sim_->send_datagram(first_connection().id, depth_status(last + 1, "end of feed"));
    std::optional<std::string> text;
    // Skips status texts that are not the marker. A timeout also ends the loop, with text empty,
    // and the comparison after it then fails.
    while ((text = receive(receivers_->depth_status)) && *text != "end of feed") {
    }
    EXPECT_EQ(text, "end of feed");
    EXPECT_TRUE(client_problems().empty()) << ::testing::PrintToString(client_problems());
}

TEST_F(QuicClientTest, UndecodableDocumentsAndShortStreamsAreDroppedSilently) {
    relay_sim::Options options;
    options.session.count = 0;
    start_sim(options);
    start_client(quic_url());
    const auto id = first_connection().id;
    ASSERT_TRUE(logs_.wait_for("authenticated and subscribed"));
    // MessagePack never uses the byte c1, so decoding fails at the first byte.
    sim_->send_datagram(id, "\xc1 not a document");
    // A well-formed map whose type is not one the client routes.
    sim_->send_binary(id, document(1, "quote", {}));
    // The explicit size of 2 is needed because the literal begins with a zero byte and would
    // otherwise make an empty string.
    sim_->send_raw_stream(id, std::string("\x00\x00", 2));  // ends inside the length
    // Announces 40 bytes, but the cut at 20 leaves the 4 length bytes and only 16 of the document.
    sim_->send_raw_stream(id, with_length(40, depth_status(2, "cut")).substr(0, 20));
    sim_->send_raw_stream(id, "");
    // Sequence 3 must not be reported as a gap. The quote with sequence 1 was dropped and may not
    // count, or the step from 1 to 3 would be logged as one message missed.
    sim_->send_binary(id, depth_status(3, "still here"));
    EXPECT_EQ(receive(receivers_->depth_status), "still here");
    EXPECT_TRUE(client_problems().empty());
    EXPECT_EQ(sim_->connection_count(), 1u);
}

TEST_F(QuicClientTest, RelayFeedMixesDatagramsAndStreamsAndReportsItsGaps) {
    relay_sim::Options options;
    options.rate = 100;  // slow enough that the snapshot's stream is read before seq 10 comes
    options.quic_stream_share = 0.5;
    options.session.count = 30;
    // After 10 the relay leaves out two numbers, 11 and 12, and goes on with 13, which is what the
    // warning below reports.
    options.session.skip_seq = relay_sim::SkipSeq{10, 2};
    options.session.malformed_every = 4;
    options.quic.truncated_every = 7;
    start_sim(options);
    start_client(quic_url(), std::nullopt, true);
    auto& rx = *receivers_;
    const auto info = receive(rx.company_info);
    // There are two optionals here: the outer one is empty if the receive timed out, the inner one
    // if the relay sent no company information.
    ASSERT_TRUE(info && *info);
    EXPECT_FALSE((*info)->long_name.empty());
    ASSERT_TRUE(receive(rx.depth));
    ASSERT_TRUE(sim_->wait_until([&] { return first_connection().documents_sent == 30; }, 60s));
    ASSERT_TRUE(logs_.wait_for("L2 QUIC seq gap"));
    EXPECT_TRUE(logs_.contains(
        "WARNING ostrane::quic_client: L2 QUIC seq gap: 2 messages missed (last=10, got=13)"));
    // A single copy, so that the counts and the last sequence number checked below belong to the
    // same moment.
    const auto sent = first_connection();
    EXPECT_GT(sent.datagrams_sent, 0u);
    EXPECT_GT(sent.streams_sent, 0u);
    EXPECT_GT(sent.malformed_sent, 0u);
    // One truncated stream for each 7 documents: 30 / 7 gives 4 whole groups.
    EXPECT_EQ(sent.fault_streams_sent, 4u);
    // The connection is still up: a datagram sent after everything else arrives.
    sim_->send_datagram(sent.id, depth_status(sent.last_seq, "end of feed"));
    std::optional<std::string> text;
    while ((text = receive(rx.depth_status)) && *text != "end of feed") {
    }
    EXPECT_EQ(text, "end of feed");
    // Only connection errors are ruled out here, since the gap warning is expected and
    // client_problems would not be empty.
    EXPECT_FALSE(logs_.contains(kConnectionError));
}

struct LengthCase {
    const char* label;
    // Size of the whole document, not of its text. The same number appears in the client's
    // warning.
    std::uint32_t length;
    bool read;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.label;
}

class QuicStreamLength : public QuicClientTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(QuicStreamLength, UpToOneMillionBytesIsReadAndMoreIsRefused) {
    const auto& c = GetParam();
    relay_sim::Options options;
    options.session.count = 20;
    options.quic.big_document = c.length;
    start_sim(options);
    start_client(quic_url());
    const std::string warning =
        "WARNING ostrane::quic_client: QUIC reliable stream payload too "
        "large: " +
        std::to_string(c.length) + " bytes";
    if (c.read) {
        const auto text = receive(receivers_->depth_status, 60s);
        ASSERT_TRUE(text);
        // The text is shorter than the document by the keys and the other fields, which take fewer
        // than 100 bytes.
        EXPECT_GT(text->size(), c.length - 100);
    } else {
        ASSERT_TRUE(logs_.wait_for(warning, 60s));
    }
    // The connection carries on past the big stream.
    ASSERT_TRUE(sim_->wait_until([&] { return first_connection().documents_sent == 20; }, 60s));
    const auto id = first_connection().id;
    // 1000 is far past the feed's 20 documents, so a gap warning may follow. That is why the
    // checks below look for particular lines and not for an empty list of problems.
    sim_->send_datagram(id, depth_status(1000, "after the big one"));
    std::optional<std::string> text;
    while ((text = receive(receivers_->depth_status)) && *text != "after the big one") {
    }
    EXPECT_EQ(text, "after the big one");
    // A refused stream is reported once and a stream that is read never.
    EXPECT_EQ(logs_.count(warning), c.read ? 0u : 1u);
    EXPECT_FALSE(logs_.contains(kConnectionError));
    EXPECT_EQ(sim_->connection_count(), 1u);
}

// The limit is a decimal million and is itself allowed: 1,000,000 bytes are read and one more is
// refused.
INSTANTIATE_TEST_SUITE_P(Quic, QuicStreamLength,
                         ::testing::Values(LengthCase{"OneMillion", 1000000, true},
                                           LengthCase{"OneMillionAndOne", 1000001, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Ending: stop signal, consumers, the relay ----

TEST_F(QuicClientTest, StopDuringTheHandshakeEndsCleanlyWithoutReconnecting) {
    // A UDP port that takes the client's packets and never answers.
    asio::io_context io;
    // Bound before the client starts, so the first packet is queued here even if it arrives before
    // the receive call.
    asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    const timeval patience{30, 0};
    ::setsockopt(silent.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    start_client("quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    std::array<char, 2048> packet{};
    boost::system::error_code error;
    ASSERT_GT(silent.receive(asio::buffer(packet), 0, error), 0u) << error.message();
    // The client's first packet has arrived: the handshake is under way.
    stop_client();
    ASSERT_TRUE(client_ended(15s));
    EXPECT_TRUE(logs_.contains(kCleanDisconnect));
    EXPECT_FALSE(logs_.contains("reconnecting"));
    EXPECT_FALSE(logs_.contains("shutdown before connect"));
}

TEST_F(QuicClientTest, StopWhileStreamingClosesWithShutdown) {
    start_sim({});
    start_client(quic_url());
    ASSERT_TRUE(receive(receivers_->depth));
    stop_client();
    ASSERT_TRUE(client_ended(15s));
    EXPECT_TRUE(logs_.contains("INFO ostrane::quic_client: L2 QUIC: shutdown signal for AAPL"));
    EXPECT_TRUE(logs_.contains(kCleanDisconnect));
    EXPECT_FALSE(logs_.contains("reconnecting"));
    // The close may reach the relay after the client has ended, so the test waits for the code
    // before it reads it.
    ASSERT_TRUE(sim_->wait_until([&] { return first_connection().peer_close_code.has_value(); }));
    EXPECT_EQ(first_connection().peer_close_code, 0u);
    EXPECT_EQ(first_connection().peer_close_reason, "shutdown");
}

// The viewer stops reading but keeps the channels: the stop alone must end the client, which
// is waiting for room that never comes, and close the connection as a stop does.
TEST_F(QuicClientTest, StopEndsAClientHeldByAFullChannel) {
    relay_sim::Options options;
    options.rate = 0;
    start_sim(options);
    // Only the depth channel is made small. The session is opened by hand because start_client
    // would make it roomy.
    relay_protocol::Capacities small;
    small.depth = 8;
    auto [stop, senders] = session(small);
    run_client(quic_client::subscribe(quic_url(), "AAPL", std::nullopt, std::move(stop),
                                      std::move(senders), false));
    // The relay has by now sent far more than the 8 places in the depth channel, which nobody
    // reads, so the client is held on a send when the stop comes.
    ASSERT_TRUE(sim_->wait_until([&] { return sim_->documents_sent() > 1000; }));
    stop_client();
    ASSERT_TRUE(client_ended(10s));
    ASSERT_TRUE(sim_->wait_until([&] { return first_connection().peer_close_code.has_value(); }));
    EXPECT_EQ(first_connection().peer_close_code, 0u);
}

TEST_F(QuicClientTest, GoneDepthConsumerEndsTheRunCleanlyThenReconnects) {
    start_sim({});
    start_client(quic_url());
    ASSERT_TRUE(receive(receivers_->depth));
    // Assigning a new receiver destroys the one the client sends to. The new channel's sender is
    // discarded at once, so nothing will arrive on it.
    receivers_->depth = runtime::make_channel<book::DepthUpdate>(1).second;  // drops the old
    ASSERT_TRUE(logs_.wait_for(kCleanDisconnect));
    EXPECT_TRUE(sim_->wait_until([&] { return !first_connection().open; }));
    ASSERT_TRUE(logs_.wait_for(kReconnecting));
    EXPECT_TRUE(sim_->wait_until([&] { return sim_->connection_count() >= 2; }, 20s));
    EXPECT_FALSE(logs_.contains(kConnectionError));
    // Losing a consumer ends the run but not the client, which keeps reconnecting until it is
    // stopped. The zero timeout only asks for the present state.
    EXPECT_FALSE(client_ended(0ms));
}

TEST_F(QuicClientTest, RelayClosingAfterSomeDocumentsShowsAsAnErrorAndAReconnect) {
    relay_sim::Options options;
    options.session.drop_after = 5;
    start_sim(options);
    start_client(quic_url());
    ASSERT_TRUE(logs_.wait_for(kReconnecting));
    const auto lines = logs_.lines();
    // Only the start and the end of the line are fixed, and the text between them is left open.
    // Application code 0 still counts as an error when it is the relay that closes.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with(kConnectionError) &&
               line.ends_with(": connection closed by peer (application code 0: drop)");
    })) << ::testing::PrintToString(lines);
    EXPECT_TRUE(sim_->wait_until([&] { return sim_->connection_count() >= 2; }, 20s));
}

TEST_F(QuicClientTest, RowsOfALostConnectionLeaveTheBook) {
    relay_sim::Options options;
    // The relay closes the connection after this many documents, so the book has had rows to lose
    // by then.
    options.session.drop_after = 100;
    start_sim(options);
    start_client(quic_url());
    EXPECT_TRUE(book_empties_after_filling(2000));
}

// ---- Certificates ----

struct CertificateCase {
    const char* label;
    const char* listen;
    const char* host;     // in the URL
    bool other_ca;        // the client trusts a CA that did not sign the relay's certificate
    const char* failure;  // nullptr: documents arrive
};

void PrintTo(const CertificateCase& c, std::ostream* os) {
    *os << c.label;
}

class QuicCertificate : public QuicClientTest,
                        public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(QuicCertificate, IsVerifiedAgainstTheNameOrAddressInTheUrl) {
    const auto& c = GetParam();
    // SetUp has already named the relay's own CA, so this must replace it before the client
    // starts. The relay keeps its original certificate, which the new CA did not sign.
    if (c.other_ca) {
        const auto other = relay_sim::make_ca(dir_ / "other");
        ::setenv("SSL_CERT_FILE", other.ca.c_str(), 1);
    }
    start_sim({}, c.listen);
    start_client(quic_url(c.host));
    if (c.failure == nullptr) {
        EXPECT_TRUE(receive(receivers_->depth));
        EXPECT_TRUE(client_problems().empty());
    } else {
        // The prefix is awaited first, so that a wrong reason fails at once and prints the
        // client's warnings instead of running into the timeout.
        ASSERT_TRUE(logs_.wait_for(kConnectionError, 30s));
        EXPECT_TRUE(logs_.contains(std::string(kConnectionError) + c.failure))
            << ::testing::PrintToString(client_problems());
        // After a failed verification no document may reach the viewer, and a second without one
        // is taken as enough.
        EXPECT_FALSE(receive(receivers_->depth, 1s));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Quic, QuicCertificate,
    ::testing::Values(
        CertificateCase{"HostName", "127.0.0.1:0", "localhost", false, nullptr},
        CertificateCase{"IpAddressInCertificate", "127.0.0.1:0", "127.0.0.1", false, nullptr},
        CertificateCase{"IpAddressNotInCertificate", "127.0.0.2:0", "127.0.0.2", false,
                        "certificate verification failed: The certificate is NOT trusted. The "
                        "name in the certificate does not match the expected."},
        CertificateCase{"UntrustedIssuer", "127.0.0.1:0", "localhost", true,
                        "certificate verification failed: The certificate is NOT trusted."}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- URLs ----

struct UrlCase {
    const char* label;
    const char* url;
    // When set, parsing must succeed and give these values. With nullopt it must fail with the
    // error text, which then may not be null.
    std::optional<quic_client::Target> target;
    const char* error;
};

void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << c.label;
}

// Needs neither relay nor certificates, so it does not use the client fixture.
class QuicUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(QuicUrl, ParsesIntoATargetOrTheErrorText) {
    const auto& c = GetParam();
    const auto parsed = quic_client::parse_url(c.url);
    if (c.target) {
        ASSERT_TRUE(parsed) << parsed.error();
        const auto& target = *parsed;
        EXPECT_EQ(target.host, c.target->host);
        EXPECT_EQ(target.port, c.target->port);
        EXPECT_EQ(target.is_ip, c.target->is_ip);
    } else {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Quic, QuicUrl,
    ::testing::Values(
        UrlCase{"Ipv4", "quic://203.0.113.5:4433", quic_client::Target{"203.0.113.5", 4433, true},
                nullptr},
        UrlCase{"Ipv6", "quic://[::1]:4433", quic_client::Target{"::1", 4433, true}, nullptr},
        UrlCase{"HostName", "quic://relay.example.com:4433",
                quic_client::Target{"relay.example.com", 4433, false}, nullptr},
        UrlCase{"PortTooLarge", "quic://relay.example.com:99999", std::nullopt,
                "Invalid port '99999': number too large to fit in target type"},
        UrlCase{"NoPort", "quic://relay.example.com", std::nullopt,
                "QUIC URL must include port: relay.example.com"},
        UrlCase{"OtherScheme", "https://relay.example.com:4433", std::nullopt,
                "QUIC URL must start with quic://"},
        // Read by the URL grammar: brackets hold the whole address, a host
        // ends at the first character a host cannot hold.
        UrlCase{"Ipv6NoPort", "quic://[::1]", std::nullopt, "QUIC URL must include port: [::1]"},
        UrlCase{"Ipv6Unclosed", "quic://[::1:4433", std::nullopt,
                "Invalid host in QUIC URL: [::1:4433"},
        UrlCase{"SpaceInHost", "quic://relay example.com:4433", std::nullopt,
                "Invalid host in QUIC URL: relay example.com:4433"},
        UrlCase{"UserName", "quic://user@relay.example.com:4433", std::nullopt,
                "Invalid host in QUIC URL: user@relay.example.com:4433"},
        UrlCase{"NoHost", "quic://:4433", std::nullopt, "Invalid host in QUIC URL: :4433"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ostrane
