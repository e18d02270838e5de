#include "ibkr.hpp"

#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <set>

#include "logging.hpp"
#include "runtime/priority_wait.hpp"
#include "runtime/stoppable_send.hpp"
#include "runtime/task.hpp"
#include "tws/client.hpp"

namespace ostrane::ibkr {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr int kAttempts = 10;
constexpr std::size_t kDepthCapacity = 1000;
constexpr std::size_t kTradesCapacity = 1000;
constexpr std::size_t kVolumeCapacity = 200;
constexpr int kVolumeTick = 8;
constexpr int kRtVolumeTick = 48;
constexpr std::string_view kRtVolumeGenericTick = "233";

spdlog::logger& log() {
    static const auto logger = logging::get("ostrane::ibkr");
    return *logger;
}

bool client_id_in_use(const std::string& error) {
    return error.find("326") != std::string::npos ||
           error.find("already in use") != std::string::npos ||
           error.find("early eof") != std::string::npos;
}

// The text of an error or a notice on a stream, for the warn lines.
template <class Message>
std::string describe(const Message& message) {
    return fmt::format("TWS error {}: {}", message.code, message.text);
}

// True once the session has stopped: the value turned true, or nobody can set it any more.
bool stop_requested(runtime::StopReader& stop) {
    stop.mark_seen();
    return stop.get() || !stop.writer_alive();
}

// The next item of the subscription; nothing when the stream has ended or the session
// stopped. The stop signal is looked at first, so a busy stream cannot hold back a stop.
awaitable<std::optional<tws::Event>> next_event(runtime::StopReader& stop,
                                                tws::Subscription& subscription) {
    auto& events = subscription.events();
    for (;;) {
        // Every awaited value is named before it is tested: g++ 12 can resume a coroutine at
        // a wrong point when a co_await sits inside a condition.
        const auto first = co_await runtime::wait_in_order(stop, events);
        if (first == 0) {
            if (stop_requested(stop)) {
                co_return std::nullopt;
            }
            continue;
        }
        if (auto item = events.try_receive()) {
            co_return item;
        }
        if (events.closed()) {
            co_return std::nullopt;
        }
    }
}

// Positions a depth request holds on each side, so a reset can delete them all.
class LiveRows {
  public:
    void note(const book::DepthUpdate& update) {
        auto& side = rows(update.side);
        if (update.operation == book::DepthOperation::Delete) {
            side.erase(update.position);
        } else {
            side.insert(update.position);
        }
    }

    std::vector<book::DepthUpdate> deletes() {
        std::vector<book::DepthUpdate> out;
        for (auto side : {book::Side::Bid, book::Side::Ask}) {
            for (auto position : rows(side)) {
                book::DepthUpdate update;
                update.position = position;
                update.side = side;
                update.operation = book::DepthOperation::Delete;
                out.push_back(std::move(update));
            }
            rows(side).clear();
        }
        return out;
    }

