#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "relay_protocol.hpp"
#include "result.hpp"
#include "runtime/stop_signal.hpp"

namespace boost::asio::ssl {
class context;
}

// What the WebSocket client's session shares with its connection attempts. The attempts over
// a plain and over a TLS stream are compiled in files of their own (ws_client_plain.cpp,
// ws_client_tls.cpp): each stream type costs the compiler as much as the rest of the client.
namespace ostrane::ws_client::detail {

struct Url {
    bool tls = false;
    std::string host;  // without IPv6 brackets
    std::string port;
    std::string host_header;
    std::string target;  // path and query
};

// A ws:// or wss:// URL, or why it cannot be used.
Result<Url> parse_url(std::string_view text);

using relay_protocol::Step;

struct TlsContextDeleter {
    void operator()(boost::asio::ssl::context* context) const;
};
using TlsContext = std::unique_ptr<boost::asio::ssl::context, TlsContextDeleter>;

// Verifies the relay against the system's trusted roots, TLS 1.2 or later.
TlsContext make_tls_context();

struct SessionState {
    std::string symbol;
    std::string url;
    runtime::StopReader stop;
    relay_protocol::Senders senders;
    bool luld_wanted;
    TlsContext tls;
};

spdlog::logger& log();

// Reads a busy feed in turns. Every TCP segment that arrives would wake a thread, however
// briefly; while frames come faster than one a turn, the socket's low-water mark is raised so
// the kernel keeps quiet, and a timer lowers it at the end of the turn, when the kernel
// reports all that arrived meanwhile in one wake-up (and it reports early on its own if the
// data outgrows the mark). A quiet feed is read as it comes.
class ReadPacer {
  public:
    static constexpr int kQuietBytes = 64 * 1024;

    // On the executor of the connection's reads, for the socket `fd`.
    ReadPacer(boost::asio::any_io_executor executor, int fd);
    // Leaves the socket alone from here on: it may be closed and its number reused.
    ~ReadPacer();
    ReadPacer(const ReadPacer&) = delete;
    ReadPacer& operator=(const ReadPacer&) = delete;

    // After each frame read.
    void frame_read();

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::chrono::steady_clock::time_point last_read_{};
};

// One connection to the relay, from name resolution to its loss or the end of the session.
boost::asio::awaitable<Step> attempt_plain(SessionState& session, const Url& url);
boost::asio::awaitable<Step> attempt_tls(SessionState& session, const Url& url);

}  // namespace ostrane::ws_client::detail
