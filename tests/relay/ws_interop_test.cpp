/*
 * Runs the project's WebSocket client against a separate Python process that speaks the protocol
 * through the websockets library. Documents made in-process are written to a records file and also
 * routed into a reference; the peer serves the file, and what reaches the client's channels must
 * equal that reference. The peer reports what it saw as lines of text, which the tests wait for
 * and compare. The records must exist before the peer starts, and the peer must report its port
 * before the client can connect. Each scenario runs over plain ws and over TLS, and differs in
 * which side closes first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "book.hpp"
#include "interop_documents.hpp"
#include "l2_types.hpp"
#include "relay-sim/certs.hpp"
#include "relay-sim/control.hpp"
#include "relay-sim/documents.hpp"
#include "relay-sim/session.hpp"
#include "relay_client_fixture.hpp"
#include "support/child_process.hpp"
#include "ws_client.hpp"

// The client against a relay built on the websockets library instead of our own framing: a
// mistake the client shares with the simulated relay's framing shows only against another
// implementation of the protocol.
namespace ostrane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The scenario string is used twice: it goes to the peer as an argument and it picks the branch of
// checks in the test body, so both sides must know the same spelling.
struct InteropCase {
    const char* scenario;
    bool tls;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the type's namespace;
// otherwise a failing case is printed as raw bytes.
void PrintTo(const InteropCase& c, std::ostream* out) {
    *out << c.scenario << (c.tls ? " over wss" : " over ws");
}

class WsInteropTest : public testing::RelayClientFixture,
                      public ::testing::WithParamInterface<InteropCase> {
  protected:
    WsInteropTest() : RelayClientFixture(20s) {}

    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's files.
        // Cases within one process share the name, which is why TearDown removes the directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("ostrane-ws-interop-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }

    void TearDown() override {
        // The directory goes last, because the peer was given paths inside it.
        RelayClientFixture::TearDown();
        peer_.reset();
        std::filesystem::remove_all(dir_);
    }

    // The simulated relay's documents for one subscription, then two larger than 64 KiB: the
    // length of each needs the 64-bit form. The snapshot and the last large one go out in
    // fragments.
    void write_documents() {
        relay_sim::SessionOptions options;
        options.seed = 17;
        options.count = 300;
        relay_sim::Session session(options);
        session.apply(relay_sim::parse_control(R"({"action":"subscribe","symbol":"AAPL"})"));
        std::vector<std::pair<char, std::string>> documents;
        std::string doc;
        std::uint64_t last_seq = 0;
        // The session ends the loop by returning something other than a document once its limit is
        // reached.
        while (session.next(doc, std::chrono::steady_clock::now()) ==
               relay_sim::Produced::document) {
            auto decoded = testing::decode_document(doc);
            ASSERT_TRUE(decoded);
            last_seq = decoded->seq;
            // 'f' asks the peer for fragments, 'w' for a whole message.
            const bool snapshot = std::holds_alternative<l2_types::Snapshot>(decoded->body);
            documents.emplace_back(snapshot ? 'f' : 'w', doc);
            // The expected items come from ws_client's own dispatch function fed with in-process
            // decodes, so a difference later points at the transport and not at the routing rules.
            reference_.route(client_io_, decoded->body);
        }
        // Both sizes exceed 65,535, the largest value a 16-bit length can hold. The numbering
        // continues from the last session document, since a jump would count as a sequence gap.
        for (const auto& [size, mode] : {std::pair<std::size_t, char>{100'000, 'w'},
                                         std::pair<std::size_t, char>{70'000, 'f'}}) {
            ASSERT_TRUE(relay_sim::encode_status_of_size("AAPL", ++last_seq, size, doc));
            auto decoded = testing::decode_document(doc);
            ASSERT_TRUE(decoded);
            documents.emplace_back(mode, doc);
            reference_.route(client_io_, decoded->body);
        }
        // Without rows of these kinds the later comparison could pass while proving very little.
        ASSERT_GT(reference_.items().depth.size(), 0u);
        ASSERT_GT(reference_.items().trades.size(), 0u);
        ASSERT_EQ(reference_.items().company_info.size(), 1u);

        testing::write_records(dir_ / "documents", documents);
    }

    // Returns 0 on failure, which the caller must check. ADD_FAILURE is used because the ASSERT
    // macros return without a value and so do not compile in a function that returns one.
    std::uint16_t start_peer() {
        std::vector<std::string> argv{"/usr/bin/python3", OSTRANE_WEBSOCKETS_RELAY,
                                      GetParam().scenario, (dir_ / "documents").string()};
        // Only the TLS cases pass a certificate and key to the peer. OpenSSL's default verify
        // paths honour SSL_CERT_FILE, which lets this process accept a CA created a moment ago.
        if (GetParam().tls) {
            files_ = relay_sim::make_ca(dir_ / "ca");
            argv.push_back(files_.cert.string());
            argv.push_back(files_.key.string());
            ::setenv("SSL_CERT_FILE", files_.ca.c_str(), 1);
        }
        peer_.emplace(argv);
        auto port = peer_->wait_line("port ");
        if (!port) {
            ADD_FAILURE() << "the peer did not start:\n" << peer_->output();
            return 0;
        }
        // "port " is five characters long, so "port 40123" yields 40123.
        return static_cast<std::uint16_t>(std::stoi(port->substr(5)));
    }

    // The stop handle and the senders are moved into the client; the test keeps only the receiving
    // ends.
    void start_client(std::uint16_t port) {
        auto [stop, senders] = session(testing::roomy_capacities());
        const std::string url =
            std::string(GetParam().tls ? "wss://localhost:" : "ws://127.0.0.1:") +
            std::to_string(port) + "/api/ws/l2";
        run_client(ws_client::subscribe("AAPL", url, std::move(stop), std::move(senders), false));
    }

    std::filesystem::path dir_;
    relay_sim::CertificateFiles files_;
    // Empty until start_peer, because the process must not start before its records are written.
    std::optional<testing::PeerProcess> peer_;
    testing::ReferenceRouting reference_{&ws_client::dispatch_l2_message};
};

TEST(WsInteropPeer, TheWebsocketsLibraryIsInstalled) {
    // The test command installs it; a missing library must not pass as a skipped test.
    EXPECT_EQ(std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1"), 0)
        << "python3-websockets is missing for /usr/bin/python3";
}

// Shared steps come first: subscribe, then compare all items. The closing handshake is then
// checked per scenario, and finally both runs must leave empty channels and clean logs.
TEST_P(WsInteropTest, EveryDocumentArrivesInOrderAndBothClosingHandshakesComplete) {
    write_documents();
    // An ASSERT inside a helper only leaves that helper, so the test has to stop itself here.
    ASSERT_FALSE(HasFatalFailure());
    const auto port = start_peer();
    ASSERT_NE(port, 0);
    start_client(port);

    auto subscribe = peer_->wait_line("subscribe ");
    ASSERT_TRUE(subscribe) << peer_->output();
    EXPECT_EQ(*subscribe, R"(subscribe {"action":"subscribe","symbol":"AAPL"})");

    auto& rx = *receivers_;
    expect_items(reference_.items());
    ASSERT_FALSE(HasFatalFailure()) << peer_->output();

    if (std::string(GetParam().scenario) == "server-close") {
        // The peer's ping must come back as a pong with the same payload, and its text-level ping
        // as a JSON pong message.
        EXPECT_TRUE(peer_->wait_line("pong interop-ping")) << peer_->output();
        auto answer = peer_->wait_line("text-answer ");
        ASSERT_TRUE(answer) << peer_->output();
        EXPECT_EQ(*answer, R"(text-answer {"action":"pong"})");
        // The client answers the close frame with the relay's code before the TCP close.
        auto closed = peer_->wait_line("closed ");
        ASSERT_TRUE(closed) << peer_->output();
        // False in the last field means the relay sent its close frame before it received the
        // client's.
        EXPECT_EQ(*closed, "closed code 1000 rcvd 1000 sent 1000 rcvd_then_sent False");
        // A lost connection takes its rows out of the book: what follows on the depth channel
        // empties the book the documents built.
        ASSERT_TRUE(logs_.wait_for("L2 WS disconnected for AAPL"));
        // The log line is awaited first because try_receive does not wait: draining earlier could
        // miss the removals. Replaying the reference rows and then the leftovers must end with an
        // empty book.
        book::L2Book book("relay");
        for (const auto& update : reference_.items().depth) {
            book.apply(update);
        }
        for (auto update = rx.depth.try_receive(); update; update = rx.depth.try_receive()) {
            book.apply(*update);
        }
        EXPECT_TRUE(book.bids().empty() && book.asks().empty());
    } else {
        // Stopping before the peer reports that it has sent everything would cut off its run.
        ASSERT_TRUE(peer_->wait_line("sent ")) << peer_->output();
        stop_client();
        // An empty close frame from the client (no status, 1005), echoed by the relay.
        auto closed = peer_->wait_line("client-closed ");
        ASSERT_TRUE(closed) << peer_->output();
        // Here the order is reversed: True means the relay received the client's close frame first
        // and then answered it.
        EXPECT_EQ(*closed, "client-closed code 1005 rcvd 1005 sent 1005 rcvd_then_sent True");
        EXPECT_TRUE(client_ended(15s));
    }
    // For client-stop this is a second call, so stopping must stay harmless when repeated.
    stop_client();
    EXPECT_TRUE(client_ended(15s));
    // Anything still queued would be an item beyond the expected ones, such as a duplicate.
    EXPECT_FALSE(rx.depth.try_receive());
    EXPECT_FALSE(rx.trades.try_receive());
    EXPECT_FALSE(rx.rt_volume.try_receive());
    EXPECT_FALSE(rx.company_info.try_receive());
    EXPECT_FALSE(rx.depth_status.try_receive());
    const auto output = peer_->output();
    EXPECT_EQ(output.find("failed"), std::string::npos) << output;
    EXPECT_EQ(output.find("unexpected"), std::string::npos) << output;
    EXPECT_FALSE(logs_.contains("L2 WS error"));
    EXPECT_FALSE(logs_.contains("L2 seq gap"));
    EXPECT_FALSE(logs_.contains("L2 WS connect failed"));
}

INSTANTIATE_TEST_SUITE_P(Ws, WsInteropTest,
                         ::testing::Values(InteropCase{"server-close", false},
                                           InteropCase{"client-stop", false},
                                           InteropCase{"server-close", true},
                                           InteropCase{"client-stop", true}),
                         [](const auto& info) {
                             // GoogleTest does not accept a dash in a parameter name, so
                             // "server-close" over TLS becomes "Wssserverclose".
                             std::string name = info.param.tls ? "Wss" : "Ws";
                             for (const char* c = info.param.scenario; *c != 0; ++c) {
                                 if (*c != '-') {
                                     name += *c;
                                 }
                             }
                             return name;
                         });

}  // namespace
}  // namespace ostrane
