/*
 * Routes decoded relay messages into six typed channels and keeps a relay connection going across
 * failed attempts. dispatch notes each message in the senders' live_rows before sending it on;
 * after an attempt that does not end the loop, reconnect_loop uses those notes to delete the rows
 * from the depth channel. The sends also take the stop signal, so a full channel need not hold up
 * a shutdown. Around this sit helpers that build the JSON requests, encode or mask URL text and
 * report gaps in sequence numbers.
 */
#include "relay_protocol.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <variant>

#include "runtime/stoppable_send.hpp"

namespace ostrane::runtime {
template class Sender<book::DepthUpdate>;
template class Sender<ibkr::TradeUpdate>;
template class Sender<ibkr::RtVolumeUpdate>;
template class Sender<std::optional<ibkr::CompanyInfo>>;
template class Sender<std::string>;
template class Sender<luld::LuldUpdate>;
template class Receiver<book::DepthUpdate>;
template class Receiver<ibkr::TradeUpdate>;
template class Receiver<ibkr::RtVolumeUpdate>;
template class Receiver<std::optional<ibkr::CompanyInfo>>;
template class Receiver<std::string>;
template class Receiver<luld::LuldUpdate>;
}  // namespace ostrane::runtime

namespace ostrane::relay_protocol {
namespace asio = boost::asio;

namespace {

// A JSON string literal of the text, escaped as JSON requires.
std::string json_string(std::string_view text) {
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would throw. An indent of -1 keeps the text on one line.
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only the value is escaped. The action and key go in as they are, so they must be plain names
// without quotes or backslashes. For example, subscribe, symbol and ABC give
// {"action":"subscribe","symbol":"ABC"}.
std::string action_message(std::string_view action, std::string_view key, std::string_view value) {
    std::string out = R"({"action":")";
    out += action;
    out += R"(",")";
    out += key;
    out += R"(":)";
    out += json_string(value);
    out += '}';
    return out;
}

// Waits `delay`, or less when the stop signal changes or its writer goes away. True when the
// task should end.
asio::awaitable<bool> wait_or_stop(std::chrono::steady_clock::duration delay,
                                   runtime::StopReader& stop) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // Whichever operation finishes first cancels the other, so neither the timer nor the stop wait
    // outlives this call. Index 0 is the timer, index 1 the stop signal.
    auto result = co_await (timer.async_wait(asio::use_awaitable) || stop.changed());
    co_return result.index() == 1;
}

}  // namespace

// The ends are listed by position, so their order here must follow the member order of Senders and
// Receivers.
std::pair<Senders, Receivers> make_channels(const Capacities& capacities) {
    auto [depth_tx, depth_rx] = runtime::make_channel<book::DepthUpdate>(capacities.depth);
    auto [trades_tx, trades_rx] = runtime::make_channel<ibkr::TradeUpdate>(capacities.trades);
    auto [volume_tx, volume_rx] = runtime::make_channel<ibkr::RtVolumeUpdate>(capacities.rt_volume);
    auto [info_tx, info_rx] =
        runtime::make_channel<std::optional<ibkr::CompanyInfo>>(capacities.company_info);
    auto [status_tx, status_rx] = runtime::make_channel<std::string>(capacities.depth_status);
    auto [luld_tx, luld_rx] = runtime::make_channel<luld::LuldUpdate>(capacities.luld);
    return {Senders{std::move(depth_tx), std::move(trades_tx), std::move(volume_tx),
                    std::move(info_tx), std::move(status_tx), std::move(luld_tx)},
            Receivers{std::move(depth_rx), std::move(trades_rx), std::move(volume_rx),
                      std::move(info_rx), std::move(status_rx), std::move(luld_rx)}};
}

std::string subscribe_message(std::string_view symbol) {
    return action_message("subscribe", "symbol", symbol);
}

std::string subscribe_luld_message(std::string_view symbol) {
    return action_message("subscribe_luld", "symbol", symbol);
}

