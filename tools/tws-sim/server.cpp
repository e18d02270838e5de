/*
 * Runs a TCP server that speaks the TWS protocol and feeds each client from its own synthetic
 * markets. The accept loop gives every socket a strand, an id and an entry in Shared, then starts
 * a Connection. After the handshake a read loop parses messages and appends answers to an outbox,
 * while a write loop empties it and, when it is empty, takes new market messages at the set rate.
 * State used by several connections or by the caller's threads lives in Shared under one mutex;
 * everything else stays on the strand. TwsServer starts and stops this and hands out copies of the
 * counters.
 */
#include "server.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "logging.hpp"
#include "messages.hpp"
#include "net_text.hpp"
#include "tws/wire.hpp"

namespace ostrane::tws_sim {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using relay_sim::BookSide;
using relay_sim::Market;
using relay_sim::MessageKind;
using Clock = std::chrono::steady_clock;

// Makes each co_await return its error code as a value to unpack, instead of throwing, since a
// closed socket or a cancelled timer is an ordinary event here.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Market output is gathered into writes of about this size, so a burst costs few syscalls.
constexpr std::size_t kBatchBytes = 64 * 1024;
// Caps the steps of one produce() call even when they yield no bytes. The write loop then reaches
// its timer wait, and the reader gets its turn on the strand.
constexpr std::uint64_t kMaxStepsPerBatch = 4096;
// After a refusal the client gets this long to read it and hang up before the server does.
constexpr auto kLingerAfterRefusal = std::chrono::seconds(2);
// Midnight UTC of the day the simulated clock runs on (2025-01-02).
constexpr std::int64_t kFixedDay = 1735776000;
// The first order id handed out.
constexpr std::int64_t kFirstOrderId = 1;

// TWS tick types.
constexpr int kBid = 1;
constexpr int kAsk = 2;
constexpr int kLast = 4;
constexpr int kLastSize = 5;
constexpr int kVolume = 8;
constexpr int kHalted = 49;
constexpr int kRtVolume = 48;

std::shared_ptr<spdlog::logger> log() {
    return logging::get("ostrane::tws_sim");
}

// The wording for each code the server sends or --refuse-depth is likely to name. The 309 text
// with its fixed 3 serves --refuse-depth; the real limit check formats its own text with the
// configured number.
std::string error_text(int code) {
    switch (code) {
        case 200:
            return "No security definition has been found for the request";
        case 309:
            return "Max number (3) of market depth requests has been reached";
        case 317:
            return "Market depth data has been RESET. Please empty deep book contents before "
                   "applying any new entries.";
        case 322:
            return "Error processing request:-'bW' : cause - Duplicate ticker id";
        case 326:
            return "Unable to connect as the client id is already in use. Retry with a unique "
                   "client id.";
        case 354:
            return "Requested market data is not subscribed.";
        case 10092:
            return "Deep market data is not supported for this combination of security "
                   "type/exchange";
        default:
            return "Request refused by the test server";
    }
}

// "HH:MM:SS" of the market's trade clock as Unix seconds.
std::int64_t trade_seconds(const std::string& text, bool fixed_clock) {
    // Midnight UTC of the chosen day. With the real clock it is found by dropping the seconds
    // since midnight: 1735828200 % 86400 is 52200, which leaves 1735776000.
    std::int64_t day = kFixedDay;
    if (!fixed_clock) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        day = now - now % 86400;
    }
    int h = 0;
    int m = 0;
    int s = 0;
    // Text that does not hold three numbers yields midnight of the day. "14:30:05" adds 50400 +
    // 1800 + 5 = 52205 seconds.
    if (std::sscanf(text.c_str(), "%d:%d:%d", &h, &m, &s) != 3) {
        return day;
    }
    return day + h * 3600 + m * 60 + s;
}

// The time text of the server hello. The fixed clock stands at 14:30 of its day, which gives
// "20250102 14:30:00 UTC" on every run.
std::string connection_time(bool fixed_clock) {
    std::time_t now = fixed_clock ? kFixedDay + 14 * 3600 + 30 * 60 : std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the caller's struct; gmtime shares one static result, which connections on
    // different threads could overwrite for each other.
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S UTC", &tm);
    return text;
}

// Market prices are integers in units of 1/kPriceScale; the cast comes before the division so that
// the fraction is kept.
double to_price(std::int64_t scaled) {
    return static_cast<double>(scaled) / relay_sim::kPriceScale;
}

// FNV-1a, for contract ids that stay the same across runs.
std::int64_t stable_con_id(std::string_view symbol) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Taking the bytes as unsigned keeps characters above 127 from being sign-extended into the
    // upper bits of the hash.
    for (unsigned char c : symbol) {
        h = (h ^ c) * 0x100000001b3ULL;
    }
    // Brings the hash into 100000 to 900099999, which is positive and fits a 32-bit integer.
    return 100000 + static_cast<std::int64_t>(h % 900000000);
}

}  // namespace

// Declared early because Shared keeps weak pointers to connections, while Connection needs Shared
// complete.
class Connection;

// What connections share with each other and with the server object.
struct Shared {
    // The faults that can change at run time are a separate member, filled in by the TwsServer
    // constructor.
    explicit Shared(Options o) : options(std::move(o)) {}

    // Const after construction, so connections read it without the mutex.
    const Options options;

    // Guards everything below it. The condition variable is signalled after changes that a caller
    // of wait_until may be waiting for.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // The current set for new connections. Each Connection copies it once when it is built, so
    // set_faults does not alter connections already running.
    Faults faults;  // guarded
    // Client ids held by accepted connections: start_api inserts them and ~Connection takes them
    // out again.
    std::set<std::int64_t> connected_ids;
    // Counts the first startApi of each connection over the whole server, refused ones included;
    // reject_first is compared with it.
    std::uint64_t start_api_count = 0;
    // Open depth subscriptions over all connections. req_mkt_depth raises it; cancel and
    // ~Connection lower it.
    int depth_subscriptions = 0;
    std::uint64_t next_id = 1;
    struct Entry {
        ConnectionInfo info;
        // Weak, so that the entry does not keep a finished connection alive; its destructor is
        // what frees the client id and the depth slots.
        std::weak_ptr<Connection> connection;
    };
    // Entries stay after their connection has closed, so the counters can still be read and at(id)
    // works for the whole life of a Connection.
    std::map<std::uint64_t, Entry> entries;

