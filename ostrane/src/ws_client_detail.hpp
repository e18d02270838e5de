#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "relay_protocol.hpp"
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

// What the session does after an attempt.
enum class Step { end, reconnect, retry_quietly };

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

// One connection to the relay, from name resolution to its loss or the end of the session.
boost::asio::awaitable<Step> attempt_plain(SessionState& session, const Url& url);
boost::asio::awaitable<Step> attempt_tls(SessionState& session, const Url& url);

}  // namespace ostrane::ws_client::detail