// The result holds the key in clear, and mask_api_key works on URLs only, so keep this text out of
// the log.
std::string auth_message(std::string_view api_key) {
    return action_message("auth", "api_key", api_key);
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A slash, byte 0x2F,
// gives %2F: the high half 2 and the low half 15 each index kHex.
std::string percent_encode(std::string_view value) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // Where char is signed, a byte above 0x7F would be negative and its shifted value would
        // index outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xf]);
        }
    }
    return out;
}

// The value is masked to the end of the URL, not to the next '&' or '#': a key written into
// the URL by hand may hold either, and no part of it may reach the log.
std::string mask_api_key(std::string_view url) {
    constexpr std::string_view kParam = "api_key=";
    constexpr std::string_view kMask = "********";
    const auto query = url.find('?');
    if (query == std::string_view::npos) {
        return std::string(url);
    }
    auto pos = query + 1;
    while (pos < url.size()) {
        // Tested only where a parameter starts, so the same text inside another parameter's value
        // does not match.
        if (url.substr(pos).starts_with(kParam)) {
            // The parameter name stays and everything after it goes: /feed?a=1&api_key=k&b=2
            // becomes /feed?a=1&api_key=********. The fixed mask does not show the key's length.
            return std::string(url.substr(0, pos + kParam.size())) + std::string(kMask);
        }
        const auto next = url.find('&', pos);
        if (next == std::string_view::npos) {
            break;
        }
        pos = next + 1;
    }
    return std::string(url);
}

void track_sequence(std::uint64_t& last, std::uint64_t seq, std::string_view gap_format,
                    spdlog::logger& log) {
    // A last of 0 means nothing was seen yet, so the first number is no gap. With last 5 and seq 9
    // the warning reports 9 - 5 - 1 = 3 missing. A repeated or lower number passes silently and
    // becomes the new last.
    if (last != 0 && seq > last + 1) {
        // The format is only checked at run time; its arguments are the missing count, the last
        // number and the new one, in that order.
        log.warn(fmt::runtime(gap_format), seq - last - 1, last, seq);
    }
    last = seq;
}

using runtime::send_unless_stopped;

// Takes the snapshot by value so that the entries live in the coroutine while a send is suspended.
// The first failed send drops the remaining entries, and the caller is not told.
asio::awaitable<void> replay_snapshot_entries(l2_types::Snapshot snapshot,
                                              runtime::Sender<book::DepthUpdate>& depth,
                                              runtime::StopReader* stop) {
    for (auto* side : {&snapshot.bids, &snapshot.asks}) {
        for (auto& entry : *side) {
            if (!co_await send_unless_stopped(depth, l2_types::to_depth_update(std::move(entry)),
                                              stop)) {
                co_return;
            }
        }
    }
}

// Safe to repeat: inserting a row already noted or erasing an unknown one changes nothing.
void LiveRows::note_row(book::Side side, std::int32_t position, bool present) {
    const std::pair<int, std::int32_t> key{static_cast<int>(side), position};
    if (present) {
        rows_.insert(key);
    } else {
        rows_.erase(key);
    }
}

void LiveRows::note(const l2_types::L2Message& message) {
    if (const auto* depth = std::get_if<l2_types::Depth>(&message)) {
        const auto update = l2_types::to_depth_update(*depth);
        // A size of 0 counts as a removal whatever the operation is.
        note_row(update.side, update.position,
                 update.operation != book::DepthOperation::Delete && update.size != 0);
    } else if (const auto* snapshot = std::get_if<l2_types::Snapshot>(&message)) {
        // Snapshot entries are judged by size alone, and rows noted earlier stay noted unless an
        // entry with size 0 names them.
        for (const auto* side : {&snapshot->bids, &snapshot->asks}) {
            for (const auto& entry : *side) {
                const auto update = l2_types::to_depth_update(entry);
                note_row(update.side, update.position, update.size != 0);
            }
        }
    }
}