    // Runs the change on one connection's entry under the mutex, then wakes waiters. The callback
    // must not lock the mutex itself, which is not recursive. Signalling after the unlock spares a
    // woken thread from blocking on it at once.
    template <class F>
    void update(std::uint64_t id, F&& change) {
        {
            std::lock_guard lock(mutex);
            change(entries.at(id).info);
        }
        changed.notify_all();
    }
};

// One client. A reader takes the client's messages and answers them; a single writer owns
// every byte that goes out (answers, notices and market data in batches), so nothing
// interleaves. Both run on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // The initialisers depend on the order in which the members are declared: the timers take
    // their executor from socket_, and options_ refers into the object that shared_ owns.
    Connection(tcp::socket socket, std::shared_ptr<Shared> shared, std::uint64_t id)
        : socket_(std::move(socket)),
          wake_(socket_.get_executor()),
          park_(socket_.get_executor()),
          shared_(std::move(shared)),
          options_(shared_->options),
          id_(id) {
        std::lock_guard lock(shared_->mutex);
        // Copied under the lock because set_faults may replace the original from another thread at
        // that moment.
        faults_ = shared_->faults;
        boost::system::error_code ignored;
        // Switches off Nagle's algorithm, so that a small answer leaves at once instead of waiting
        // for more data.
        socket_.set_option(tcp::no_delay(true), ignored);
    }

    // Runs when the last coroutine or posted handler lets go of the connection, and gives back
    // what it held in Shared. It takes the lock directly, because Shared::update would lock the
    // same mutex a second time.
    ~Connection() {
        log()->info("conn {}: closed", id_);
        std::lock_guard lock(shared_->mutex);
        // Set only when startApi was accepted. A connection refused for a taken id therefore does
        // not free the id of the connection that holds it.
        if (registered_id_) {
            shared_->connected_ids.erase(*registered_id_);
        }
        // Subscriptions the client did not cancel still occupy places under the server-wide depth
        // limit, so they are returned here.
        for (const auto& sub : subs_) {
            if (sub.kind == Sub::Kind::depth) {
                --shared_->depth_subscriptions;
            }
        }
        auto& entry = shared_->entries.at(id_);
        entry.info.open = false;
        entry.info.open_subscriptions = 0;
        shared_->changed.notify_all();
    }

    // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
    // the object. The pointer passed to run() lives in the coroutine and keeps the connection
    // alive; an exception leaving run() is logged here rather than thrown into the executor.
    void start() {
        asio::co_spawn(socket_.get_executor(), run(shared_from_this()), [](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& error) {
                    log()->error("connection task failed: {}", error.what());
                }
            }
        });
    }

    // Can be called from any thread: the work is posted to the strand, so it does not overlap with
    // the loops that use the socket.
    void close() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close_now(); });
    }

    // Copies both sides of a symbol's book for a caller on another thread, bids first. The copy is
    // made on the strand, so it is not taken halfway through a market step's call. The caller
    // blocks for up to five seconds and so must not occupy the only thread that runs the executor.
    // The promise is shared because the handler may still run after the caller has given up.
    std::optional<std::array<Market::Side, 2>> book(const std::string& symbol) {
        auto promise = std::make_shared<std::promise<std::optional<std::array<Market::Side, 2>>>>();
        auto future = promise->get_future();
        asio::post(socket_.get_executor(), [promise, symbol, self = shared_from_this()] {
            auto it = self->feeds_.find(symbol);
            if (it == self->feeds_.end()) {
                promise->set_value(std::nullopt);
                return;
            }
            const Market& m = *it->second.market;
            promise->set_value(
                std::array<Market::Side, 2>{m.side(BookSide::bid), m.side(BookSide::ask)});
        });
        // The executor may already have stopped; a test then gets nothing instead of a hang.
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            return std::nullopt;
        }
        return future.get();
    }

  private:
    // One open subscription of any of the three kinds. rows and the reset fields matter for depth,
    // all_last for trades, and rt_volume for market data.
    struct Sub {
        enum class Kind { depth, trades, market_data } kind = Kind::depth;
        std::int64_t req_id = 0;
        std::string symbol;
        // Positions from this number on are not sent; with 5, positions 0 to 4 are.
        int rows = 0;
        bool all_last = true;
        bool rt_volume = false;
        // Rows sent from market updates since the request or its last reset; snapshot rows are not
        // counted.
        std::uint64_t rows_since_reset = 0;
        // Empty unless the timed reset fault was set when the subscription opened.
        std::optional<Clock::time_point> next_reset;
    };

    // One market per symbol, with the trades of its current step for the RTVolume tick.
    struct Feed {
        // The book and its trade totals move together for all subscriptions of the symbol, so
        // depth, trades and volume agree with each other.
        std::unique_ptr<Market> market;
        std::int64_t last_price = 0;
        // Adds up the trade sizes until the step's RTVolume message, which reports the sum and
        // clears it along with step_trades.
        std::int64_t step_size = 0;
        int step_trades = 0;
        // Unix seconds; the RTVolume text multiplies it by 1000.
        std::int64_t last_time = 0;
    };

    // Ends the connection, on the strand. Setting closed_ first matters: closing the socket and
    // cancelling the timers wakes the waiting loops, and they test the flag to leave. The same
    // flag makes a second call harmless, which happens because the reader and the writer each
    // close on their way out.
    void close_now() {
        if (closed_) {
            return;
        }
        closed_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        wake_.cancel();
        park_.cancel();
    }

    // Queues bytes and wakes the writer; nothing is written here. If the writer is busy in
    // async_write the cancel has no wait to end, but it looks at the outbox again when that write
    // finishes.
    void send(std::string frame) {
        outbox_ += frame;
        wake_.cancel();
    }

    // An id of -1 marks a notice that belongs to no request. The layout follows version_, so the
    // version must have been agreed first.
    void send_error(std::int64_t id, int code, const std::string& text) {
        send(error_message(version_, id, code, text, now_ms()));
    }

    static std::int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // Waits until the connection is closed.
    awaitable<void> park() {
        // The timer is set to the end of time, so it ends by cancellation. The loop checks closed_
        // again in case the wake-up had another cause, and returns at once if the connection is
        // closed already.
        while (!closed_) {
            park_.expires_at(Clock::time_point::max());
            co_await park_.async_wait(nothrow);
        }
    }

    // Takes a connection from its first byte to its close: prefix, version range, deliberate
    // handshake faults, version choice, then both loops. The self argument is unused by the code
    // but holds the object alive as long as the coroutine exists.
    awaitable<void> run(std::shared_ptr<Connection> self) {
        (void)self;
        // Four bytes for "API\0" and four for the length of the version text that follows.
        std::array<char, 8> head{};
        auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(head), nothrow);
        // The explicit length of 4 keeps the NUL in the comparison; built from the bare literal,
        // the view would end after "API".
        if (ec || std::string_view(head.data(), 4) != std::string_view("API\0", 4)) {
            log()->warn("conn {}: not a TWS API client", id_);
            close_now();
            co_return;
        }
        // Stays 0 when frame_length throws, so the one test below covers both a bad header and an
        // empty text.
        std::size_t length = 0;
        try {
            length = tws::frame_length(std::string_view(head.data() + 4, 4));
        } catch (const tws::ProtocolError& e) {
            log()->warn("conn {}: {}", id_, e.what());
        }
        // The upper bound is checked before the string is allocated, since the length comes from
        // the client.
        if (length == 0 || length > 4096) {
            close_now();
            co_return;
        }
        std::string versions(length, '\0');
        auto [ec2, n2] = co_await asio::async_read(socket_, asio::buffer(versions), nothrow);
        if (ec2) {
            close_now();
            co_return;
        }
        // Parsed here but judged after the two faults, so that those act on a client with an
        // unreadable range as well.
        const auto range = parse_version_range(versions);
        if (faults_.close_in_handshake) {
            log()->info("conn {}: closing during the handshake on purpose", id_);
            close_now();
            co_return;
        }
        if (faults_.never_answer) {
            log()->info("conn {}: staying silent on purpose", id_);
            // What the client sends is read and dropped, so that its hanging up is noticed.
            std::array<char, 4096> sink{};
            for (;;) {
                auto [read_ec, ignored] =
                    co_await socket_.async_read_some(asio::buffer(sink), nothrow);
                if (read_ec) {
                    break;
                }
            }
            close_now();
            co_return;
        }
        if (!range) {
            log()->warn("conn {}: unreadable version range \"{}\"", id_, versions);
            close_now();
            co_return;
        }
        // The highest version both sides know. With 193 offered here, a client sending v100..176
        // gets 176, and one sending v194..200 ends at 193, below its minimum, and is closed.
        version_ = std::min(range->max, options_.server_version);
        if (version_ < range->min) {
            log()->warn("conn {}: no common version with {}", id_, versions);
            close_now();
            co_return;
        }
        shared_->update(id_, [&](ConnectionInfo& info) { info.version = version_; });
        log()->info("conn {}: client offers {}, using version {}", id_, versions, version_);

        // Queued before the writer exists, so the version answer is the first thing to leave.
        send(server_hello(version_, connection_time(options_.fixed_clock)));
        // The writer gets its own shared pointer, because it may still be finishing a write when
        // run() has ended.
        auto writer = write_loop(shared_from_this());
        asio::co_spawn(socket_.get_executor(), std::move(writer), asio::detached);

        // The end of reading ends the connection: closing here also makes the writer leave its
        // loop.
        co_await read_loop();
        close_now();
    }

    // Collects bytes until whole frames are there and handles each in order. A frame cut by the
    // end of a read stays in the buffer and is completed by the next one.
    awaitable<void> read_loop() {
        std::string buffer;
        std::array<char, 16 * 1024> chunk{};
        for (;;) {
            // Filled by a framing error or by a field that parse_request cannot read. Both end the
            // reading, since the rest of the stream can no longer be relied on; frames before the
            // bad one have been handled.
            std::string error;
            try {
                while (auto frame = tws::take_frame(buffer)) {
                    handle(*frame);
                    // Leaves further complete frames in the buffer unhandled: with a limit of 2,
                    // the third message goes unanswered even if it arrived in the same read.
                    if (stop_reading_) {
                        break;
                    }
                }
            } catch (const tws::ProtocolError& e) {
                error = e.what();
            }
            if (!error.empty()) {
                log()->warn("conn {}: {}", id_, error);
                co_return;
            }
            if (stop_reading_) {
                log()->info("conn {}: no longer reading from the client, on purpose", id_);
                // Returning instead would make run() close the socket. Parked, the connection
                // stays open and the writer goes on while the client's own writes back up.
                co_await park();
                co_return;
            }
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), nothrow);
            if (ec) {
                // Silent when this side closed the socket, as the read error is then expected.
                if (!closed_) {
                    log()->info("conn {}: client closed ({})", id_, ec.message());
                }
                co_return;
            }
            buffer.append(chunk.data(), n);
        }
    }

    // The one place that writes to the socket after the handshake's reads. Each round sends what
    // is queued, or waits until there is something to do.
    awaitable<void> write_loop(std::shared_ptr<Connection> self) {
        (void)self;
        while (!closed_) {
            const auto now = Clock::now();
            // New market messages are taken only when the outbox is empty. Answers therefore do
            // not queue behind a growing backlog, and a client that reads slowly slows its own
            // market instead of filling memory with it.
            if (outbox_.empty() && !refused_ && !poisoned_) {
                produce(now);
            }
            if (!outbox_.empty()) {
                std::string batch;
                // The batch must stay unchanged during the write, while the reader may append
                // answers at the same time; the swap gives it a fresh outbox for them.
                batch.swap(outbox_);
                auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(batch), nothrow);
                if (ec) {
                    break;
                }
                const std::size_t written = n;
                // Published after the write so that waiting callers learn of progress. Rows count
                // from the moment they are queued, so a snapshot the reader added during this
                // write is in depth_rows_sent already, while its bytes follow with the next write.
                shared_->update(id_, [&](ConnectionInfo& info) {
                    info.bytes_sent += written;
                    info.depth_rows_sent = depth_rows_;
                    info.market_messages = market_messages_;
                });
                // Starts over before any waiting, since the reader may have queued more in the
                // meantime.
                continue;
            }
            // Reached with an empty outbox, so error 326 has been written by now.
            if (refused_) {
                // The client has its answer; it should hang up now.
                boost::system::error_code ignored;
                socket_.shutdown(tcp::socket::shutdown_send, ignored);
                // If the client hangs up sooner, the reader closes the connection, which cancels
                // this wait.
                wake_.expires_after(kLingerAfterRefusal);
                co_await wake_.async_wait(nothrow);
                break;
            }
            // No wake-up is lost between the test of the outbox and this wait, because nothing
            // else runs on the strand in between. Even a time already past goes through the timer,
            // which lets the reader run between batches at full speed.
            wake_.expires_at(next_wake(now));
            co_await wake_.async_wait(nothrow);
        }
        close_now();
    }

    // --- the client's messages ---

    void handle(const std::string& body) {
        // A ProtocolError thrown here is caught in read_loop and ends the connection.
        const Request r = parse_request(body);
        ++messages_read_;
        shared_->update(id_,
                        [&](ConnectionInfo& info) { info.messages_received = messages_read_; });
        // Raised before the message is handled, but tested by read_loop afterwards, so the N-th
        // message still gets its answer.
        if (faults_.stop_reading_after && messages_read_ >= *faults_.stop_reading_after) {
            stop_reading_ = true;
        }
        // Until startApi has come, other messages are counted and logged but not served.
        if (!started_) {
            if (r.message_id == in::start_api) {
                start_api(r.req_id);
            } else {
                log()->warn("conn {}: {} before startApi, ignored", id_,
                            request_name(r.message_id));
            }
            return;
        }
        // The client has been told 326; what it sends until it hangs up is dropped.
        if (refused_) {
            return;
        }
        // Keeps a record for the caller to inspect, cancels and unserved ids included. It is made
        // before the request is checked, so a refused request shows up too. The last field carries
        // the tick type for tick-by-tick requests and the generic tick list for others.
        if (r.message_id != in::start_api && r.message_id != in::req_ids) {
            RequestRecord record{
                r.message_id, request_name(r.message_id),
                r.req_id,     r.contract.symbol,
                r.rows,       r.message_id == in::req_tick_by_tick ? r.tick_type : r.generic_ticks};
            log()->info("conn {}: {} reqId {} {}{}", id_, record.name, r.req_id, r.contract.symbol,
                        r.message_id == in::req_mkt_depth ? fmt::format(" ({} rows)", r.rows)
                                                          : std::string());
            shared_->update(id_, [&](ConnectionInfo& info) { info.requests.push_back(record); });
        }
        switch (r.message_id) {
            // A second startApi on the same connection has no effect.
            case in::start_api:
                break;
            case in::req_ids:
                // The id is not advanced, so every reqIds gets the same number as the one sent
                // after startApi.
                send(next_valid_id(next_order_id_));
                break;
            case in::req_mkt_depth:
                req_mkt_depth(r);
                break;
            case in::req_tick_by_tick:
                req_tick_by_tick(r);
                break;
            case in::req_mkt_data:
                req_mkt_data(r);
                break;
            case in::req_contract_details:
                req_contract_details(r);
                break;
            case in::cancel_mkt_depth:
                cancel(Sub::Kind::depth, r.req_id);
                break;
            case in::cancel_tick_by_tick:
                cancel(Sub::Kind::trades, r.req_id);
                break;
            case in::cancel_mkt_data:
                cancel(Sub::Kind::market_data, r.req_id);
                break;
            default:
                log()->info("conn {}: {} ignored", id_, request_name(r.message_id));
                return;
        }
        // Comes after the switch so that the request's own answer is queued first. An error counts
        // as that answer, and the fault strikes once per connection.
        if (is_request(r.message_id) && !bad_frame_sent_ && faults_.bad_frame != BadFrame::none) {
            bad_frame_sent_ = true;
            send_bad_frame(r.req_id);
        }
    }

    static bool is_request(int id) {
        return id == in::req_mkt_depth || id == in::req_tick_by_tick || id == in::req_mkt_data ||
               id == in::req_contract_details;
    }

    // Accepts or refuses the client id. The id is looked up and inserted under one lock, so two
    // connections arriving together with the same id cannot both get it. With reject_first at 2,
    // the counts 1 and 2 are refused and 3 goes on to the other two tests.
    void start_api(std::int64_t client_id) {
        // Set for a refused client as well; handle() then drops its later messages because of
        // refused_.
        started_ = true;
        bool reject = false;
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->start_api_count;
            reject = shared_->start_api_count <= faults_.reject_first ||
                     faults_.taken_ids.count(client_id) > 0 ||
                     shared_->connected_ids.count(client_id) > 0;
            if (!reject) {
                shared_->connected_ids.insert(client_id);
                registered_id_ = client_id;
            }
            auto& info = shared_->entries.at(id_).info;
            info.client_id = client_id;
            info.rejected = reject;
        }
        shared_->changed.notify_all();
        if (reject) {
            log()->info("conn {}: client id {} refused (326)", id_, client_id);
            send_error(-1, 326, error_text(326));
            // Tells the writer to send the queued error, shut down its sending side and wait
            // briefly before closing.
            refused_ = true;
            return;
        }
        log()->info("conn {}: client id {} connected", id_, client_id);
        send(managed_accounts(options_.accounts));
        send(next_valid_id(next_order_id_));
        send_error(-1, 2104, "Market data farm connection is OK:usfarm");
        send_error(-1, 2106, "HMDS data farm connection is OK:ushmds");
        send_error(-1, 2158, "Sec-def data farm connection is OK:secdefnj");
    }

    // Accepts a named symbol whose type is STK or left blank. It sends error 200 itself, so
    // callers just return.
    bool valid_contract(const Request& r) {
        if (r.contract.symbol.empty() ||
            (r.contract.sec_type != "STK" && !r.contract.sec_type.empty())) {
            send_error(r.req_id, 200, error_text(200));
            return false;
        }
        return true;
    }

    // Compares ids over all kinds: while depth uses id 5, a market data request with id 5 gets
    // error 322 too.
    bool duplicate(const Request& r) {
        for (const auto& sub : subs_) {
            if (sub.req_id == r.req_id) {
                send_error(r.req_id, 322, error_text(322));
                return true;
            }
        }
        return false;
    }

    // Finds the symbol's market or creates it on first use. Markets are kept after the last
    // cancel, so a new subscription continues the same one. The returned reference stays valid
    // when other symbols are added, because a std::map does not move its elements.
    Feed& feed(const std::string& symbol) {
        auto it = feeds_.find(symbol);
        if (it == feeds_.end()) {
            relay_sim::MarketConfig config;
            config.seed = options_.seed;
            config.fixed_clock = options_.fixed_clock;
            Feed f;
            f.market = std::make_unique<Market>(symbol, config);
            it = feeds_.emplace(symbol, std::move(f)).first;
        }
        return it->second;
    }

    // Opens a depth subscription, or answers with the error that prevents it. The refusal fault
    // comes first, so it hides contract and duplicate errors.
    void req_mkt_depth(const Request& r) {
        if (faults_.refuse_depth) {
            send_error(r.req_id, *faults_.refuse_depth, error_text(*faults_.refuse_depth));
            return;
        }
        if (!valid_contract(r) || duplicate(r)) {
            return;
        }
        {
            // Test and increment share one lock, so connections on different threads cannot take
            // the last place together. Sending the error inside it works because send_error only
            // appends to the outbox and does not touch this mutex.
            std::lock_guard lock(shared_->mutex);
            if (shared_->depth_subscriptions >= options_.max_depth_subscriptions) {
                send_error(r.req_id, 309,
                           fmt::format("Max number ({}) of market depth requests has been reached",
                                       options_.max_depth_subscriptions));
                return;
            }
            ++shared_->depth_subscriptions;
        }
        Sub sub;
        sub.kind = Sub::Kind::depth;
        sub.req_id = r.req_id;
        sub.symbol = r.contract.symbol;
        // A negative row count is treated as 0, which sends no rows.
        sub.rows = std::max(r.rows, 0);
        if (faults_.reset_depth_every) {
            sub.next_reset = Clock::now() + *faults_.reset_depth_every;
        }
        // Called for its side effect: send_snapshot and step look the symbol up with at() and need
        // the market to exist.
        feed(sub.symbol);
        subs_.push_back(sub);
        subscriptions_changed();
        // Queued in the same turn on the strand, so no market step can come between the
        // subscription and its snapshot, and later updates build on these rows. It goes out even
        // while the market is still held back for more subscriptions.
        send_snapshot(subs_.back());
    }

    void req_tick_by_tick(const Request& r) {
        if (!valid_contract(r) || duplicate(r)) {
            return;
        }
        // Other tick types get error 321 and leave no subscription behind.
        if (r.tick_type != "AllLast" && r.tick_type != "Last") {
            send_error(r.req_id, 321,
                       fmt::format("Error validating request.-'bQ' : cause - tick type {} is "
                                   "not served by the test server",
                                   r.tick_type));
            return;
        }
        Sub sub;
        sub.kind = Sub::Kind::trades;
        sub.req_id = r.req_id;
        sub.symbol = r.contract.symbol;
        sub.all_last = r.tick_type == "AllLast";
        feed(sub.symbol);
        subs_.push_back(sub);
        subscriptions_changed();
    }

    void req_mkt_data(const Request& r) {
        if (!valid_contract(r) || duplicate(r)) {
            return;
        }
        Sub sub;
        sub.kind = Sub::Kind::market_data;
        sub.req_id = r.req_id;
        sub.symbol = r.contract.symbol;
        std::string_view list = r.generic_ticks;
        // Walks the comma-separated list. "100,233" is compared as "100" and then "233"; without a
        // comma, substr takes the whole rest and the list becomes empty. Entries must match
        // exactly, so " 233" with a space does not count.
        while (!list.empty()) {
            const auto comma = list.find(',');
            if (list.substr(0, comma) == "233") {
                sub.rt_volume = true;
            }
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
        const Market& m = *feed(sub.symbol).market;
        // What TWS sends first on a market data line; the viewer uses none of it.
        send(market_data_type(r.req_id, 1));
        // The minimum tick depends on the price level, so it is taken at the current best bid.
        send(tick_req_params(r.req_id, to_price(Market::tick_at(m.best_bid())), "9c0001", 3));
        send(tick_price(r.req_id, kBid, to_price(m.best_bid()), 100, 0));
        send(tick_price(r.req_id, kAsk, to_price(m.best_ask()), 100, 0));
        send(tick_size(r.req_id, kVolume, m.traded_volume()));
        send(tick_generic(r.req_id, kHalted, 0));
        subs_.push_back(sub);
        subscriptions_changed();
    }

    // Answers once and opens no subscription, so the request id is not checked for duplicates and
    // does not count toward the start threshold. The facts come from the symbol's market, which is
    // created if this is its first request.
    void req_contract_details(const Request& r) {
        if (!valid_contract(r)) {
            return;
        }
        const Market& m = *feed(r.contract.symbol).market;
        ContractFacts facts;
        facts.symbol = r.contract.symbol;
        facts.con_id = stable_con_id(r.contract.symbol);
        facts.min_tick = to_price(Market::tick_at(m.best_bid()));
        facts.valid_exchanges = "SMART";
        // Builds a list that starts with SMART and continues with the code of each exchange the
        // market quotes.
        for (auto e : m.exchanges()) {
            facts.valid_exchanges += ",";
            facts.valid_exchanges += relay_sim::kExchangeCodes[e];
        }
        facts.long_name = m.profile().long_name;
        facts.primary_exchange = relay_sim::kExchangeCodes[m.exchanges().front()];
        facts.industry = m.profile().industry;
        facts.category = m.profile().category;
        facts.stock_type = m.profile().industry == "Funds" ? "ETF" : "COMMON";
        send(contract_data(version_, r.req_id, facts));
        send(contract_data_end(r.req_id));
    }

    // Matches kind and id together, so cancelMktData does not end a depth subscription of the same
    // number. An unknown id is ignored without an error.
    void cancel(Sub::Kind kind, std::int64_t req_id) {
        const auto it = std::find_if(subs_.begin(), subs_.end(), [&](const Sub& s) {
            return s.kind == kind && s.req_id == req_id;
        });
        if (it == subs_.end()) {
            return;
        }
        // Frees the place under the server-wide limit before the subscription is erased, so the
        // destructor does not count it again.
        if (kind == Sub::Kind::depth) {
            std::lock_guard lock(shared_->mutex);
            --shared_->depth_subscriptions;
        }
        subs_.erase(it);
        subscriptions_changed();
    }

    void subscriptions_changed() {
        if (!streaming()) {
            // Forgets the pacing start while the market stands still. Otherwise a pause of 10
            // seconds at 200 per second would be made up with a burst of 2000 messages on
            // resuming.
            pace_start_.reset();
        }
        const auto open = subs_.size();
        shared_->update(id_, [&](ConnectionInfo& info) { info.open_subscriptions = open; });
        // The writer may be sleeping without a deadline; it has to work out its next wake-up
        // again.
        wake_.cancel();
    }

    void send_bad_frame(std::int64_t req_id) {
        switch (faults_.bad_frame) {
            case BadFrame::oversized: {
                // A length one past the limit, and nothing after it: the client must refuse
                // the header, not wait for 16 MiB.
                const std::size_t length = tws::kMaxFrameLength + 1;
                std::string header;
                // The length goes out as four bytes, highest first, without a writer to frame it.
                // One past 16 MiB is 01 00 00 01.
                header.push_back(static_cast<char>((length >> 24) & 0xFF));
                header.push_back(static_cast<char>((length >> 16) & 0xFF));
                header.push_back(static_cast<char>((length >> 8) & 0xFF));
                header.push_back(static_cast<char>(length & 0xFF));
                send(header);
                // Stops market data from this point, because a client would take it for the body
                // of the announced frame.
                poisoned_ = true;
                break;
            }
            case BadFrame::malformed: {
                tws::MessageWriter w;
                // The frame itself is correct and so are the other fields; the word "first" sits
                // where the position belongs, so the failure comes from reading that field.
                w.field(out::update_mkt_depth_l2)
                    .field(1)
                    .field(req_id)
                    .field("first")
                    .field("NSDQ")
                    .field(0)
                    .field(1)
                    .field(1.0)
                    .field(100)
                    .field(true);
                send(w.framed());
                break;
            }
            case BadFrame::truncated: {
                tws::MessageWriter w;
                // The frame length matches this short body, so the client receives a complete
                // frame and runs out of fields after the request id.
                w.field(out::update_mkt_depth_l2).field(1).field(req_id);
                send(w.framed());
                break;
            }
            case BadFrame::none:
                break;
        }
        log()->info("conn {}: bad frame sent on purpose", id_);
    }

    // --- market data ---

    bool limit_reached() const { return options_.count && depth_rows_ >= *options_.count; }

    // When the writer should look again if nothing else wakes it. The largest time point means to
    // sleep until send(), a subscription change or the close cancels the timer.
    Clock::time_point next_wake(Clock::time_point now) const {
        auto when = Clock::time_point::max();
        if (refused_ || poisoned_ || !streaming()) {
            return when;
        }
        for (const auto& sub : subs_) {
            if (sub.next_reset) {
                when = std::min(when, *sub.next_reset);
            }
        }
        // Past the row limit with no step left to finish, timed resets are the one thing still
        // due.
        if (limit_reached() && !has_queued()) {
            return when;
        }
        // At unlimited rate, or before pacing has begun, there is work right away.
        if (options_.rate <= 0 || !pace_start_) {
            return now;
        }
        // The moment the next message is due: with 10 taken at 200 per second, 50 ms after the
        // start. An earlier timed reset wins.
        const auto offset =
            std::chrono::duration<double>(static_cast<double>(paced_) / options_.rate);
        return std::min(when, *pace_start_ + std::chrono::duration_cast<Clock::duration>(offset));
    }

    // Whether any market still holds messages of a step in progress, including markets whose
    // subscriptions were cancelled.
    bool has_queued() const {
        return std::any_of(feeds_.begin(), feeds_.end(),
                           [](const auto& f) { return f.second.market->has_queued(); });
    }

    // Subscriptions of every kind count toward the threshold. The test for an empty list keeps the
    // market still even if the threshold is 0.
    bool streaming() const {
        return !subs_.empty() && subs_.size() >= options_.start_with_subscriptions;
    }

    // Fills the outbox with resets that are due and with as many market messages as the rate
    // allows by now.
    void produce(Clock::time_point now) {
        if (!streaming()) {
            return;
        }
        for (auto& sub : subs_) {
            if (sub.next_reset && now >= *sub.next_reset) {
                // The next reset is counted from now, not from the planned time, so a writer that
                // was held up sends one reset and not a series of missed ones.
                sub.next_reset = now + *faults_.reset_depth_every;
                reset(sub);
            }
        }
        std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
        if (options_.rate > 0) {
            if (!pace_start_) {
                pace_start_ = now;
                paced_ = 0;
            }
            const auto elapsed = std::chrono::duration<double>(now - *pace_start_).count();
            // The extra 1 lets the first message go out at once. After 50 ms at 200 per second 11
            // are expected; with 1 taken, the budget is 10. Since it is measured from the start, a
            // delayed writer catches up over its next batches.
            const auto expected = static_cast<std::uint64_t>(elapsed * options_.rate) + 1;
            budget = expected > paced_ ? expected - paced_ : 0;
        }
        // Bounded, since a subscription may turn most market messages into nothing.
        budget = std::min(budget, kMaxStepsPerBatch);
        // The size is tested before each step, so a batch can pass kBatchBytes by the output of
        // its last step.
        for (std::uint64_t i = 0; i < budget && outbox_.size() < kBatchBytes; ++i) {
            if (!step()) {
                break;
            }
            // Counts messages taken from the market, not frames sent: one depth row passed to
            // three subscriptions uses the rate once.
            ++paced_;
        }
    }

    // Takes one market message and sends it to every subscription of its symbol. False when
    // there is nothing to take.
    bool step() {
        // Once the row limit is reached, only markets with queued messages are drawn from; this
        // completes the step in progress without starting another.
        const bool finishing = limit_reached();
        Feed* chosen = nullptr;
        std::string symbol;
        // Round robin over the symbols with subscriptions.
        for (std::size_t tries = 0; tries < subs_.size() && !chosen; ++tries) {
            // turn_ carries on between calls and goes by subscription, so a symbol with depth and
            // trades open comes up twice as often as one with depth alone.
            const Sub& sub = subs_[turn_++ % subs_.size()];
            Feed& f = feeds_.at(sub.symbol);
            if (!finishing || f.market->has_queued()) {
                chosen = &f;
                symbol = sub.symbol;
            }
        }
        // While finishing, a market without subscriptions may still hold messages. They must be
        // taken as well, because has_queued() looks at all markets and would keep waking the
        // writer for them.
        if (!chosen) {
            for (auto& [name, f] : feeds_) {
                if (finishing && f.market->has_queued()) {
                    chosen = &f;
                    symbol = name;
                    break;
                }
            }
        }
        if (!chosen) {
            return false;
        }
        const relay_sim::Message& m = chosen->market->next();
        ++market_messages_;
        route(*chosen, symbol, m);
        return true;
    }

    // Turns one market message into frames for the matching subscriptions. Trades are also added
    // to the feed's totals when nobody listens, so the RTVolume that ends the step is complete.
    void route(Feed& f, const std::string& symbol, const relay_sim::Message& m) {
        switch (m.kind) {
            case MessageKind::depth:
                for (auto& sub : subs_) {
                    if (sub.kind == Sub::Kind::depth && sub.symbol == symbol &&
                        m.position < sub.rows) {
                        send_row(sub, m.position, static_cast<int>(m.operation), m.side, m.quote);
                        ++sub.rows_since_reset;
                        // With a limit of 100, the 100th row is followed by error 317 and a new
                        // snapshot. reset() sets the counter back to 0.
                        if (faults_.reset_depth_every_rows &&
                            sub.rows_since_reset >= *faults_.reset_depth_every_rows) {
                            reset(sub);
                        }
                    }
                }
                break;
            case MessageKind::trade: {
                const std::int64_t time = trade_seconds(m.text, options_.fixed_clock);
                const auto exchange = relay_sim::kExchangeCodes[m.quote.exchange];
                f.last_price = m.quote.price;
                // Trades of 100 and 200 in one step are reported as size 300 with singleTrade
                // false; a lone trade gives true.
                f.step_size += m.quote.size;
                ++f.step_trades;
                f.last_time = time;
                for (const auto& sub : subs_) {
                    if (sub.symbol != symbol) {
                        continue;
                    }
                    if (sub.kind == Sub::Kind::trades) {
                        // The tick type tells the client which stream this is: 2 for AllLast, 1
                        // for Last.
                        send(tick_by_tick_trade(sub.req_id, sub.all_last ? 2 : 1, time,
                                                to_price(m.quote.price), m.quote.size, 0, exchange,
                                                ""));
                    } else if (sub.kind == Sub::Kind::market_data) {
                        send(tick_price(sub.req_id, kLast, to_price(m.quote.price), m.quote.size,
                                        0));
                        send(tick_size(sub.req_id, kLastSize, m.quote.size));
                    }
                }
                break;
            }
            case MessageKind::rt_volume: {
                const auto total = static_cast<std::int64_t>(m.total_volume);
                const std::string rt = fmt::format("{};{};{};{};{};{}", to_price(f.last_price),
                                                   f.step_size, f.last_time * 1000, total, m.vwap,
                                                   f.step_trades == 1 ? "true" : "false");
                for (const auto& sub : subs_) {
                    if (sub.symbol != symbol || sub.kind != Sub::Kind::market_data) {
                        continue;
                    }
                    // The RTVolume text needs generic tick 233; volume, bid and ask go to every
                    // market data line of the symbol.
                    if (sub.rt_volume) {
                        send(tick_string(sub.req_id, kRtVolume, rt));
                    }
                    send(tick_size(sub.req_id, kVolume, total));
                    send(tick_price(sub.req_id, kBid, to_price(f.market->best_bid()), 100, 0));
                    send(tick_price(sub.req_id, kAsk, to_price(f.market->best_ask()), 100, 0));
                }
                // Cleared after the loop, so that every subscriber saw the same totals and the
                // next step starts from zero.
                f.step_size = 0;
                f.step_trades = 0;
                break;
            }
            default:
                break;
        }
    }

    // All depth rows pass through here, snapshots and updates alike, which makes depth_rows_ the
    // right figure for the count limit.
    void send_row(const Sub& sub, std::int32_t position, int operation, BookSide side,
                  const relay_sim::Quote& quote) {
        // The market's bid is side 0, TWS calls bids 1 and asks 0.
        const int tws_side = side == BookSide::bid ? 1 : 0;
        send(depth_row(sub.req_id, position, relay_sim::kExchangeCodes[quote.exchange], operation,
                       tws_side, to_price(quote.price), quote.size));
        ++depth_rows_;
    }

    // Every row of the market within the subscription's row count, as inserts.
    void send_snapshot(const Sub& sub) {
        const Market& m = *feeds_.at(sub.symbol).market;
        for (BookSide side : {BookSide::bid, BookSide::ask}) {
            const auto& rows = m.side(side);
            for (std::size_t pos = 0; pos < rows.size() && static_cast<int>(pos) < sub.rows;
                 ++pos) {
                // Empty positions are skipped but not closed up: the rows after a gap keep their
                // own position number.
                if (rows[pos]) {
                    send_row(sub, static_cast<std::int32_t>(pos), 0, side, *rows[pos]);
                }
            }
        }
    }

    // Sends the error before the rows, because the client must empty its book first; inserts
    // arriving earlier would be thrown away with the old ones. It leaves subs_ itself unchanged,
    // so callers may use it while iterating.
    void reset(Sub& sub) {
        log()->info("conn {}: depth reset on reqId {}, on purpose", id_, sub.req_id);
        send_error(sub.req_id, 317, error_text(317));
        sub.rows_since_reset = 0;
        send_snapshot(sub);
    }

    tcp::socket socket_;
    asio::steady_timer wake_;
    asio::steady_timer park_;
    std::shared_ptr<Shared> shared_;
    // Refers into *shared_, which this object keeps alive.
    const Options& options_;
    // This connection's own copy, fixed when it was accepted and read without a lock.
    Faults faults_;
    const std::uint64_t id_;

    // From here on the fields belong to the strand while the connection runs and need no lock.
    // What other threads may see is copied into ConnectionInfo.
    bool closed_ = false;
    bool started_ = false;
    bool refused_ = false;
    bool poisoned_ = false;  // an oversized frame went out: nothing can follow it
    bool stop_reading_ = false;
    bool bad_frame_sent_ = false;
    int version_ = 0;
    // The client id to give back at the end; empty before startApi and after a refusal.
    std::optional<std::int64_t> registered_id_;
    std::uint64_t messages_read_ = 0;
    std::int64_t next_order_id_ = kFirstOrderId;

    std::string outbox_;
    std::vector<Sub> subs_;
    std::map<std::string, Feed, std::less<>> feeds_;
    std::size_t turn_ = 0;
    // Empty while the market stands still, and throughout when the rate is unlimited.
    std::optional<Clock::time_point> pace_start_;
    // Market messages taken since pace_start_; the two are set together.
    std::uint64_t paced_ = 0;
    std::uint64_t depth_rows_ = 0;
    std::uint64_t market_messages_ = 0;
};