  private:
    std::set<std::int32_t>& rows(book::Side side) {
        return side == book::Side::Bid ? bids_ : asks_;
    }
    std::set<std::int32_t> bids_;
    std::set<std::int32_t> asks_;
};

awaitable<void> depth_task(Client client, std::string symbol, std::int32_t rows,
                           runtime::StopReader stop, runtime::Sender<book::DepthUpdate> out) {
    auto request = client->market_depth(tws::stock_contract(symbol), rows, true);
    if (!request) {
        log().error("Failed to subscribe to market depth for {}: {}", symbol, request.error());
        co_return;
    }
    auto& subscription = *request;
    log().info("Market depth subscription active for {}", symbol);
    LiveRows live;
    bool receiver_gone = false;
    while (!receiver_gone && !stop.get()) {
        auto event = co_await next_event(stop, subscription);
        if (!event) {
            break;
        }
        if (auto* row = std::get_if<tws::DepthRow>(&*event)) {
            auto update = to_depth_update(*row);
            live.note(update);
            const bool sent = co_await runtime::send_unless_stopped(out, std::move(update), &stop);
            receiver_gone = !sent;
        } else if (auto* notice = std::get_if<tws::Notice>(&*event)) {
            log().warn("Depth notice for {}: {}", symbol, notice->text);
            if (notice->code != tws::kDepthReset) {
                continue;
            }
            // The server starts the book afresh: empty ours before its new rows arrive.
            for (auto& update : live.deletes()) {
                const bool sent =
                    co_await runtime::send_unless_stopped(out, std::move(update), &stop);
                if (!sent) {
                    receiver_gone = true;
                    break;
                }
            }
        } else if (auto* error = std::get_if<tws::RequestError>(&*event)) {
            log().warn("Depth error for {}: {}", symbol, error->describe());
        }
        if (receiver_gone && !out.receiver_alive()) {
            log().debug("Depth receiver dropped for {}", symbol);
        }
    }
    log().warn("Market depth stream ended for {}", symbol);
}

awaitable<void> trades_task(Client client, std::string symbol, runtime::StopReader stop,
                            runtime::Sender<TradeUpdate> out) {
    auto request = client->tick_by_tick_trades(tws::stock_contract(symbol));
    if (!request) {
        log().error("Failed to subscribe to trades for {}: {}", symbol, request.error());
        co_return;
    }
    auto& subscription = *request;
    log().info("Trade tick subscription active for {}", symbol);
    while (!stop.get()) {
        auto event = co_await next_event(stop, subscription);
        if (!event) {
            break;
        }
        if (auto* tick = std::get_if<tws::TradeTick>(&*event)) {
            auto trade = to_trade_update(*tick);
            const bool sent = co_await runtime::send_unless_stopped(out, std::move(trade), &stop);
            if (!sent) {
                if (!out.receiver_alive()) {
                    log().debug("Trade receiver dropped for {}", symbol);
                }
                break;
            }
        } else if (auto* notice = std::get_if<tws::Notice>(&*event)) {
            log().warn("Trade tick error for {}: {}", symbol, describe(*notice));
        } else if (auto* error = std::get_if<tws::RequestError>(&*event)) {
            log().warn("Trade tick error for {}: {}", symbol, error->describe());
        }
    }
    log().warn("Trade tick stream ended for {}", symbol);
}

awaitable<void> volume_task(Client client, std::string symbol, runtime::StopReader stop,
                            runtime::Sender<RtVolumeUpdate> out) {
    auto request = client->market_data(tws::stock_contract(symbol), kRtVolumeGenericTick);
    if (!request) {
        log().error("Failed to subscribe to RT Volume for {}: {}", symbol, request.error());
        co_return;
    }
    auto& subscription = *request;
    log().info("RT Volume subscription active for {}", symbol);
    while (!stop.get()) {
        auto event = co_await next_event(stop, subscription);
        if (!event) {
            break;
        }
        if (auto* size = std::get_if<tws::TickSize>(&*event);
            size && size->tick_type == kVolumeTick) {
            RtVolumeUpdate volume{size->size, 0.0};
            const bool sent = co_await runtime::send_unless_stopped(out, volume, &stop);
            if (!sent) {
                if (!out.receiver_alive()) {
                    log().debug("Volume receiver dropped for {}", symbol);
                }
                break;
            }
        } else if (auto* text = std::get_if<tws::TickString>(&*event);
                   text && text->tick_type == kRtVolumeTick) {
            auto vwap = rtvolume_vwap(text->value);
            if (!vwap) {
                continue;
            }
            RtVolumeUpdate update{0.0, *vwap};
            const bool sent = co_await runtime::send_unless_stopped(out, update, &stop);
            if (!sent) {
                if (!out.receiver_alive()) {
                    log().debug("RtVolume receiver dropped for {}", symbol);
                }
                break;
            }
        } else if (auto* notice = std::get_if<tws::Notice>(&*event)) {
            log().warn("RT Volume tick error for {}: {}", symbol, describe(*notice));
        } else if (auto* error = std::get_if<tws::RequestError>(&*event)) {
            log().warn("RT Volume tick error for {}: {}", symbol, error->describe());
        }
    }
    log().warn("RT Volume stream ended for {}", symbol);
}

}  // namespace