asio::awaitable<void> LiveRows::remove_all(runtime::Sender<book::DepthUpdate>& depth,
                                           runtime::StopReader* stop) {
    // Emptying the set before the first suspension means each noted row is taken once, and later
    // notes cannot disturb the loop. Rows left when a send fails are not put back.
    auto rows = std::exchange(rows_, {});
    for (const auto& [side, position] : rows) {
        book::DepthUpdate removal;
        removal.side = static_cast<book::Side>(side);
        removal.position = position;
        removal.operation = book::DepthOperation::Delete;
        if (!co_await send_unless_stopped(depth, std::move(removal), stop)) {
            co_return;
        }
    }
}

asio::awaitable<Routing> dispatch(l2_types::L2Message message, Senders& senders,
                                  runtime::StopReader* stop) {
    using namespace l2_types;
    // Must come before the branches below, which move the contents out of the message.
    senders.live_rows.note(message);
    // An item the stop cut off is no consumer gone: the receiver still lives.
    auto required = [](bool sent, const auto& out) {
        // A failed send with a live receiver was cut off by the stop, so routing carries on; only
        // a failed send with the receiver gone ends it.
        return sent || out.receiver_alive() ? Routing::carry_on : Routing::stop;
    };
    if (auto* m = std::get_if<Depth>(&message)) {
        const bool sent =
            co_await send_unless_stopped(senders.depth, to_depth_update(std::move(*m)), stop);
        co_return required(sent, senders.depth);
    }
    if (auto* m = std::get_if<Trade>(&message)) {
        const bool sent =
            co_await send_unless_stopped(senders.trades, to_trade_update(std::move(*m)), stop);
        co_return required(sent, senders.trades);
    }
    if (auto* m = std::get_if<RtVolume>(&message)) {
        const bool sent =
            co_await send_unless_stopped(senders.rt_volume, to_rt_volume_update(*m), stop);
        co_return required(sent, senders.rt_volume);
    }
    // The results of these sends are ignored: losing the consumer of company info, depth status or
    // LULD does not end the routing.
    if (auto* m = std::get_if<ContractInfo>(&message)) {
        co_await send_unless_stopped(senders.company_info, to_company_info(std::move(*m)), stop);
    } else if (auto* m = std::get_if<DepthStatus>(&message)) {
        co_await send_unless_stopped(senders.depth_status, std::move(m->message), stop);
    } else if (auto* m = std::get_if<Luld>(&message)) {
        co_await send_unless_stopped(senders.luld, to_luld_update(*m), stop);
    } else if (auto* m = std::get_if<Snapshot>(&message)) {
        co_await replay_snapshot_entries(std::move(*m), senders.depth, stop);
    }
    co_return Routing::carry_on;
}

// The reference parameters are used across suspensions, so the caller must keep the arguments
// alive until the loop ends.
asio::awaitable<void> reconnect_loop(const Reconnection& reconnection, std::string_view symbol,
                                     runtime::StopReader& stop, Senders& senders,
                                     spdlog::logger& log,
                                     const std::function<asio::awaitable<Step>()>& attempt) {
    for (;;) {
        // wait_or_stop waits for a change, so a stop already set before the first attempt is
        // caught here.
        if (stop.get()) {
            log.info(fmt::runtime(reconnection.shutdown_before_connect), symbol);
            co_return;
        }
        const Step step = co_await attempt();
        if (step == Step::end) {
            co_return;
        }
        // Runs before the delay, so the consumer does not keep the lost connection's rows while
        // waiting. Step::end returns above and leaves them in place.
        co_await senders.live_rows.remove_all(senders.depth, &stop);
        if (step == Step::reconnect) {
            log.info(fmt::runtime(reconnection.reconnecting), symbol);
        }
        // The delay is the same after each attempt, and a stop ends it early.
        const bool stopped = co_await wait_or_stop(reconnection.delay, stop);
        if (stopped) {
            co_return;
        }
    }
}

}  // namespace ostrane::relay_protocol