// Held by shared_ptr so that the accept loop and the posted close can outlive the TwsServer
// object.
struct TwsServer::Impl {
    asio::any_io_executor executor;
    std::shared_ptr<Shared> shared;
    std::optional<tcp::acceptor> acceptor;
    std::uint16_t port = 0;

    awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
        const std::shared_ptr<Shared> state = self->shared;
        for (;;) {
            // Each socket gets its own strand. Its reader, writer, timers and posted calls take
            // turns there, while separate connections can run in parallel on a pool of threads.
            auto [ec, socket] =
                co_await acceptor->async_accept(asio::make_strand(executor), nothrow);
            if (ec) {
                // This is the error that closing the acceptor in stop() causes, so it ends the
                // loop without a warning.
                if (ec != asio::error::operation_aborted) {
                    log()->warn("accept failed: {}", ec.message());
                }
                co_return;
            }
            boost::system::error_code peer_ec;
            // The client may have gone already; the error code form avoids a throw, and the peer
            // is then shown as "?".
            const auto peer = socket.remote_endpoint(peer_ec);
            std::uint64_t id = 0;
            {
                std::lock_guard lock(state->mutex);
                id = state->next_id++;
                // The entry has to exist before the Connection, whose updates and destructor look
                // it up with at().
                auto& entry = state->entries[id];
                entry.info.id = id;
                entry.info.peer = peer_ec ? std::string("?") : endpoint_text(peer);
            }
            log()->info("conn {}: accepted from {}", id,
                        peer_ec ? std::string("?") : endpoint_text(peer));
            // Built outside the lock, because the Connection constructor takes the same mutex.
            auto connection = std::make_shared<Connection>(std::move(socket), state, id);
            {
                std::lock_guard lock(state->mutex);
                // Stored before start(), so that stop() and market_book() can find the connection
                // as soon as it runs.
                state->entries[id].connection = connection;
            }
            connection->start();
        }
    }
};

