/*
 * Runs the relay's WebSocket session: subscribe() starts one coroutine on a strand and finishes
 * when that ends. Each connection attempt parses the URL again and goes over TLS or plain TCP; the
 * step it returns goes back to the reconnect loop in relay_protocol. One session state, with the
 * stop signal, the senders and the TLS context, serves every attempt. Beside that, a pacer called
 * for frames as they are read lets bytes gather in the kernel while traffic is dense.
 */
#include "ws_client.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <variant>

#include "logging.hpp"
#include "ws_client_detail.hpp"

namespace ostrane::ws_client {
namespace asio = boost::asio;
namespace urls = boost::urls;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace detail {

spdlog::logger& log() {
    static const auto logger = logging::get("ostrane::ws_client");
    return *logger;
}

struct ReadPacer::State {
    State(asio::any_io_executor executor, int socket) : timer(std::move(executor)), fd(socket) {}
    asio::steady_timer timer;
    int fd;
    bool turn_running = false;
};

namespace {
void set_low_water_mark(int fd, int bytes) {
    // A kernel that refuses the option only costs the wake-ups it would have saved.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}
}  // namespace

ReadPacer::ReadPacer(asio::any_io_executor executor, int fd)
    : state_(std::make_shared<State>(std::move(executor), fd)) {}

ReadPacer::~ReadPacer() {
    // A timer handler may already be queued without an error when the timer is cancelled, so it
    // checks fd as well. At -1 it leaves alone a descriptor number that may by then belong to
    // another socket.
    state_->fd = -1;
    state_->timer.cancel();
}

void ReadPacer::frame_read() {
    const auto now = std::chrono::steady_clock::now();
    // A frame counts as busy when it follows the last one within kReadTurn. The time is noted even
    // when nothing else happens, and a turn under way is not extended.
    const bool busy = now - last_read_ < relay_protocol::kReadTurn;
    last_read_ = now;
    if (!busy || state_->turn_running || state_->fd < 0) {
        return;
    }
    state_->turn_running = true;
    // Below the mark the kernel does not report the socket readable, so small frames gather into
    // fewer reads. The timer must lower it again, or a last short frame could wait without end.
    set_low_water_mark(state_->fd, kQuietBytes);
    state_->timer.expires_after(relay_protocol::kReadTurn);
    // The handler holds the shared state rather than this, because it may run after the pacer is
    // gone.
    state_->timer.async_wait([state = state_](boost::system::error_code ec) {
        state->turn_running = false;
        if (!ec && state->fd >= 0) {
            // Lowering the mark makes the kernel report at once what arrived meanwhile.
            set_low_water_mark(state->fd, 1);
        }
    });
}

Result<Url> parse_url(std::string_view text) {
    const auto parsed = urls::parse_uri(text);
    const auto scheme = parsed ? parsed->scheme_id() : urls::scheme::unknown;
    if (scheme != urls::scheme::ws && scheme != urls::scheme::wss) {
        if (!parsed && (text.starts_with("ws://") || text.starts_with("wss://"))) {
            return fail("invalid URL syntax");
        }
        return fail("unsupported URL scheme (expected ws:// or wss://)");
    }
    // Boost.URL 1.81 takes "ws://h:x/" as host "h", an empty port and the path "x/": a path
    // after an authority that does not start with '/' is a port that was not a number.
    const auto path = parsed->encoded_path();
    if (!path.empty() && !path.starts_with('/')) {
        return fail("invalid URL authority");
    }
    // A user name would go nowhere: the handshake has no place for it.
    if (parsed->has_userinfo() || parsed->host_type() == urls::host_type::ipvfuture) {
        return fail("invalid URL authority");
    }
    Url url;
    url.tls = scheme == urls::scheme::wss;
    // An IPv6 host loses its brackets here, because the resolver wants the bare address;
    // host_header below keeps them, as the Host field requires.
    url.host = parsed->host_address();
    if (url.host.empty()) {
        return fail("URL has no host");
    }
    // An absent port and an empty one (a colon with nothing after it) both get the scheme's
    // default.
    url.port = parsed->port().empty() ? (url.tls ? "443" : "80") : std::string(parsed->port());
    url.host_header = std::string(parsed->encoded_host_and_port());
    url.target = std::string(parsed->encoded_target());
    // A request target must start with a slash: a URL with only ?x=1 after the host asks for
    // /?x=1, and one with nothing there for /.
    if (!url.target.starts_with('/')) {
        url.target.insert(url.target.begin(), '/');
    }
    return url;
}

}  // namespace detail

namespace {

using detail::log;
using detail::parse_url;
using detail::Step;
using detail::Url;

constexpr std::string_view kGapFormat = "L2 seq gap: {} messages missed (last={}, got={})";
constexpr relay_protocol::Reconnection kReconnection{
    .shutdown_before_connect = "L2 WS task: shutdown before connect for {}",
    .reconnecting = "L2 WS disconnected for {}, reconnecting in 5s...",
    .delay = 5s,
};

class Session {
  public:
    Session(std::string symbol, std::string url, runtime::StopReader stop,
            relay_protocol::Senders senders, bool luld_wanted)
        : state_{.symbol = std::move(symbol),
                 .url = std::move(url),
                 .stop = std::move(stop),
                 .senders = std::move(senders),
                 .luld_wanted = luld_wanted,
                 .tls = detail::make_tls_context()} {}

