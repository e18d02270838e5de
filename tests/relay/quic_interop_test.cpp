#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "book.hpp"
#include "interop_documents.hpp"
#include "l2_types.hpp"
#include "quic_client.hpp"
#include "relay-sim/certs.hpp"
#include "relay-sim/control.hpp"
#include "relay-sim/documents.hpp"
#include "relay-sim/session.hpp"
#include "relay_client_fixture.hpp"
#include "support/child_process.hpp"
#include "support/local_tcp_client.hpp"
#include "tunnel_client.hpp"

// The QUIC relay client and the tunnel client against a relay built on quic-go instead of our
// own QUIC layer: a mistake our client shares with our simulated relay shows only against
// another implementation of QUIC.
namespace ostrane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kKey = "interop-key";
constexpr const char* kStopped = R"(code 0 remote true reason "shutdown")";
constexpr const char* kRelayClosed = R"(code 7 remote false reason "relay going away")";
// The length the relay's refused streams announce, one more than the client accepts. quic-go
// has sent some 100 kB of each before the client's refusal reaches it; credit for those bytes
// that the client failed to return would stall the connection well within this many.
constexpr std::size_t kRefusedLength = 1'000'001;
constexpr std::size_t kRefusedStreams = 64;
// quic-go's relay sends no datagram larger than this (see the peer program).
constexpr std::size_t kLargestDatagram = 1100;

TEST(QuicInteropPeer, TheQuicGoRelayWasBuilt) {
    // The test command installs Go and quic-go; without them the build leaves the peer out,
    // which must not pass as a skipped test.
    EXPECT_TRUE(std::filesystem::exists(OSTRANE_QUICGO_RELAY))
        << "no quic-go relay at " << OSTRANE_QUICGO_RELAY
        << ": golang-go or golang-github-lucas-clemente-quic-go-dev was missing at build time";
}

class QuicInteropBase : public testing::RelayClientFixture {
  protected:
    QuicInteropBase() : RelayClientFixture(30s) {}

    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("ostrane-quic-interop-" + std::to_string(::getpid()));
        files_ = relay_sim::make_ca(dir_ / "ca");
        ::setenv("SSL_CERT_FILE", files_.ca.c_str(), 1);
    }

    void TearDown() override {
        RelayClientFixture::TearDown();
        if (HasFailure()) {
            std::string lines;
            for (const auto& line : logs_.lines()) {
                lines += line + "\n";
            }
            ADD_FAILURE() << "the client's log:\n"
                          << lines << "the peer's output:\n"
                          << (peer_ ? peer_->output() : std::string());
        }
        peer_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Starts the quic-go program with `args` after the mode; its port.
    std::uint16_t start_peer(std::vector<std::string> argv) {
        argv.insert(argv.begin(), OSTRANE_QUICGO_RELAY);
        peer_.emplace(argv);
        auto port = peer_->wait_line("port ");
        if (!port) {
            ADD_FAILURE() << "the peer did not start:\n" << peer_->output();
            return 0;
        }
        return static_cast<std::uint16_t>(std::stoi(port->substr(5)));
    }

    // The peer's line starting with `prefix`, which must be `expected`.
    void expect_peer_line(const std::string& prefix, const std::string& expected) {
        auto line = peer_->wait_line(prefix);
        ASSERT_TRUE(line) << "no line " << prefix << " from the peer:\n" << peer_->output();
        EXPECT_EQ(*line, expected);
    }

    void expect_peer_content() {
        const auto output = peer_->output();
        EXPECT_EQ(output.find("failed"), std::string::npos) << output;
        EXPECT_EQ(output.find("unexpected"), std::string::npos) << output;
    }

    std::filesystem::path dir_;
    relay_sim::CertificateFiles files_;
    std::optional<testing::PeerProcess> peer_;
};

// ---- The relay client ----

struct RelayCase {
    const char* label;
    bool relay_closes;  // else the client stops first
    const char* host;   // a name to resolve, or an address the certificate names
    bool luld;
};

void PrintTo(const RelayCase& c, std::ostream* out) {
    *out << c.label;
}