// Only stores the settings; listening begins with start(). The faults are copied out before the
// options are moved away, giving the changeable set its starting value.
TwsServer::TwsServer(asio::any_io_executor executor, Options options)
    : impl_(std::make_shared<Impl>()) {
    impl_->executor = std::move(executor);
    auto faults = options.faults;
    impl_->shared = std::make_shared<Shared>(std::move(options));
    impl_->shared->faults = std::move(faults);
}

// stop() posts the closing work and does not wait for it; the connections finish on the executor
// afterwards.
TwsServer::~TwsServer() {
    stop();
}

// Opens the listening socket and begins accepting. A failure to bind is rethrown with the address
// in its message.
void TwsServer::start() {
    const auto endpoint = resolve_listen_address(impl_->executor, impl_->shared->options.listen);
    try {
        impl_->acceptor.emplace(impl_->executor, endpoint);
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error("cannot listen on " + impl_->shared->options.listen + ": " +
                                 e.code().message());
    }
    // Read back from the socket, because port 0 lets the system choose one.
    impl_->port = impl_->acceptor->local_endpoint().port();
    auto loop = impl_->accept_loop(impl_);
    asio::co_spawn(impl_->acceptor->get_executor(), std::move(loop), asio::detached);
}

// Stops accepting and asks every live connection to close. It can be called again, as both kinds
// of close tolerate repetition.
void TwsServer::stop() {
    if (impl_->acceptor) {
        asio::post(impl_->acceptor->get_executor(), [impl = impl_] {
            boost::system::error_code ignored;
            impl->acceptor->close(ignored);
        });
    }
    // The pointers are collected under the lock and released after it. If the last reference to a
    // connection were dropped inside, its destructor would lock the same mutex again and hang.
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(impl_->shared->mutex);
        for (auto& [id, entry] : impl_->shared->entries) {
            if (auto c = entry.connection.lock()) {
                live.push_back(std::move(c));
            }
        }
    }
    for (auto& c : live) {
        c->close();
    }
}