    awaitable<void> run() {
        // The lambda holds a bare this; run_session owns a share of the Session for as long as the
        // loop runs.
        const std::function<awaitable<Step>()> attempt = [this] { return attempt_once(); };
        co_await relay_protocol::reconnect_loop(kReconnection, state_.symbol, state_.stop,
                                                state_.senders, log(), attempt);
    }

  private:
    awaitable<Step> attempt_once() {
        auto parsed = parse_url(state_.url);
        if (!parsed) {
            // The URL may carry the API key, so it goes through mask_api_key before it is logged.
            // A URL that does not parse is answered like a failed connection, not as the end of
            // the task.
            log().warn("L2 WS connect failed ({}): {}", relay_protocol::mask_api_key(state_.url),
                       parsed.error());
            co_return Step::reconnect;
        }
        if (parsed->tls) {
            co_return co_await detail::attempt_tls(state_, *parsed);
        }
        co_return co_await detail::attempt_plain(state_, *parsed);
    }

    detail::SessionState state_;
};

// A named coroutine rather than a capturing lambda: g++ 12 destroys a lambda's captures twice
// when the lambda is created in the same full expression as a co_await.
awaitable<void> run_session(std::shared_ptr<Session> session) {
    co_await session->run();
}

}  // namespace

void track_sequence(std::uint64_t& last, std::uint64_t seq) {
    relay_protocol::track_sequence(last, seq, kGapFormat, log());
}

// Not a coroutine itself: it hands back the awaitable from relay_protocol. senders is passed by
// reference and must outlive the wait for the result.
awaitable<relay_protocol::Routing> dispatch_l2_message(l2_types::L2Message message,
                                                       relay_protocol::Senders& senders) {
    return relay_protocol::dispatch(std::move(message), senders);
}

awaitable<void> replay_snapshot_entries(l2_types::Snapshot snapshot,
                                        runtime::Sender<book::DepthUpdate>& depth) {
    return relay_protocol::replay_snapshot_entries(std::move(snapshot), depth);
}

awaitable<void> subscribe(std::string symbol, std::string url, runtime::StopReader stop,
                          relay_protocol::Senders senders, bool luld_wanted) {
    // The connection and its stop watcher share state; one strand keeps them in turn.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto session = std::make_shared<Session>(std::move(symbol), std::move(url), std::move(stop),
                                             std::move(senders), luld_wanted);
    // Awaiting the spawned coroutine keeps subscribe() going until the session ends, and an
    // exception that leaves the session is rethrown here.
    co_await asio::co_spawn(strand, run_session(std::move(session)), use_awaitable);
}

}  // namespace ostrane::ws_client
