// The WebSocket client's connections over plain TCP (ws://).
#include "ws_client_connection.hpp"

namespace ostrane::ws_client::detail {
namespace {

struct PlainLayer {
    using Stream = beast::tcp_stream;
    static constexpr bool kTls = false;

    // The session goes unused, as a plain stream needs no TLS context; the parameter keeps the
    // signature the same as the TLS layer's.
    static std::shared_ptr<Connection<Stream>> make(asio::any_io_executor ex, SessionState&) {
        return std::make_shared<Connection<Stream>>(ex);
    }

    // Truncation is a TLS notion, so no error counts as one here.
    static bool truncated(const boost::system::error_code&) { return false; }
};

}  // namespace

awaitable<Step> attempt_plain(SessionState& session, const Url& url) {
    return Attempt<PlainLayer>::run(session, url);
}

}  // namespace ostrane::ws_client::detail