std::uint16_t TwsServer::port() const {
    return impl_->port;
}

// Applies to connections accepted from now on; running ones keep their copy.
void TwsServer::set_faults(Faults faults) {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->faults = std::move(faults);
}

Faults TwsServer::faults() const {
    std::lock_guard lock(impl_->shared->mutex);
    return impl_->shared->faults;
}

// Returns copies in order of id, which is the order of arrival, with closed connections included.
std::vector<ConnectionInfo> TwsServer::connections() const {
    std::lock_guard lock(impl_->shared->mutex);
    std::vector<ConnectionInfo> out;
    for (const auto& [id, entry] : impl_->shared->entries) {
        out.push_back(entry.info);
    }
    return out;
}

std::optional<ConnectionInfo> TwsServer::connection(std::uint64_t id) const {
    std::lock_guard lock(impl_->shared->mutex);
    const auto it = impl_->shared->entries.find(id);
    if (it == impl_->shared->entries.end()) {
        return std::nullopt;
    }
    return it->second.info;
}

// The total over all connections since the server was made, closed ones included.
std::uint64_t TwsServer::depth_rows_sent() const {
    std::lock_guard lock(impl_->shared->mutex);
    std::uint64_t total = 0;
    for (const auto& [id, entry] : impl_->shared->entries) {
        total += entry.info.depth_rows_sent;
    }
    return total;
}

// Tests the condition at least once, even with a timeout of 0. It runs without the mutex held, so
// it may call connections() and similar members, which lock it.
bool TwsServer::wait_until(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::unique_lock lock(impl_->shared->mutex);
        // A change can fall between the test and this wait and its signal be missed; the 10 ms cap
        // has the condition tested again soon anyway.
        impl_->shared->changed.wait_for(lock, std::chrono::milliseconds(10));
    }
}

// Returns nothing for an unknown id, a connection that has ended or a symbol without a market. The
// mutex is released before book() blocks, since the strand may need it to get to the request.
std::optional<std::array<Market::Side, 2>> TwsServer::market_book(std::uint64_t connection,
                                                                  const std::string& symbol) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(impl_->shared->mutex);
        const auto it = impl_->shared->entries.find(connection);
        if (it != impl_->shared->entries.end()) {
            c = it->second.connection.lock();
        }
    }
    if (!c) {
        return std::nullopt;
    }
    return c->book(symbol);
}

}  // namespace ostrane::tws_sim