// The settings are taken by value: the coroutine outlives the caller's full expression, so a
// temporary passed by reference would be gone at the first suspension.
awaitable<Result<Client>> connect(config::Args settings) {
    const std::string host = settings.host.value_or("127.0.0.1");
    const std::uint16_t port = settings.port.value_or(4001);
    const std::string address = fmt::format("{}:{}", host, port);
    const std::int32_t base = settings.client_id;
    auto executor = co_await asio::this_coro::executor;
    for (int attempt = 0;; ++attempt) {
        // Client ids are 32-bit on the wire; past the top they wrap as TWS would read them.
        const auto id = static_cast<std::int32_t>(static_cast<std::uint32_t>(base) +
                                                  static_cast<std::uint32_t>(attempt));
        const std::string suffix =
            attempt == 0 ? std::string() : fmt::format(", retry {}/{}", attempt + 1, kAttempts);
        log().info("Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
        auto attempt_connect = tws::Client::connect(executor, host, port, id);
        auto result = co_await std::move(attempt_connect);
        if (result) {
            if (attempt == 0) {
                log().info("Connected to IBKR at {}", address);
            } else {
                log().warn("Connected with alternate client_id={} (original {} was in use)", id,
                           base);
            }
            co_return *std::move(result);
        }
        if (!client_id_in_use(result.error()) || attempt + 1 >= kAttempts) {
            co_return fail(result.error());
        }
        log().warn("Client ID {} in use, trying {}", id,
                   static_cast<std::int32_t>(static_cast<std::uint32_t>(id) + 1));
    }
}

runtime::Receiver<book::DepthUpdate> subscribe_depth(Client client, std::string symbol,
                                                     std::int32_t rows, runtime::StopReader stop) {
    auto [sender, receiver] = runtime::make_channel<book::DepthUpdate>(kDepthCapacity);
    log().info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
    auto executor = client->executor();
    runtime::Task::spawn(
        executor,
        depth_task(std::move(client), std::move(symbol), rows, std::move(stop), std::move(sender)),
        "ibkr_depth");
    return std::move(receiver);
}

runtime::Receiver<TradeUpdate> subscribe_trades(Client client, std::string symbol,
                                                runtime::StopReader stop) {
    auto [sender, receiver] = runtime::make_channel<TradeUpdate>(kTradesCapacity);
    log().info("Subscribing to tick-by-tick trades for {}", symbol);
    auto executor = client->executor();
    runtime::Task::spawn(
        executor,
        trades_task(std::move(client), std::move(symbol), std::move(stop), std::move(sender)),
        "ibkr_trades");
    return std::move(receiver);
}

runtime::Receiver<RtVolumeUpdate> subscribe_rtvolume(Client client, std::string symbol,
                                                     runtime::StopReader stop) {
    auto [sender, receiver] = runtime::make_channel<RtVolumeUpdate>(kVolumeCapacity);
    log().info("Subscribing to RT Volume for {}", symbol);
    auto executor = client->executor();
    runtime::Task::spawn(
        executor,
        volume_task(std::move(client), std::move(symbol), std::move(stop), std::move(sender)),
        "ibkr_rtvolume");
    return std::move(receiver);
}

awaitable<std::optional<CompanyInfo>> fetch_company_info(Client client, std::string symbol,
                                                         runtime::StopReader stop) {
    auto request = client->contract_details_request(tws::stock_contract(symbol));
    if (!request) {
        log().warn("Failed to fetch contract details for {}: {}", symbol, request.error());
        co_return std::nullopt;
    }
    auto& subscription = *request;
    std::optional<tws::ContractDetails> first;
    for (;;) {
        auto event = co_await next_event(stop, subscription);
        if (!event) {
            if (stop.get() || !stop.writer_alive()) {
                co_return std::nullopt;
            }
            log().warn("Failed to fetch contract details for {}: {}", symbol,
                       "TWS connection has ended");
            co_return std::nullopt;
        }
        if (auto* entry = std::get_if<tws::ContractDetails>(&*event)) {
            if (!first) {
                first = std::move(*entry);
            }
        } else if (std::holds_alternative<tws::ContractDetailsEnd>(*event)) {
            break;
        } else if (auto* error = std::get_if<tws::RequestError>(&*event)) {
            log().warn("Failed to fetch contract details for {}: {}", symbol, error->describe());
            co_return std::nullopt;
        }
    }
    if (!first) {
        log().warn("No contract details found for {}", symbol);
        co_return std::nullopt;
    }
    log().info("{}: {} | {} / {}", symbol, first->long_name, first->industry, first->category);
    CompanyInfo info{first->long_name, first->industry, first->category};
    co_return info;
}

std::int64_t size_from_decimal(double size) {
    if (std::isnan(size)) {
        return 0;
    }
    // 2^63 is exactly representable; anything at or past it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    if (size >= kLimit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (size < -kLimit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(size);
}

book::DepthUpdate to_depth_update(const tws::DepthRow& row) {
    book::DepthUpdate update;
    update.position = row.position;
    update.side = row.side == 1 ? book::Side::Bid : book::Side::Ask;
    update.operation = row.operation == 0   ? book::DepthOperation::Insert
                       : row.operation == 2 ? book::DepthOperation::Delete
                                            : book::DepthOperation::Update;
    update.price = row.price;
    update.size = size_from_decimal(row.size);
    update.exchange = row.market_maker;
    return update;
}

std::string trade_time(std::int64_t unix_seconds) {
    const auto time = static_cast<std::time_t>(unix_seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    return fmt::format("{:02}:{:02}:{:02}", utc.tm_hour, utc.tm_min, utc.tm_sec);
}

TradeUpdate to_trade_update(const tws::TradeTick& tick) {
    return TradeUpdate{trade_time(tick.time), tick.price, size_from_decimal(tick.size),
                       tick.exchange};
}

std::optional<double> rtvolume_vwap(std::string_view text) {
    std::size_t start = 0;
    for (int field = 0; field < 4; ++field) {
        auto semicolon = text.find(';', start);
        if (semicolon == std::string_view::npos) {
            return std::nullopt;
        }
        start = semicolon + 1;
    }
    auto end = text.find(';', start);
    auto vwap = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    double value = 0;
    auto [last, ec] = std::from_chars(vwap.data(), vwap.data() + vwap.size(), value);
    if (vwap.empty() || ec != std::errc() || last != vwap.data() + vwap.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace ostrane::ibkr