class QuicInteropTest : public QuicInteropBase, public ::testing::WithParamInterface<RelayCase> {
  protected:
    // The simulated relay's documents for one subscription, mostly as datagrams, some on
    // streams in each way the relay may write one; then a document of 300 kB on a stream
    // followed at once by a burst of datagrams; streams the client must refuse, which must not
    // cost it flow-control credit; a document of the largest length allowed; more datagrams.
    void write_documents() {
        relay_sim::SessionOptions options;
        options.seed = 23;
        options.count = 300;
        relay_sim::Session session(options);
        session.apply(relay_sim::parse_control(R"({"action":"subscribe","symbol":"AAPL"})"));
        if (GetParam().luld) {
            session.apply(
                relay_sim::parse_control(R"({"action":"subscribe_luld","symbol":"AAPL"})"));
        }
        std::string doc;
        std::uint64_t seq = 0;
        for (std::size_t i = 0;
             session.next(doc, std::chrono::steady_clock::now()) == relay_sim::Produced::document;
             ++i) {
            auto decoded = testing::decode_document(doc);
            ASSERT_TRUE(decoded);
            seq = decoded->seq;
            char mode = 'd';
            if (std::holds_alternative<l2_types::Snapshot>(decoded->body) ||
                doc.size() > kLargestDatagram) {
                mode = 's';
            } else if (i % 50 == 7) {
                mode = 'p';
            } else if (i % 10 == 3) {
                mode = 't';
            } else if (i % 4 == 1) {
                mode = 's';
            }
            add(mode, doc, decoded->body);
        }
        ASSERT_GT(reference_.items().depth.size(), 0u);
        ASSERT_GT(reference_.items().trades.size(), 0u);
        ASSERT_EQ(reference_.items().company_info.size(), 1u);
        if (GetParam().luld) {
            ASSERT_GT(reference_.items().luld.size(), 0u);
        }

        add_status('s', ++seq, 300'000);
        for (int i = 0; i < 64; ++i) {
            add_status('d', ++seq, 200);
        }
        for (std::size_t i = 0; i < kRefusedStreams; ++i) {
            records_.emplace_back('r', std::string());
        }
        add_status('s', ++seq, 1'000'000);
        for (int i = 0; i < 16; ++i) {
            add_status('d', ++seq, 120);
        }
        add_status('s', ++seq, 120);

        testing::write_records(dir_ / "documents", records_);
    }

    void add(char mode, const std::string& doc, l2_types::L2Message body) {
        records_.emplace_back(mode, doc);
        reference_.route(client_io_, std::move(body));
    }

    void add_status(char mode, std::uint64_t seq, std::size_t size) {
        std::string doc;
        ASSERT_TRUE(relay_sim::encode_status_of_size("AAPL", seq, size, doc));
        auto decoded = testing::decode_document(doc);
        ASSERT_TRUE(decoded);
        add(mode, doc, decoded->body);
    }

    std::size_t count(char mode) const {
        std::size_t n = 0;
        for (const auto& record : records_) {
            n += record.first == mode ? 1 : 0;
        }
        return n;
    }

    void start_client(std::uint16_t port) {
        auto [stop, senders] = session(testing::roomy_capacities());
        const std::string url =
            std::string("quic://") + GetParam().host + ":" + std::to_string(port);
        run_client(quic_client::subscribe(url, "AAPL", std::string(kKey), std::move(stop),
                                          std::move(senders), GetParam().luld));
    }

    // The client's warnings and errors other than the refusals the documents ask for.
    std::vector<std::string> unexpected_problems(const std::vector<std::string>& allowed) const {
        std::vector<std::string> out;
        for (const auto& line : logs_.lines()) {
            if (!line.starts_with("WARNING") && !line.starts_with("ERROR")) {
                continue;
            }
            bool known = false;
            for (const auto& text : allowed) {
                known = known || line.find(text) != std::string::npos;
            }
            if (!known) {
                out.push_back(line);
            }
        }
        return out;
    }

    std::vector<std::pair<char, std::string>> records_;
    testing::ReferenceRouting reference_{&quic_client::dispatch_l2_message};
};

TEST_P(QuicInteropTest, EveryDocumentArrivesInOrderAndEitherSideCloses) {
    write_documents();
    ASSERT_FALSE(HasFatalFailure());
    const auto port = start_peer(
        {"relay", files_.cert.string(), files_.key.string(), (dir_ / "documents").string()});
    ASSERT_NE(port, 0);
    start_client(port);

    expect_peer_line("auth 1 ", R"(auth 1 {"action":"auth","api_key":"interop-key"})");
    expect_peer_line("subscribe 1 ", R"(subscribe 1 {"action":"subscribe","symbol":"AAPL"})");
    if (GetParam().luld) {
        expect_peer_line("control 1 ", R"(control 1 {"action":"subscribe_luld","symbol":"AAPL"})");
    }
    ASSERT_TRUE(logs_.wait_for(std::string("L2 QUIC: authenticated and subscribed to AAPL") +
                               (GetParam().luld ? " (with LULD)" : "")));

    auto& rx = *receivers_;
    expect_items(reference_.items());
    ASSERT_FALSE(HasFatalFailure()) << peer_->output();

    const auto streams = count('s') + count('t') + count('p');
    expect_peer_line("sent ", "sent " + std::to_string(count('d')) + " datagrams " +
                                  std::to_string(streams) + " streams " +
                                  std::to_string(kRefusedStreams) + " refused");
    const std::string too_large =
        "QUIC reliable stream payload too large: " + std::to_string(kRefusedLength) + " bytes";
    EXPECT_EQ(logs_.count(too_large), kRefusedStreams);
    std::vector<std::string> allowed{too_large};

    if (GetParam().relay_closes) {
        peer_->signal(SIGUSR1);
        expect_peer_line("connection-ended 1 ", std::string("connection-ended 1 ") + kRelayClosed);
        // The close surfaces as the next arrival failing, then the reconnect loop.
        const std::string read_error = "QUIC datagram read error: ";
        ASSERT_TRUE(logs_.wait_for("ERROR ostrane::quic_client: " + read_error));
        ASSERT_TRUE(logs_.wait_for(
            "WARNING ostrane::quic_client: L2 QUIC connection error for AAPL: " + read_error));
        ASSERT_TRUE(logs_.wait_for(
            "INFO ostrane::quic_client: L2 QUIC disconnected for AAPL, reconnecting in 3s..."));
        allowed.push_back(read_error);
        for (const auto& line : logs_.lines()) {
            if (line.find(read_error) != std::string::npos) {
                // The relay's code and reason reach the log.
                EXPECT_NE(line.find("relay going away"), std::string::npos) << line;
            }
        }
        // Rows of the lost connection leave the book; the next connection starts afresh.
        book::L2Book book("relay");
        for (const auto& update : reference_.items().depth) {
            book.apply(update);
        }
        ASSERT_FALSE(book.bids().empty() && book.asks().empty());
        while (!(book.bids().empty() && book.asks().empty())) {
            auto update = receive(rx.depth);
            ASSERT_TRUE(update) << "the book still holds rows of the lost connection";
            book.apply(*update);
        }
        expect_peer_line("auth 2 ", R"(auth 2 {"action":"auth","api_key":"interop-key"})");
        expect_peer_line("subscribe 2 ", R"(subscribe 2 {"action":"subscribe","symbol":"AAPL"})");
        ASSERT_TRUE(logs_.wait_for("L2 QUIC: connected to", 20s));
        stop_client();
        expect_peer_line("connection-ended 2 ", std::string("connection-ended 2 ") + kStopped);
    } else {
        stop_client();
        expect_peer_line("connection-ended 1 ", std::string("connection-ended 1 ") + kStopped);
        EXPECT_TRUE(logs_.wait_for("INFO ostrane::quic_client: L2 QUIC: shutdown signal for AAPL"));
    }
    EXPECT_TRUE(client_ended(15s));
    EXPECT_TRUE(logs_.contains("INFO ostrane::quic_client: L2 QUIC: clean disconnect for AAPL"));
    EXPECT_FALSE(rx.depth.try_receive());
    EXPECT_FALSE(rx.trades.try_receive());
    EXPECT_FALSE(rx.rt_volume.try_receive());
    EXPECT_FALSE(rx.company_info.try_receive());
    EXPECT_FALSE(rx.depth_status.try_receive());
    EXPECT_FALSE(rx.luld.try_receive());
    // Among them no gap warning: every document came, in order.
    EXPECT_TRUE(unexpected_problems(allowed).empty())
        << ::testing::PrintToString(unexpected_problems(allowed));
    expect_peer_content();
}

INSTANTIATE_TEST_SUITE_P(
    QuicGo, QuicInteropTest,
    ::testing::Values(RelayCase{"RelayClosesThenClientStops", true, "localhost", false},
                      RelayCase{"ClientStopsWithLuld", false, "127.0.0.1", true}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- The tunnel ----

// Sends `bytes` and ends its side from a thread of its own while reading everything that comes
// back until the tunnel ends the other side (or 30 s of silence).
std::string exchange(testing::LocalTcpClient& client, const std::string& bytes) {
    std::thread writer([&] {
        client.send(bytes);
        client.finish();
    });
    auto received = client.read_all();
    writer.join();
    return received;
}

// Bytes that show a reordering or a lost piece wherever it happens.
std::string pattern(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

constexpr const char* kGreeting = "hello from echo\n";

class QuicInteropTunnelTest : public QuicInteropBase {
  protected:
    std::uint16_t start_tunnel(std::uint16_t peer_port) {
        auto [writer, reader] = runtime::make_stop_signal(false);
        stop_.emplace(std::move(writer));
        auto started = client_io_.run(tunnel_client::start_tunnel(
            "127.0.0.1:0", "quic://localhost:" + std::to_string(peer_port), "tunnel-key", "echo",
            std::move(reader)));
        if (auto* error = std::get_if<tunnel_client::Error>(&started)) {
            ADD_FAILURE() << error->describe();
            return 0;
        }
        return std::get<asio::ip::tcp::endpoint>(started).port();
    }

    // One local connection through the tunnel: what came back must be the greeting, then the
    // bytes sent.
    void expect_echo(std::uint16_t port, const std::string& bytes) {
        testing::LocalTcpClient client(port);
        ASSERT_TRUE(client.connected());
        const auto received = exchange(client, bytes);
        ASSERT_EQ(received.size(), bytes.size() + std::string(kGreeting).size());
        EXPECT_TRUE(received == kGreeting + bytes) << "the echoed bytes differ";
    }
};

TEST_F(QuicInteropTunnelTest, BytesCrossBothWaysIntactAcrossALostConnectionUntilTheStop) {
    const auto peer_port = start_peer({"tunnel", files_.cert.string(), files_.key.string()});
    ASSERT_NE(peer_port, 0);
    const auto port = start_tunnel(peer_port);
    ASSERT_NE(port, 0);

    // Two local connections at once, one of them large, on one QUIC connection.
    std::thread large([&] { expect_echo(port, pattern(8 * 1024 * 1024, 1)); });
    expect_echo(port, pattern(1000, 2));
    large.join();
    ASSERT_FALSE(HasFatalFailure()) << peer_->output();
    expect_peer_line("auth 1 ", R"(auth 1 {"action":"auth","api_key":"tunnel-key"})");
    EXPECT_EQ(peer_->lines("service 1 ").size(), 2u) << peer_->output();
    EXPECT_EQ(peer_->lines("service 1 {\"service\":\"echo\"}").size(), 2u) << peer_->output();
    ASSERT_TRUE(peer_->wait_line("echoed 1 8388608")) << peer_->output();
    EXPECT_EQ(peer_->lines("tunnel-connected ").size(), 1u) << peer_->output();

    // The relay ends the connection: the next local connection makes a new one.
    peer_->signal(SIGUSR1);
    expect_peer_line("tunnel-ended 1 ", std::string("tunnel-ended 1 ") + kRelayClosed);
    expect_echo(port, pattern(100'000, 3));
    EXPECT_TRUE(logs_.contains(
        "INFO ostrane::tunnel_client: Tunnel QUIC connection lost, reconnecting..."));
    expect_peer_line("auth 2 ", R"(auth 2 {"action":"auth","api_key":"tunnel-key"})");

    stop_client();
    expect_peer_line("tunnel-ended 2 ", std::string("tunnel-ended 2 ") + kStopped);
    EXPECT_TRUE(logs_.wait_for("INFO ostrane::tunnel_client: Tunnel accept loop shutting down"));
    EXPECT_FALSE(logs_.contains("WARNING ostrane::tunnel_client"));
    expect_peer_content();
}

}  // namespace
}  // namespace ostrane
