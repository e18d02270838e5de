/*
 * Runs a relay simulator on its own thread and talks to it over loopback with a real WebSocket
 * client, plain or over TLS. Most tests set up Options, start a Running and connect a Client,
 * whose private io_context turns only while one of its operations is in progress. What the client
 * received is then compared with what the simulator reports about the connection through its ids,
 * counters and log. The two sides run on different threads, so simulator state that may lag behind
 * the client is polled with wait_until before it is checked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>

#include "l2_types.hpp"
#include "relay-sim/certs.hpp"
#include "relay-sim/simulator.hpp"
#include "support/log_capture.hpp"

namespace ostrane::relay_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// An upper bound and not a pause: the waits that use it return as soon as their condition is met,
// so only a failing test takes this long.
constexpr auto kWait = 20s;

// The simulator on its own thread, as a test peer runs it.
class Running {
  public:
    // start() comes before the thread because run() returns at once on an io_context that has no
    // work.
    explicit Running(Options options) : sim_(io_.get_executor(), std::move(options)) {
        sim_.start();
        thread_ = std::thread([this] {
            io_.run();
            // Set only after run() has returned. The destructor needs this promise because
            // std::thread offers no join with a time limit.
            wound_down_.set_value();
        });
    }
    ~Running() {
        // Stopping must let the executor run out of work by itself.
        sim_.stop();
        // On a timeout the test is marked as failed and the context is stopped by force, so that
        // the join below still returns instead of hanging the whole test binary.
        if (wound_down_.get_future().wait_for(kWait) != std::future_status::ready) {
            ADD_FAILURE() << "the simulator did not wind down after stop";
            io_.stop();
        }
        // The join has to come before the members are destroyed: the thread uses io_ and
        // wound_down_, and destroying a joinable std::thread terminates the process.
        thread_.join();
    }
    Simulator& operator*() { return sim_; }
    Simulator* operator->() { return &sim_; }

  private:
    // Declared before sim_, which takes its executor during construction; members are destroyed in
    // reverse, so the context also outlives the simulator.
    asio::io_context io_;
    Simulator sim_;
    std::promise<void> wound_down_;
    std::thread thread_;
};

// Port 0 lets the system pick a free port, so tests must ask ws_port() or wss_port() for the real
// one. Tests change single fields of the returned copy before starting a simulator.
Options ws_options() {
    Options o;
    o.ws_listen = {"127.0.0.1:0"};
    o.rate = 2000;
    o.session.seed = 3;
    return o;
}

// A small WebSocket client; every operation gives up after kWait instead of hanging a test.
template <bool Tls>
class Client {
    using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  public:
    // One received message. Look at ec first: after a failed read the other two fields do not
    // describe a complete message.
    struct Frame {
        beast::error_code ec;
        bool text = false;
        std::string payload;
    };

    // The Tls variant needs a non-null context, because make() dereferences it; the plain variant
    // ignores the argument.
    explicit Client(asio::ssl::context* tls = nullptr) : ws_(make(io_, tls)) {}

    // Goes through TCP connect, the TLS handshake when Tls is set, and the WebSocket upgrade, and
    // returns the first error. If the server declines the upgrade, response() still holds its HTTP
    // answer, which is how tests read a 401 or 404.
    beast::error_code connect(std::uint16_t port, const std::string& target = "/api/ws/l2",
                              const std::string& host = "127.0.0.1") {
        auto ec = run([&](auto done) {
            beast::get_lowest_layer(ws_).async_connect(
                tcp::endpoint(asio::ip::address_v4::loopback(), port), done);
        });
        if (ec) {
            return ec;
        }
        if constexpr (Tls) {
            // The server name travels in the first handshake message, so it has to be set before
            // async_handshake.
            SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
            // The two settings work together: verify_peer makes an untrusted chain fail the
            // handshake, and the callback also requires the certificate to be issued for this host
            // name or address.
            ws_.next_layer().set_verify_mode(asio::ssl::verify_peer);
            ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
            ec = run([&](auto done) {
                ws_.next_layer().async_handshake(asio::ssl::stream_base::client, done);
            });
            if (ec) {
                return ec;
            }
        }
        return run([&](auto done) {
            ws_.async_handshake(response_, host + ":" + std::to_string(port), target, done);
        });
    }

    // The text is borrowed and not copied. That is enough because run() returns only after the
    // write has completed or has been cancelled.
    beast::error_code send(std::string_view text) {
        ws_.text(true);
        return run(
            [&](auto done) { ws_.async_write(asio::buffer(text.data(), text.size()), done); });
    }

    Frame read() {
        beast::flat_buffer buffer;
        Frame frame;
        frame.ec = run([&](auto done) { ws_.async_read(buffer, done); });
        // Refers to the message just read, so it has to be asked before another read replaces it.
        frame.text = ws_.got_text();
        frame.payload = beast::buffers_to_string(buffer.data());
        return frame;
    }

    // The next frame, which must be a valid document.
    l2_types::L2Envelope document() {
        // Keep-alive messages are text frames and fail the check below, so this suits only tests
        // that leave them switched off. A failed decode is recorded and yields an empty envelope,
        // so the caller carries on to its own checks.
        const Frame frame = read();
        EXPECT_FALSE(frame.ec) << frame.ec.message();
        EXPECT_FALSE(frame.text) << frame.payload;
        auto decoded = l2_types::decode_envelope(std::span(
            reinterpret_cast<const std::uint8_t*>(frame.payload.data()), frame.payload.size()));
        EXPECT_TRUE(decoded) << decoded.error();
        return decoded ? *decoded : l2_types::L2Envelope{};
    }

    websocket::stream<Next>& ws() { return ws_; }
    const websocket::response_type& response() const { return response_; }

    // Runs one asynchronous operation to completion or gives up after kWait.
    template <class Start>
    beast::error_code run(Start start) {
        std::optional<beast::error_code> result;
        // The trailing pack swallows extra handler arguments such as byte counts, so one handler
        // fits connect, handshake, read, write and ping.
        start([&](beast::error_code ec, auto&&...) { result = ec; });
        // An io_context that ran out of work stays stopped, and without restart() the second
        // operation on this client would return at once with no result.
        io_.restart();
        io_.run_for(kWait);
        // No result means the time ran out with the operation still pending. Closing the socket
        // cancels it, and the second run() delivers the cancelled handler while the local result
        // it writes to still exists.
        if (!result) {
            beast::get_lowest_layer(ws_).close();
            io_.restart();
            io_.run();
            ADD_FAILURE() << "client operation timed out";
            return asio::error::timed_out;
        }
        return *result;
    }

  private:
    static websocket::stream<Next> make(asio::io_context& io, asio::ssl::context* tls) {
        // The two stream types take different constructor arguments, so the unused branch must be
        // discarded at compile time. Returning a temporary builds the stream directly in ws_,
        // without a move.
        if constexpr (Tls) {
            return websocket::stream<Next>(io, *tls);
        } else {
            return websocket::stream<Next>(io);
        }
    }

    // Has to stay ahead of ws_, since the constructor passes it to make() and the stream depends
    // on it until destroyed.
    asio::io_context io_;
    websocket::stream<Next> ws_;
    websocket::response_type response_;
};

// Also serves as the expected value in the received_frames() checks, which compare the frame byte
// for byte.
constexpr std::string_view kSubscribe = R"({"action":"subscribe","symbol":"AAPL"})";

TEST(WsServer, SubscriberGetsCompanySnapshotThenAConsecutiveStream) {
    Running sim(ws_options());
    Client<false> client;
    // No key set is configured here, so an arbitrary key is let in; it comes back masked in the
    // target checked below.
    ASSERT_FALSE(client.connect(sim->ws_port(), "/api/ws/l2?api_key=anything"));
    ASSERT_FALSE(client.send(kSubscribe));

    const auto company = client.document();
    EXPECT_EQ(company.seq, 1U);
    // std::get throws when the body holds another type, so this line also checks that the company
    // document comes first.
    EXPECT_EQ(std::get<l2_types::ContractInfo>(company.body).long_name, "Apple Inc.");
    const auto snapshot = client.document();
    EXPECT_EQ(snapshot.seq, 2U);
    EXPECT_GE(std::get<l2_types::Snapshot>(snapshot.body).bids.size(), 10U);
    // Sequence numbers 3 to 299 follow the two documents above, which makes 299 read in total, the
    // number waited for below.
    for (std::uint64_t seq = 3; seq < 300; ++seq) {
        ASSERT_EQ(client.document().seq, seq);
    }

    // The client can hold a document before the simulator's thread has counted it, so the count is
    // polled instead of compared at once.
    ASSERT_TRUE(sim->wait_until([&] { return sim->documents_sent() >= 299; }));
    const auto info = sim->connection(1);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->transport, "ws");
    EXPECT_EQ(info->http_status, 101);
    EXPECT_EQ(info->target, "/api/ws/l2?api_key=****");
    EXPECT_EQ(info->symbols, std::vector<std::string>{"AAPL"});
    EXPECT_EQ(sim->received_frames(1), std::vector<std::string>{std::string(kSubscribe)});
    EXPECT_EQ(sim->connection_count(), 1U);
}

TEST(WsServer, RefusesOtherPathsAndKeysOutsideTheSet) {
    // Declared ahead of the simulator so that it is destroyed after it, when the thread that
    // writes log lines has been joined.
    testing::LogCapture log;
    Options options = ws_options();
    options.api_keys = {"k-good", "k-other"};
    Running sim(options);
    // The rows cover a key that is not the first parameter, a percent-encoded one (%2D decodes to
    // a hyphen, giving k-good), and missing and empty keys, which are refused like a wrong one. A
    // good key does not help on another path, and a longer path with the right prefix is still a
    // 404.
    const struct {
        const char* target;
        int status;
    } cases[] = {
        {"/api/ws/l2?api_key=k-good", 101},
        {"/api/ws/l2?x=1&api_key=k-other", 101},
        {"/api/ws/l2?api_key=k%2Dgood", 101},
        {"/api/ws/l2?api_key=k-bad", 401},
        {"/api/ws/l2", 401},
        {"/api/ws/l2?api_key=", 401},
        {"/other?api_key=k-good", 404},
        {"/api/ws/l2/more?api_key=k-good", 404},
    };
    // Connection ids start at 1 and refused connections use one up too, so the loop can predict
    // the id: the fourth row, the first refusal, is connection 4.
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        Client<false> client;
        const auto ec = client.connect(sim->ws_port(), c.target);
        ++id;
        EXPECT_EQ(static_cast<int>(client.response().result()), c.status) << c.target;
        if (c.status == 101) {
            EXPECT_FALSE(ec) << c.target << ": " << ec.message();
        } else {
            EXPECT_EQ(ec, websocket::error::upgrade_declined) << c.target;
        }
        // http_status stays 0 until the simulator has recorded its answer, which may happen after
        // the client has seen it.
        ASSERT_TRUE(sim->wait_until([&] {
            const auto info = sim->connection(id);
            return info && info->http_status != 0;
        }));
        EXPECT_EQ(sim->connection(id)->http_status, c.status) << c.target;
    }
    EXPECT_TRUE(log.contains("api_key=****"));
    // The encoded spelling is searched for as well, because masking only the decoded key would
    // still leave the key readable in the logged target.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("k-good"), std::string::npos) << line;
        EXPECT_EQ(line.find("k-bad"), std::string::npos) << line;
        EXPECT_EQ(line.find("k%2Dgood"), std::string::npos) << line;
    }
}

TEST(WssServer, ClientsVerifyItThroughTheGeneratedCa) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("relay-sim-ca-" + std::to_string(::getpid()));
    const auto files = make_ca(dir);
    struct stat key_stat {};
    ASSERT_EQ(::stat(files.key.c_str(), &key_stat), 0);
    // The mask drops the file type bits and leaves the permissions: the private key may be read
    // and written by its owner only.
    EXPECT_EQ(key_stat.st_mode & 0777, 0600);

    Options options = ws_options();
    options.ws_listen.clear();
    options.wss_listen = {"127.0.0.1:0"};
    options.cert_file = files.cert;
    options.key_file = files.key;
    Running sim(options);
    // The way the viewer finds a private CA: the default verify paths honour SSL_CERT_FILE.
    ::setenv("SSL_CERT_FILE", files.ca.c_str(), 1);
    asio::ssl::context tls(asio::ssl::context::tls_client);
    // The environment variable is read during this call, so it has to be set beforehand.
    tls.set_default_verify_paths();

    // One certificate has to pass for a DNS name and for an IP address, which are matched against
    // different kinds of entries in it.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        Client<true> client(&tls);
        ASSERT_FALSE(client.connect(sim->wss_port(), "/api/ws/l2", host)) << host;
        ASSERT_FALSE(client.send(kSubscribe));
        EXPECT_EQ(client.document().seq, 1U);
        // This is the second document; the first, with sequence number 1, was consumed by the line
        // above.
        EXPECT_TRUE(std::holds_alternative<l2_types::Snapshot>(client.document().body));
    }
    Client<true> wrong_name(&tls);
    const auto ec = wrong_name.connect(sim->wss_port(), "/api/ws/l2", "relay.example.com");
    EXPECT_TRUE(ec);
    // The error category shows that the TLS handshake failed, and not the TCP connect before it or
    // the upgrade after it.
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();

    // Without the CA nothing verifies: the check above is not vacuous.
    asio::ssl::context untrusting(asio::ssl::context::tls_client);
    // This context never loads the default paths, so the variable set above has no effect on it
    // and the same server is refused under a valid name.
    Client<true> stranger(&untrusting);
    EXPECT_TRUE(stranger.connect(sim->wss_port(), "/api/ws/l2", "localhost"));
    std::filesystem::remove_all(dir);
}

TEST(WsServer, KeepAliveTextFramesAndControlFramesBothWays) {
    Options options = ws_options();
    options.ping_every = 50ms;
    options.status_every = 50ms;
    Running sim(options);
    Client<false> client;
    ASSERT_FALSE(client.connect(sim->ws_port()));

    bool ping = false;
    bool status = false;
    // Nothing is subscribed, so only keep-alive text is expected. The bound of 100 frames ends the
    // loop if one of the two kinds does not come.
    for (int i = 0; i < 100 && !(ping && status); ++i) {
        const auto frame = client.read();
        ASSERT_FALSE(frame.ec) << frame.ec.message();
        ASSERT_TRUE(frame.text);
        ping |= frame.payload == R"({"type":"Ping"})";
        status |= frame.payload.starts_with(R"({"type":"Status",)");
    }
    EXPECT_TRUE(ping && status);
    ASSERT_FALSE(client.send(R"({"action":"pong"})"));

    std::string client_saw_pong;
    // Beast calls this from inside a read, on the test's own thread, so the captured string needs
    // no lock.
    client.ws().control_callback([&](websocket::frame_type kind, std::string_view payload) {
        if (kind == websocket::frame_type::pong) {
            client_saw_pong = payload;
        }
    });
    ASSERT_FALSE(client.run([&](auto done) { client.ws().async_ping("c-1", done); }));
    // The opposite direction: Beast answers this ping by itself during the client's next reads,
    // and the simulator records the payload of the pong.
    sim->send_ping(1, "hello");
    // Control frames are answered while reading; the keep-alive text frames keep reads short.
    for (int i = 0;
         i < 200 && (client_saw_pong.empty() || sim->connection(1)->pong_payloads.empty()); ++i) {
        // The content does not matter here; reading is what lets both pongs make progress.
        ASSERT_FALSE(client.read().ec);
    }
    EXPECT_EQ(client_saw_pong, "c-1");
    const auto info = sim->connection(1);
    EXPECT_EQ(info->pong_payloads, std::vector<std::string>{"hello"});
    EXPECT_EQ(info->ping_payloads, std::vector<std::string>{"c-1"});
    EXPECT_EQ(sim->received_frames(1), std::vector<std::string>{R"({"action":"pong"})"});
}

TEST(WsServer, LimitsEndTheConnectionAsAsked) {
    // The four variants share the limit of five documents and differ in what follows: a close
    // after the count, a drop, an abort, or an open connection that carries on with pings.
    const auto count = [] {
        Options o = ws_options();
        o.session.count = 5;
        o.close_when_done = true;
        return o;
    };
    const auto drop = [] {
        Options o = ws_options();
        o.session.drop_after = 5;
        return o;
    };
    const auto reset = [] {
        Options o = ws_options();
        o.session.abort_after = 5;
        return o;
    };
    const auto quiet = [] {
        Options o = ws_options();
        o.session.count = 5;
        o.ping_every = 20ms;
        return o;
    };
    enum class End { close_frame, broken, keeps_open };
    const struct {
        const char* name;
        Options options;
        End end;
    } cases[] = {{"count with close", count(), End::close_frame},
                 {"drop-after", drop(), End::close_frame},
                 {"abort-after", reset(), End::broken},
                 {"count without close", quiet(), End::keeps_open}};
    for (const auto& c : cases) {
        Running sim(c.options);
        Client<false> client;
        ASSERT_FALSE(client.connect(sim->ws_port()));
        ASSERT_FALSE(client.send(kSubscribe));
        // Advances on binary frames only, so keep-alive text in between does not count towards the
        // five documents.
        for (std::uint64_t seq = 1; seq <= 5;) {
            const auto frame = client.read();
            ASSERT_FALSE(frame.ec) << c.name << ": " << frame.ec.message();
            if (!frame.text) {  // skip the keep-alive frames
                ++seq;
            }
        }
        // This one further read tells the endings apart.
        const auto after = client.read();
        switch (c.end) {
            case End::close_frame:
                EXPECT_EQ(after.ec, websocket::error::closed) << c.name;
                break;
            case End::broken:
                EXPECT_TRUE(after.ec) << c.name;
                // error::closed means that a close frame arrived. An aborted connection has to
                // fail in some other way, whatever the exact socket error is.
                EXPECT_NE(after.ec, websocket::error::closed) << c.name;
                break;
            case End::keeps_open:
                EXPECT_FALSE(after.ec) << c.name;
                EXPECT_EQ(after.payload, R"({"type":"Ping"})") << c.name;
                break;
        }
        EXPECT_EQ(sim->documents_sent(), 5U) << c.name;
    }
}

TEST(WsServer, AClientThatStopsReadingShowsAsBackPressure) {
    // Rate 0 gets a weaker condition below, without the overdue count; at 20000 the backlog must
    // also pass 1000 documents.
    for (const double rate : {0.0, 20000.0}) {
        Options options = ws_options();
        options.rate = rate;
        options.burst = 10;
        Running sim(options);
        Client<false> client;
        ASSERT_FALSE(client.connect(sim->ws_port()));
        ASSERT_FALSE(client.send(kSubscribe));

        // The client's io_context does not run during this wait, so nothing reads the socket. Once
        // the buffers between the two sides are full, a write stays pending and the send queue
        // holds bytes.
        ASSERT_TRUE(sim->wait_until([&] {
            const auto info = sim->connection(1);
            return info->write_pending && info->send_queue_bytes > 0 &&
                   (rate == 0 || info->documents_overdue > 1000);
        })) << rate;
        const auto blocked_at = sim->documents_sent();

        // Reading again releases it; nothing was lost on the way.
        for (std::uint64_t seq = 1; seq <= blocked_at + 1000; ++seq) {
            // Reading goes 1000 past the count taken while blocked: with blocked_at at 5000,
            // sequence numbers 1 to 6000 must arrive without a gap, which takes documents sent
            // after the release.
            ASSERT_EQ(client.document().seq, seq);
        }
        EXPECT_GT(sim->documents_sent(), blocked_at);
    }
}

TEST(WsServer, StallAfterStopsReadingTheClient) {
    testing::LogCapture log;
    Options options = ws_options();
    options.stall_after = 1;
    Running sim(options);
    Client<false> client;
    ASSERT_FALSE(client.connect(sim->ws_port()));
    ASSERT_FALSE(client.send(kSubscribe));
    // The send succeeds although the simulator does not read the frame, because the bytes only
    // have to reach the socket buffers.
    ASSERT_FALSE(client.send(R"({"action":"subscribe_luld","symbol":"AAPL"})"));
    EXPECT_TRUE(log.wait_for("conn 1: stalling: no more reads after 1 frames", kWait));
    // Documents keep coming, but the LULD subscription was never read.
    for (int i = 0; i < 200; ++i) {
        EXPECT_FALSE(std::holds_alternative<l2_types::Luld>(client.document().body));
    }
    EXPECT_EQ(sim->received_frames(1), std::vector<std::string>{std::string(kSubscribe)});
}

TEST(WsServer, InjectedFramesArriveInCallOrder) {
    testing::LogCapture log;
    Running sim(ws_options());
    Client<false> client;
    ASSERT_FALSE(client.connect(sim->ws_port()));
    // The client can finish its handshake before the simulator has registered the connection, and
    // the calls below address it by id.
    ASSERT_TRUE(sim->wait_until([&] { return sim->connection_count() == 1; }));
    sim->send_text(1, R"({"type":"ping"})");
    sim->send_binary(1, "\x92\x01\x02");
    // Called at once, without waiting for the two frames, so the reads below also show that
    // closing does not overtake queued data.
    sim->close(1);

    const auto text = client.read();
    EXPECT_TRUE(text.text);
    EXPECT_EQ(text.payload, R"({"type":"ping"})");
    const auto binary = client.read();
    EXPECT_FALSE(binary.text);
    EXPECT_EQ(binary.payload, "\x92\x01\x02");
    EXPECT_EQ(client.read().ec, websocket::error::closed);
    ASSERT_TRUE(sim->wait_until([&] { return !sim->connection(1)->open; }));
    // Injected frames are not counted as documents, hence the 0.
    EXPECT_TRUE(log.contains("conn 1: closed after 0 documents"));
}

TEST(WsServer, OneLogLinePerClientFrame) {
    testing::LogCapture log;
    Running sim(ws_options());
    Client<false> client;
    ASSERT_FALSE(client.connect(sim->ws_port()));
    ASSERT_FALSE(client.send(kSubscribe));
    ASSERT_FALSE(client.send("not json"));
    ASSERT_FALSE(client.send(R"({"action":"auth","api_key":"secret-1"})"));
    // Waiting for the last of the three frames is enough: frames are handled in order, so the
    // earlier lines are in the log by then.
    ASSERT_TRUE(log.wait_for("conn 1: text frame {\"action\":\"auth\"", kWait));
    EXPECT_TRUE(log.contains(std::string("conn 1: text frame ") + std::string(kSubscribe)));
    EXPECT_TRUE(log.contains("conn 1: text frame not json"));
    EXPECT_TRUE(log.contains(R"(conn 1: text frame {"action":"auth","api_key":"****"})"));
    EXPECT_FALSE(log.contains("secret-1"));
}

}  // namespace
}  // namespace ostrane::relay_sim
