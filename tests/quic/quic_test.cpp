// The QUIC layer against itself on loopback: real sockets, real TLS with verification against
// a throwaway CA, the client on one side and the server endpoint on the other.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <atomic>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quic/dialer.hpp"
#include "quic/server.hpp"

namespace ostrane::quic {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

// ALPN name that start_server() gives the server and client_options() gives the client. A
// handshake needs both sides to agree on it, so a test that wants a refusal overrides the client's
// copy.
constexpr const char* kAlpn = "ostrane-test";

// Command output goes to /dev/null, so the command text is what a failure message shows. ASSERT_EQ
// returns from this function alone: a failed command marks the test as failed, but the caller
// carries on with its next command.
void shell(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A CA trusted through SSL_CERT_FILE with a server certificate for localhost and 127.0.0.1,
// and a second CA nobody trusts that signs an otherwise identical certificate.
struct Pki {
    // Empty means no files exist yet. SetUpTestSuite() reads that as the signal to create them,
    // and TearDownTestSuite() restores it after deleting the directory.
    std::filesystem::path dir;

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Writes <name>-ca.* and <name>-server.* in three dependent steps: a self-signed CA, a server
    // key with its signing request, then the certificate the CA signs from that request.
    // server.ext must already be in dir, because the last step reads it.
    void make_ca(const std::string& name) {
        shell(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
            " -subj '/CN=" +
            name + " test CA' -keyout " + path(name + "-ca.key") + " -out " +
            path(name + "-ca.pem") +
            " -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign");
        // The subject is the same under every CA, so certificates from two CAs differ in their
        // issuer and key but not in the names they claim.
        shell(
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
            " -subj /CN=localhost -keyout " +
            path(name + "-server.key") + " -out " + path(name + "-server.csr"));
        // The names and key usages come from server.ext at signing time; the request carries none.
        // -CAcreateserial makes the serial number file, which a freshly made CA does not have yet.
        shell("openssl x509 -req -days 2 -in " + path(name + "-server.csr") + " -CA " +
              path(name + "-ca.pem") + " -CAkey " + path(name + "-ca.key") +
              " -CAcreateserial -extfile " + path("server.ext") + " -out " +
              path(name + "-server.pem"));
    }

    void create() {
        // mkdtemp() replaces the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/ostrane-quic-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before make_ca() starts an openssl process that reads it.
        std::ofstream(dir / "server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                             "basicConstraints=CA:FALSE\n"
                                             "keyUsage=critical,digitalSignature\n"
                                             "extendedKeyUsage=serverAuth\n";
        make_ca("trusted");
        make_ca("stranger");
    }
};

// One instance for the whole process, built on first use. The static suite hooks and the helpers
// of every fixture derived from QuicTest reach the same directory through it.
Pki& pki() {
    static Pki instance;
    return instance;
}

// Base fixture: a two-thread io_context runs the coroutines while the test body stays on the main
// thread and blocks in run() or failure() for results. Servers and connections made in a test body
// are locals, so the body's handles go away before the destructor below stops the pool.
class QuicTest : public ::testing::Test {
  protected:
    // Runs once for each suite, derived fixtures included, and before the suite's first fixture
    // object exists. The environment is therefore changed while no pool thread of this fixture is
    // running that could read it.
    static void SetUpTestSuite() {
        if (pki().dir.empty()) {
            pki().create();
        }
        // The machine may point SSL_CERT_FILE at the system bundle; these tests trust only
        // their own CA besides the system roots.
        setenv("SSL_CERT_FILE", pki().path("trusted-ca.pem").c_str(), 1);
    }

    static void TearDownTestSuite() {
        std::filesystem::remove_all(pki().dir);
        // Clearing the path makes the next suite generate a new set of certificates; otherwise it
        // would go on using paths to deleted files.
        pki().dir.clear();
    }

    // The work guard keeps io_.run() from returning while nothing is queued, as between two run()
    // calls. With two threads, coroutines spawned directly on io_ can really run at the same time.
    QuicTest() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }

    // stop() abandons pending work instead of waiting for it, so a server coroutine still parked
    // in an accept or a write cannot hold up the end of a test. The threads must be joined before
    // the members go: destroying a joinable std::thread terminates the process.
    ~QuicTest() override {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    // Runs a coroutine on the two-thread pool and waits for it with a generous limit.
    template <typename T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = 120s) {
        // Blocks the calling thread, so call it from the test thread and not from a coroutine on
        // the pool, where it would take one of the two threads needed to finish the task. An
        // exception thrown by the task is rethrown by get() below.
        auto result = asio::co_spawn(io_, std::move(task), asio::use_future);
        if (result.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "timed out";
            // There is no T to return after a timeout, and the coroutine may still be using locals
            // of the test that called. Ending the process avoids unwinding underneath it.
            std::abort();
        }
        return result.get();
    }

    // Runs an operation expected to fail and returns its error text ("" if it succeeded).
    // The text is taken on the pool thread: an exception handed across threads through a
    // future is invisible to ThreadSanitizer's view of libstdc++ and reads as a race.
    template <typename T>
    std::string failure(asio::awaitable<T> task) {
        // The task goes in as a parameter, so it is moved into the wrapper's own coroutine frame
        // and lives as long as the wrapper does. Whatever the task returns on success is
        // discarded, which lets one helper serve reads, accepts and dials alike.
        return run([](asio::awaitable<T> inner) -> asio::awaitable<std::string> {
            try {
                co_await std::move(inner);
            } catch (const std::exception& e) {
                co_return e.what();
            }
            co_return "";
        }(std::move(task)));
    }

    // The ca argument picks the certificate pair by file prefix, "trusted" or "stranger". Port 0
    // lets the system choose a free port, which clients then take from local_endpoint(); a test
    // that needs a known port passes its own endpoint.
    std::unique_ptr<Server> start_server(const std::string& ca = "trusted",
                                         udp::endpoint bind = {asio::ip::make_address("127.0.0.1"),
                                                               0}) {
        ServerOptions options;
        options.cert_file = pki().path(ca + "-server.pem");
        options.key_file = pki().path(ca + "-server.key");
        options.alpn = kAlpn;
        return std::make_unique<Server>(io_.get_executor(), bind, options);
    }

    // The name is what the certificate is checked against, separate from the address dialled:
    // "localhost" matches the DNS entry in server.ext although the packets go to 127.0.0.1. Static
    // because connect_to() uses it in a default argument, where a non-static member cannot be
    // called.
    static DialOptions client_options(const std::string& name = "localhost") {
        DialOptions options;
        options.server_name = name;
        options.alpn = kAlpn;
        return options;
    }

    // The server is held by reference and must outlive the awaitable, which does not start until
    // it is awaited or spawned. The options are a copy in the coroutine frame, so a temporary is
    // fine there.
    asio::awaitable<std::shared_ptr<Connection>> connect_to(
        const Server& server, DialOptions options = client_options()) {
        co_return co_await dial(io_.get_executor(), server.local_endpoint(), options);
    }

    // A client connection and the server's side of it.
    std::pair<std::shared_ptr<Connection>, std::shared_ptr<ServerConnection>> pair(Server& server) {
        // The client finishes dialling before accept() is called, so the server completes a
        // handshake without anyone waiting in accept(). The two results belong together as long as
        // no other connection to this server is waiting to be accepted.
        auto client = run(connect_to(server));
        auto accepted = run(server.accept());
        return {client, accepted};
    }

    // A loopback port nobody listens on.
    static udp::endpoint unused_port() {
        // Binding to port 0 makes the system pick a free port. The endpoint is copied out before
        // the socket closes on return, which frees the port again, so a test can leave it closed
        // or bind a server to it later.
        asio::io_context scratch;
        udp::socket socket(scratch, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        return socket.local_endpoint();
    }

    // Declared before the guard and the threads, so it is constructed before they use it and
    // destroyed after them.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Repeatable test bytes that expose lost, repeated or shifted data. With seed 7 they start 7, 38,
// 69, and at index 8 the sum 255 wraps to 4. The sequence repeats every 251 bytes, which does not
// line up with power-of-two buffers. Seeds 0 to 250 give different sequences; 251 gives the same
// one as 0.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 7) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
    }
    return bytes;
}

// A template so that it takes both kinds of stream handle. The handle is passed by value: the
// coroutine frame then keeps the stream alive even if the caller drops its own. A read of 0 bytes
// means the peer finished the stream; errors pass through to the caller.
template <typename StreamPtr>
asio::awaitable<std::vector<std::uint8_t>> read_to_end(StreamPtr stream) {
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
        const std::size_t n = co_await stream->read_some(chunk);
        if (n == 0) {
            co_return all;
        }
        all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

// Sends each chunk back before reading the next, so it holds at most 64 KiB and stops reading when
// the peer stops taking the echo. Its own end of stream goes out after the peer's end was seen, so
// empty input gives an empty, finished reply.
asio::awaitable<void> echo(std::shared_ptr<Stream> stream) {
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
        const std::size_t n = co_await stream->read_some(chunk);
        if (n == 0) {
            break;
        }
        co_await stream->write_all(std::span(chunk.data(), n));
    }
    co_await stream->finish();
}

// Sends `data` on a fresh stream and reads back everything the server echoes.
asio::awaitable<std::vector<std::uint8_t>> round_trip(std::shared_ptr<Connection> connection,
                                                      std::vector<std::uint8_t> data) {
    auto stream = co_await connection->open_bidi_stream();
    // Captures nothing and takes the bytes by reference; they belong to the frame of round_trip(),
    // which stays suspended until both halves below are done.
    auto send = [](std::shared_ptr<Stream> s,
                   const std::vector<std::uint8_t>& bytes) -> asio::awaitable<void> {
        co_await s->write_all(bytes);
        co_await s->finish();
    };
    // Writing and reading have to overlap. If all 5,000,000 bytes were written first, the unread
    // echo would fill its window, the server would stop reading, and the write would wait for
    // ever. The write half yields void, so the combined result is just the bytes read.
    co_return co_await (send(stream, data) && read_to_end(stream));
}

// Test tables print as their row labels in test names and failure messages.
template <typename Case>
requires requires(const Case& c) {
    // Limits the template to types with a label member. gtest finds it by argument-dependent
    // lookup, so the case types must stay in this namespace.
    c.label;
}
void PrintTo(const Case& row, std::ostream* out) {
    *out << row.label;
}

// ---- Handshake and certificate verification ----

struct HandshakeCase {
    const char* label;
    // File prefix handed to start_server(); it decides which CA signed the server's certificate.
    const char* server_ca;
    const char* server_name;
    // Offered by the client. The server side keeps kAlpn in every row.
    const char* alpn;
    const char* failure;  // nullptr: the handshake succeeds
};

class Handshake : public QuicTest, public ::testing::WithParamInterface<HandshakeCase> {};

// A failing row is matched as a substring, so the table may give only the part of the message that
// matters, such as "does not match" for the wrong IP address.
TEST_P(Handshake, SucceedsOrFailsWithAClearReason) {
    const auto& c = GetParam();
    auto server = start_server(c.server_ca);
    auto options = client_options(c.server_name);
    options.alpn = c.alpn;
    if (c.failure == nullptr) {
        auto connection = run(connect_to(*server, options));
        EXPECT_FALSE(connection->is_closed());
        EXPECT_EQ(connection->remote_endpoint(), server->local_endpoint());
        auto accepted = run(server->accept());
        EXPECT_FALSE(accepted->is_closed());
        // Just the address is compared: the client's port is picked by the system and not known
        // here.
        EXPECT_EQ(accepted->remote_endpoint().address(), asio::ip::make_address("127.0.0.1"));
    } else {
        const std::string text = failure(connect_to(*server, options));
        EXPECT_NE(text.find(c.failure), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Quic, Handshake,
    ::testing::Values(
        HandshakeCase{"HostName", "trusted", "localhost", kAlpn, nullptr},
        HandshakeCase{"IpAddressAgainstIpSan", "trusted", "127.0.0.1", kAlpn, nullptr},
        HandshakeCase{"UntrustedIssuer", "stranger", "localhost", kAlpn,
                      "certificate verification failed: The certificate is NOT trusted."},
        HandshakeCase{"NameMismatch", "trusted", "relay.example.com", kAlpn,
                      "certificate verification failed: The certificate is NOT trusted. The "
                      "name in the certificate does not match the expected."},
        HandshakeCase{"IpAddressNotInCertificate", "trusted", "127.0.0.2", kAlpn, "does not match"},
        HandshakeCase{"AlpnRefusedByServer", "trusted", "localhost", "other-protocol",
                      "connection closed by peer (TLS alert: No supported application protocol"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(QuicTest, ClientStartedBeforeTheServerConnectsOnceItAppears) {
    const udp::endpoint target = unused_port();
    auto options = client_options();
    options.handshake_timeout = 60s;
    // Spawned directly and not through run(), which would block this thread; it is needed to start
    // the server while the dial is still trying.
    auto attempt = asio::co_spawn(io_, dial(io_.get_executor(), target, options), asio::use_future);
    // Let the first Initial hit the closed port and come back refused.
    std::this_thread::sleep_for(300ms);
    auto server = start_server("trusted", target);
    ASSERT_EQ(attempt.wait_for(120s), std::future_status::ready);
    auto connection = attempt.get();
    EXPECT_FALSE(connection->is_closed());
    run(server->accept());
}

// The refusal must not end the attempt at once, since the test above relies on retrying. It is
// remembered instead and named in the error when the 1.5 seconds are over.
TEST_F(QuicTest, HandshakeTimeoutNamesTheRefusedPort) {
    auto options = client_options();
    options.handshake_timeout = 1500ms;
    EXPECT_EQ(failure(dial(io_.get_executor(), unused_port(), options)),
              "handshake timeout (connection refused)");
}

TEST_F(QuicTest, ConnectIsCancelledThroughItsCancellationSlot) {
    auto options = client_options();
    // Longer than the 60 seconds the test waits for the outcome, so a handshake timeout cannot end
    // the dial first and hide a cancellation that had no effect.
    options.handshake_timeout = 120s;
    // A cancellation signal must not be emitted while the coroutine it cancels is running on
    // another thread. The coroutine runs on this strand and the emit is posted to it, so the two
    // take turns on the two-thread pool.
    auto strand = asio::make_strand(io_);
    asio::cancellation_signal signal;
    std::promise<std::string> outcome;
    asio::co_spawn(
        strand, dial(io_.get_executor(), unused_port(), options),
        asio::bind_cancellation_slot(signal.slot(), [&outcome](std::exception_ptr error, auto) {
            try {
                if (error) {
                    std::rethrow_exception(error);
                }
                outcome.set_value("connected");
            } catch (const boost::system::system_error& e) {
                // Cancellation becomes a fixed word. Any other ending keeps its own text, so a
                // mismatch at the bottom shows what really happened.
                outcome.set_value(e.code() == asio::error::operation_aborted ? "aborted"
                                                                             : e.what());
            } catch (const std::exception& e) {
                outcome.set_value(e.what());
            }
        }));
    std::this_thread::sleep_for(200ms);
    // Terminal is the cancellation type that a coroutine started with co_spawn reacts to by
    // default; weaker types would be filtered out.
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(result.get(), "aborted");
}

// ---- Streams ----

class Echo : public QuicTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(Echo, BidirectionalStreamCarriesEverythingBothWays) {
    auto server = start_server();
    auto [client, accepted] = pair(*server);
    // The lambda itself is passed, not the awaitable from calling it: co_spawn keeps the function
    // object, and with it the captured connection, alive until the coroutine ends. Because of
    // asio::detached an exception in here is dropped, so a server-side failure shows up as the
    // client's read failing or timing out.
    asio::co_spawn(
        io_,
        [accepted = accepted]() -> asio::awaitable<void> {
            co_await echo(co_await accepted->accept_bidi_stream());
        },
        asio::detached);
    const auto data = pattern(GetParam());
    EXPECT_EQ(run(round_trip(client, data)), data);
}

// Sizes past the stream window (512 KiB) and the connection window (2 MiB) only arrive if
// credit is returned as the reader consumes data.
INSTANTIATE_TEST_SUITE_P(Quic, Echo, ::testing::Values(0, 1, 1'000'000, 5'000'000));

TEST_F(QuicTest, ParallelStreamsFromSeveralThreads) {
    auto server = start_server();
    auto [client, accepted] = pair(*server);
    constexpr int kStreams = 8;
    asio::co_spawn(
        io_,
        [accepted = accepted]() -> asio::awaitable<void> {
            for (int i = 0; i < kStreams; ++i) {
                // Each stream gets its own echo coroutine, so the loop returns to accepting at
                // once and the eight streams are served side by side.
                asio::co_spawn(co_await asio::this_coro::executor,
                               echo(co_await accepted->accept_bidi_stream()), asio::detached);
            }
        },
        asio::detached);
    std::vector<std::future<std::vector<std::uint8_t>>> results;
    for (int i = 0; i < kStreams; ++i) {
        // The dials are done; these coroutines all use the one client connection and are spawned
        // straight on io_, so both pool threads can work on it at the same time. The stream number
        // is the seed, so bytes that end up on the wrong stream fail the comparison below.
        results.push_back(asio::co_spawn(
            io_, round_trip(client, pattern(64 * 1024, static_cast<std::uint8_t>(i))),
            asio::use_future));
    }
    for (int i = 0; i < kStreams; ++i) {
        ASSERT_EQ(results[i].wait_for(120s), std::future_status::ready);
        EXPECT_EQ(results[i].get(), pattern(64 * 1024, static_cast<std::uint8_t>(i)));
    }
}

TEST_F(QuicTest, ManyUniStreamsArriveInOrder) {
    auto server = start_server();
    auto [client, accepted] = pair(*server);
    // More streams than the initial stream limit and more bytes than the connection window:
    // both kinds of credit must come back as the client reads.
    constexpr std::uint32_t kStreams = 1200;
    // 1200 streams of 4096 bytes plus a 4-byte index make 4,920,000 bytes, over twice the 2 MiB
    // connection window.
    constexpr std::size_t kPayload = 4096;
    asio::co_spawn(
        io_,
        [accepted = accepted]() -> asio::awaitable<void> {
            for (std::uint32_t i = 0; i < kStreams; ++i) {
                auto stream = co_await accepted->open_uni_stream();
                std::vector<std::uint8_t> document =
                    pattern(kPayload, static_cast<std::uint8_t>(i));
                // The stream number goes in front, high byte first: 1199 is sent as 00 00 04 AF.
                // The pattern alone cannot identify a stream, because its one-byte seed starts
                // again at 0 when i reaches 256.
                const std::uint8_t index[4] = {
                    static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                    static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
                document.insert(document.begin(), index, index + 4);
                co_await stream->write_all(document);
                co_await stream->finish();
            }
        },
        asio::detached);
    // The lambda is called at once, so its captures sit in a temporary. That works because run()
    // blocks inside the same expression, and the temporary lives until the expression ends.
    run([client = client]() -> asio::awaitable<void> {
        for (std::uint32_t i = 0; i < kStreams; ++i) {
            auto stream = co_await client->accept_uni_stream();
            std::uint8_t index[4];
            co_await stream->read_exact(index);
            const std::uint32_t got = (std::uint32_t{index[0]} << 24) |
                                      (std::uint32_t{index[1]} << 16) |
                                      (std::uint32_t{index[2]} << 8) | index[3];
            // Streams must be accepted in the order they were opened. EXPECT is used here because
            // ASSERT expands to a plain return, which a coroutine does not allow.
            EXPECT_EQ(got, i);
            EXPECT_EQ(co_await read_to_end(stream),
                      pattern(kPayload, static_cast<std::uint8_t>(i)));
        }
    }());
}

TEST_F(QuicTest, DroppingHalfReadStreamsDoesNotStallTheConnection) {
    auto server = start_server();
    auto [client, accepted] = pair(*server);
    // More streams than the stream limit and eight times the connection window, each
    // dropped after one byte: only credit for what was never read lets the last one through.
    constexpr int kDropped = 1100;
    asio::co_spawn(
        io_,
        [accepted = accepted]() -> asio::awaitable<void> {
            const auto bulk = pattern(16 * 1024);
            for (int i = 0; i < kDropped; ++i) {
                auto stream = co_await accepted->open_uni_stream();
                // Caught for each stream separately, so a stream the client stopped reading does
                // not keep the later ones from being opened.
                try {
                    co_await stream->write_all(bulk);
                    co_await stream->finish();
                } catch (const Error&) {
                    // The client stopped reading: expected.
                }
            }
            auto last = co_await accepted->open_uni_stream();
            co_await last->write_all(std::string_view("done"));
            co_await last->finish();
        },
        asio::detached);
    run([client = client]() -> asio::awaitable<void> {
        for (int i = 0; i < kDropped; ++i) {
            auto stream = co_await client->accept_uni_stream();
            // The handle goes out of scope at the end of each pass, which drops the stream with up
            // to 16 KiB less one byte unread.
            co_await stream->read_byte();
        }
        auto last = co_await client->accept_uni_stream();
        const auto text = co_await read_to_end(last);
        EXPECT_EQ(std::string(text.begin(), text.end()), "done");
    }());
}

struct FinishedStreamCase {
    const char* label;
    bool read_whole;  // else dropped after its first byte, its end already sent
};

void PrintTo(const FinishedStreamCase& c, std::ostream* os) {
    *os << c.label;
}

class FinishedStreams : public QuicTest,
                        public ::testing::WithParamInterface<FinishedStreamCase> {};

// A relay sends one document per stream all day: every finished stream the client let go of
// must leave the library too, however the client let go of it.
TEST_P(FinishedStreams, LeaveNoStateBehind) {
    auto server = start_server();
    auto [client, accepted] = pair(*server);
    // Large against the 10 streams tolerated at the end: leaking just one stream in a hundred
    // would leave 30.
    constexpr int kStreams = 3000;
    asio::co_spawn(
        io_,
        [accepted = accepted]() -> asio::awaitable<void> {
            const auto document = pattern(200);
            for (int i = 0; i < kStreams; ++i) {
                auto stream = co_await accepted->open_uni_stream();
                try {
                    co_await stream->write_all(document);
                    co_await stream->finish();
                } catch (const Error&) {
                    // The client stopped reading before the end arrived: expected.
                }
            }
        },
        asio::detached);
    run([client = client, read_whole = GetParam().read_whole]() -> asio::awaitable<void> {
        for (int i = 0; i < kStreams; ++i) {
            auto stream = co_await client->accept_uni_stream();
            if (read_whole) {
                EXPECT_EQ((co_await read_to_end(stream)).size(), 200u);
            } else {
                co_await stream->read_byte();
            }
        }
    }());
    // Closing a stream may wait for the last acknowledgements: allow it time, not streams.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polled from the test thread, as closing goes on in the pool after the reading coroutine has
    // returned. The count is read once more below, so running out of time fails there with the
    // actual number.
    while (client->live_streams() > 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(client->live_streams(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Quic, FinishedStreams,
                         ::testing::Values(FinishedStreamCase{"ReadToTheEnd", true},
                                           FinishedStreamCase{"DroppedUnread", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// A reader that stops taking anything while the peer floods datagrams and streams: what waits
// for it stays within a few MB (droppable datagrams are dropped, streams are held back by
// flow control) instead of growing with the flood.
TEST_F(QuicTest, StalledReaderCostsABoundedAmount) {
    auto server = start_server();
    auto [client, accepted] = pair(*server);
    // 8000 datagrams of 1000 bytes exceed the 5 MiB bound by themselves, so it holds only if some
    // are dropped. The 40 streams add 4000 KiB, about twice the connection window, so with nobody
    // reading the sender must end up waiting.
    constexpr int kDatagrams = 8000;
    constexpr int kStreams = 40;
    // Shared between the sender coroutine and the test thread. The shared pointers keep both flags
    // valid whichever of the two finishes first.
    auto datagrams_sent = std::make_shared<std::atomic<bool>>(false);
    auto sender_ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        io_,
        [accepted = accepted, datagrams_sent, sender_ended]() -> asio::awaitable<void> {
            const auto datagram = pattern(1000);
            for (int i = 0; i < kDatagrams; ++i) {
                accepted->send_datagram(datagram);
            }
            datagrams_sent->store(true);
            const auto document = pattern(100 * 1024);
            // Wraps the whole loop, not one stream: the expected error here is the closed
            // connection, after which no further stream could be opened.
            try {
                for (int i = 0; i < kStreams; ++i) {
                    auto stream = co_await accepted->open_uni_stream();
                    co_await stream->write_all(document);
                    co_await stream->finish();
                }
            } catch (const Error&) {
                // The connection closed under a write held back by flow control: expected.
            }
            // Reached after a normal end and after the expected error alike, so it tells that the
            // coroutine is no longer parked in a write.
            sender_ended->store(true);
        },
        asio::detached);
    // Until the flood has stopped arriving: everything sent or held back, and no change for a
    // second. On a loaded machine the first bytes may take longer than that to show up.
    std::size_t waiting = 0;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    // Counts polls in a row with the same value; any change sets it back to 0. 100 equal polls 10
    // ms apart make the quiet second. If that never comes, the loop gives up after 60 seconds and
    // the last value read is checked.
    for (int unchanged = 0; std::chrono::steady_clock::now() < give_up;) {
        std::this_thread::sleep_for(10ms);
        const std::size_t now = client->received_bytes_waiting();
        unchanged = now == waiting ? unchanged + 1 : 0;
        waiting = now;
        if (unchanged >= 100 && waiting > 0 && datagrams_sent->load()) {
            break;
        }
    }
    EXPECT_GT(waiting, 0u);
    EXPECT_LE(waiting, 5u * 1024 * 1024);
    // The sender is still held back by flow control, and its frame holds the connection that
    // would wake it: closing the connection lets it end instead of leaking with it.
    accepted->close(0, "done");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!sender_ended->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(sender_ended->load());
}

struct EarlyEndCase {
    const char* label;
    bool bidi;
};

class EarlyEnd : public QuicTest, public ::testing::WithParamInterface<EarlyEndCase> {};

TEST_P(EarlyEnd, ReadExactOnAStreamEndedEarlyFails) {
    auto server = start_server();
    auto [client, accepted] = pair(*server);
    // One coroutine plays both ends in turn. That cannot deadlock because the few bytes written
    // fit in the flow control windows and no write has to wait for a reader.
    const std::string text =
        run([&, client = client, accepted = accepted]() -> asio::awaitable<std::string> {
            std::uint8_t four[4];
            try {
                if (GetParam().bidi) {
                    auto mine = co_await client->open_bidi_stream();
                    // A peer learns of a stream when the first frame for it arrives, so the client
                    // has to send something before accept_bidi_stream() can return.
                    co_await mine->write_all(std::string_view("?"));
                    auto theirs = co_await accepted->accept_bidi_stream();
                    co_await theirs->write_all(std::string_view("ab"));
                    co_await theirs->finish();
                    co_await mine->read_exact(four);
                } else {
                    auto theirs = co_await accepted->open_uni_stream();
                    co_await theirs->write_all(std::string_view("ab"));
                    co_await theirs->finish();
                    auto mine = co_await client->accept_uni_stream();
                    co_await mine->read_exact(four);
                }
            } catch (const Error& error) {
                co_return error.what();
            }
            // Gives the comparison below a readable text if read_exact() succeeds by mistake.
            co_return "no error";
        }());
    EXPECT_EQ(text, "stream ended after 2 of 4 bytes");
}

INSTANTIATE_TEST_SUITE_P(Quic, EarlyEnd,
                         ::testing::Values(EarlyEndCase{"Bidirectional", true},
                                           EarlyEndCase{"Unidirectional", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(QuicTest, ReadByteReadsALineOneByteAtATime) {
    auto server = start_server();
    auto [client, accepted] = pair(*server);
    asio::co_spawn(
        io_,
        [accepted = accepted]() -> asio::awaitable<void> {
            auto stream = co_await accepted->accept_bidi_stream();
            co_await stream->read_byte();
            // The text goes on past the newline so that the client has to stop at the right byte,
            // with more data already on its way.
            co_await stream->write_all(std::string_view("{\"status\":\"ok\"}\nrest"));
        },
        asio::detached);
    const std::string line = run([client = client]() -> asio::awaitable<std::string> {
        auto stream = co_await client->open_bidi_stream();
        co_await stream->write_all(std::string_view("x"));
        std::string text;
        for (;;) {
            const char c = static_cast<char>(co_await stream->read_byte());
            if (c == '\n') {
                co_return text;
            }
            text += c;
        }
    }());
    EXPECT_EQ(line, "{\"status\":\"ok\"}");
}

// ---- Datagrams ----

TEST_F(QuicTest, DatagramsFromServerToClient) {
    auto server = start_server();
    auto [client, accepted] = pair(*server);
    const std::size_t limit = accepted->max_datagram_payload();
    EXPECT_GE(limit, 1000u);
    EXPECT_LE(limit, 1150u);
    // One byte over the limit is refused with false. The limit itself is the last entry in the
    // sizes below, so both sides of the boundary are covered.
    EXPECT_FALSE(accepted->send_datagram(std::vector<std::uint8_t>(limit + 1)));

    const std::vector<std::size_t> sizes = {1, 60, 100, 500, limit};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // An ASSERT, because a datagram that was never sent would leave the receive loop waiting
        // until run() aborts the process. The index is the seed, so a datagram out of order does
        // not match.
        ASSERT_TRUE(accepted->send_datagram(pattern(sizes[i], static_cast<std::uint8_t>(i))));
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Loopback keeps order and loses nothing at this pace.
        EXPECT_EQ(run(client->receive_datagram()), pattern(sizes[i], static_cast<std::uint8_t>(i)));
    }
}

TEST_F(QuicTest, ACancelledDatagramWaitLosesNothing) {
    auto server = start_server();
    auto [client, accepted] = pair(*server);
    auto timed_out = run([client = client]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        // The first to finish wins and the other is cancelled. Index 1 is the timer, which must
        // win as nothing has been sent yet. The datagram sent afterwards has to reach the new wait
        // and not be lost to the cancelled one.
        auto winner =
            co_await (client->receive_datagram() || timer.async_wait(asio::use_awaitable));
        co_return winner.index() == 1;
    }());
    EXPECT_TRUE(timed_out);
    ASSERT_TRUE(accepted->send_datagram(pattern(80)));
    EXPECT_EQ(run(client->receive_datagram()), pattern(80));
}

// ---- Closing ----

// An ended connection leaves nothing behind on either side: once both ends are closed and the
// handles dropped, an io_context with no other work runs out of it (a connection's timer
// waiting for ever kept every connection, its buffers and its socket, for the life of the
// program).
TEST_F(QuicTest, EndedConnectionsLeaveNoWorkBehind) {
    // A separate io_context, because the fixture's work guard would keep its own from ever running
    // out of work. It runs on the test thread alone, which is why a plain bool is enough for the
    // flag below.
    asio::io_context io;
    ServerOptions options;
    options.cert_file = pki().path("trusted-server.pem");
    options.key_file = pki().path("trusted-server.key");
    options.alpn = kAlpn;
    auto server = std::make_unique<Server>(
        io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), options);
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto client =
                co_await dial(io.get_executor(), server->local_endpoint(), client_options());
            auto accepted = co_await server->accept();
            client->close(0, "bye");
            try {
                // Waits for the client's close to arrive, which ends this call with an exception.
                // The server is closed after that, and both connection handles are dropped when
                // the coroutine ends.
                co_await accepted->accept_bidi_stream();
            } catch (const std::exception&) {
            }
            server->close();
            ended = true;
        },
        asio::detached);
    // Returns early once no work is left, and stopped() is then true; if the minute runs out
    // first, it is false. The Server object still exists at this point, so its close() has to
    // release the pending work, not its destructor.
    io.run_for(60s);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(io.stopped()) << "work left behind a minute after both ends closed";
}

struct ClientCloseCase {
    const char* label;
    std::uint64_t code;
    const char* reason;
    bool drop_at_once;  // the handle goes away right after close()
};

class ClientClose : public QuicTest, public ::testing::WithParamInterface<ClientCloseCase> {};

TEST_P(ClientClose, ReachesTheServerWithCodeAndReason) {
    const auto& c = GetParam();
    auto server = start_server();
    auto [client, accepted] = pair(*server);
    client->close(c.code, c.reason);
    EXPECT_TRUE(client->is_closed());
    if (c.drop_at_once) {
        // Drops the test's last handle to the client connection. The close frame must still go out
        // with its code and reason.
        client.reset();
    }
    // Also serves as the wait for the close to arrive, so peer_close() is read after this call.
    // For code 42 and reason "bye" the text is "connection closed by peer (application code 42:
    // bye)".
    const std::string text = failure(accepted->accept_bidi_stream());
    EXPECT_EQ(text, "connection closed by peer (application code " + std::to_string(c.code) + ": " +
                        c.reason + ")");
    auto peer = accepted->peer_close();
    ASSERT_TRUE(peer.has_value());
    // Marks a close requested by the application, as opposed to one raised by the protocol, such
    // as the TLS alert in the handshake table.
    EXPECT_TRUE(peer->application);
    EXPECT_EQ(peer->code, c.code);
    EXPECT_EQ(peer->reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Quic, ClientClose,
                         ::testing::Values(ClientCloseCase{"Shutdown", 0, "shutdown", false},
                                           ClientCloseCase{"ShutdownThenDropped", 0, "shutdown",
                                                           true},
                                           ClientCloseCase{"OtherCode", 42, "bye", false}),
                         [](const auto& info) { return std::string(info.param.label); });

struct ServerCloseCase {
    const char* label;
    // True closes through the Server, which supplies its own code 0 and "server shutdown"; false
    // closes the one accepted connection with the code and reason given in the test.
    bool whole_server;
    const char* expected;
};

class ServerClose : public QuicTest, public ::testing::WithParamInterface<ServerCloseCase> {};

TEST_P(ServerClose, ClientWaitsFailWithTheReason) {
    const auto& c = GetParam();
    auto server = start_server();
    auto [client, accepted] = pair(*server);
    // failure() blocks its caller, so the wait gets a thread of its own and leaves the test thread
    // free to close the connection. The captured copy keeps the client alive for that thread.
    auto datagram = std::async(std::launch::async, [this, client = client] {
        return failure(client->receive_datagram());
    });
    // The wait is parked before the close arrives, or finds the connection closed: both end
    // the same way.
    if (c.whole_server) {
        server->close();
    } else {
        accepted->close(7, "going away");
    }
    EXPECT_EQ(datagram.get(), c.expected);
    // This wait starts after the close is known, unlike the datagram wait above. It must fail at
    // once with the same text, which close_reason() also keeps.
    EXPECT_EQ(failure(client->accept_uni_stream()), c.expected);
    EXPECT_TRUE(client->is_closed());
    EXPECT_EQ(client->close_reason(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Quic, ServerClose,
    ::testing::Values(ServerCloseCase{"OneConnection", false,
                                      "connection closed by peer (application code 7: going away)"},
                      ServerCloseCase{
                          "WholeServer", true,
                          "connection closed by peer (application code 0: server shutdown)"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ostrane::quic
