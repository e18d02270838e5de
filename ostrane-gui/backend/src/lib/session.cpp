/*
 * Runs a market-data session: starts a transport for a symbol and drains its channels in pump
 * coroutines that update the shared AppState and emit events to the page. connect_inner takes
 * connect_lock, start_session stops the previous session and resets the state, and finish_connect
 * spawns the pumps, whichever transport fills the channels. disconnect_inner undoes this by
 * raising the stop signals, then cancelling and joining each task. Depth updates are gathered and
 * published on a timer, while the other pumps handle each item as it arrives.
 */
#include "session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

#include "config.hpp"
#include "direct_transport.hpp"
#include "logging.hpp"
#include "payloads.hpp"
#include "quic_client.hpp"
#include "relay_protocol.hpp"
#include "runtime/channel.hpp"
#include "runtime/priority_wait.hpp"
#include "runtime/ticker.hpp"
#include "tunnel_transport.hpp"
#include "ws_client.hpp"

namespace ostrane::gui {
namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

namespace {

// Limits depth events to about ten a second, however fast the updates come in.
constexpr auto kPublishPeriod = 100ms;
// The levels a side the chart's heatmap holds, whatever the display depth.
constexpr std::size_t kHeatmapLevels = 50;

spdlog::logger& log() {
    static const auto logger = logging::get("ostrane_gui");
    return *logger;
}

// Copies the value out and lets go of the lock on return, so a caller holds nothing across its
// next await. Two reads in a row are therefore not one consistent snapshot.
template <class T>
awaitable<T> read(Guarded<T>& field) {
    auto locked = co_await field.lock();
    co_return *locked;
}

// Holds the lock for the one assignment. U is deduced apart from T, so a value can be moved in or
// converted, as when a Task goes into an optional slot.
template <class T, class U>
awaitable<void> write(Guarded<T>& field, U&& value) {
    auto locked = co_await field.lock();
    *locked = std::forward<U>(value);
}

// While a recording runs, every item a pump receives goes to it as well; otherwise this is the
// one branch the feed pays.
template <class T>
void record(recording::Recorder& recorder, const T& item) {
    if (recorder.active()) {
        recorder.offer(recording::Item(item));
    }
}

// The status arrives as a bare string, so it is wrapped in a type of its own before it joins the
// other recorded items.
void record(recording::Recorder& recorder, const std::string& status) {
    if (recorder.active()) {
        recorder.offer(recording::DepthStatusText{status});
    }
}

// An empty info ends the info pump and carries no data, so it is not recorded.
void record(recording::Recorder& recorder, const std::optional<ibkr::CompanyInfo>& info) {
    if (info && recorder.active()) {
        recorder.offer(*info);
    }
}

// Consumes a stop-signal wake-up; true when the pump must end. A signal whose writer went
// away without writing true stops being watched rather than ending the pump.
bool stop_requested(runtime::StopReader& stop) {
    stop.mark_seen();
    return stop.get();
}

// Reports a feed that ended by itself. It only emits: the window title keeps the symbol, and the
// tasks stay in their slots until disconnect_inner collects them.
awaitable<void> emit_connection_lost(App app, std::shared_ptr<AppState> state) {
    auto symbol = co_await read(state->symbol);
    auto rows = co_await read(state->ibkr_rows);
    app.shell->emit("connection-status", payloads::connection_status(false, symbol, rows, {}));
}

// Cuts a side aggregated for the heatmap back to the display depth, and returns the heatmap's
// share of it.
std::vector<book::AggregatedLevel> split_display(std::vector<book::AggregatedLevel>& side,
                                                 std::size_t depth) {
    // With a depth of 10 and 50 levels, side keeps 10 and the returned list has 50; with a depth
    // of 80 and 80 levels, side keeps 80 and the returned list is cut to 50.
    std::vector<book::AggregatedLevel> deep = std::move(side);
    // The smaller of the two counts keeps the end iterator inside a thin side: with 3 levels and a
    // depth of 10, 3 are copied.
    side.assign(deep.begin(),
                deep.begin() + static_cast<std::ptrdiff_t>(std::min(depth, deep.size())));
    if (deep.size() > kHeatmapLevels) {
        deep.erase(deep.begin() + static_cast<std::ptrdiff_t>(kHeatmapLevels), deep.end());
    }
    return deep;
}

// Locks the book, the metrics and the totals one after another, never two at once, and builds the
// JSON with none of them held.
awaitable<void> publish_depth(App& app, AppState& state) {
    auto depth = static_cast<std::size_t>(co_await read(state.depth));
    // Read once, so that the number of levels and the presence of the heatmap agree even if the
    // chart is switched while this runs.
    const bool heatmap = state.chart_shown.load();
    // One aggregation serves both the ladder and the heatmap: the best levels come first, so
    // the display levels are the front of the deeper list.
    const std::size_t levels = heatmap ? std::max(depth, kHeatmapLevels) : depth;
    payloads::DepthSnapshot snapshot;
    {
        // Levels, best prices and update count are taken under one lock, so they describe the same
        // state of the book.
        auto book = co_await state.book.lock();
        snapshot.bids = book::L2Book::aggregate(book->bids(), levels, true);
        snapshot.asks = book::L2Book::aggregate(book->asks(), levels, false);
        snapshot.best_bid = book->best_bid();
        snapshot.best_ask = book->best_ask();
        snapshot.update_count = book->update_count();
    }
    // The cut to the display depth has to come before the sampling below: the metrics then see the
    // same levels whether the chart is shown or hidden.
    if (heatmap) {
        snapshot.heatmap = payloads::HeatmapSides{split_display(snapshot.bids, depth),
                                                  split_display(snapshot.asks, depth)};
    }
    metrics::MetricsSample sample;
    {
        auto tracker = co_await state.metrics.lock();
        sample = tracker->sample(snapshot.bids, snapshot.asks, snapshot.best_bid);
    }
    double total_volume = co_await read(state.total_volume);
    double vwap = co_await read(state.vwap);
    app.shell->emit("depth-update", payloads::depth_update(snapshot, sample, total_volume, vwap));
}

// Applies each update as it arrives but publishes only on a tick, and only if something changed:
// after 30 updates between two ticks the book has taken all 30 and the page gets one event. When
// its channel closes, this pump is the one that reports the connection as lost.
awaitable<void> ws_depth_background(App app, std::shared_ptr<AppState> state,
                                    runtime::StopReader stop,
                                    runtime::Receiver<book::DepthUpdate> depth) {
    runtime::Ticker ticker(co_await asio::this_coro::executor, kPublishPeriod);
    bool dirty = false;
    // g++ 12 destroys a variable declared in a switch or if condition twice when the body
    // suspends, so the ready index and the received update live in plain statements.
    for (;;) {
        // The result is the position of the argument that is ready: 0 for stop, 1 for an update, 2
        // for the tick. The order of the arguments is also their priority.
        const std::size_t ready = co_await runtime::wait_in_order(stop, depth, ticker);
        if (ready == 0) {
            if (stop_requested(stop)) {
                log().info("WS depth background task shutting down");
                co_return;
            }
        } else if (ready == 1) {
            // closed() is asked only when nothing was received, so updates still queued are
            // applied before the stream counts as ended. Nothing received from an open channel
            // just goes round again.
            std::optional<book::DepthUpdate> update = depth.try_receive();
            if (update.has_value()) {
                record(state->recorder, *update);
                auto book = co_await state->book.lock();
                book->apply(*update);
                dirty = true;
            } else if (depth.closed()) {
                log().info("WS depth stream ended");
                co_await write(state->connected, false);
                co_await emit_connection_lost(app, state);
                co_return;
            }
        } else {
            ticker.consume();
            // The exchange has to stand on the left: with dirty first, the short circuit would
            // leave depth_changed set and the next tick would publish again for nothing.
            if (state->depth_changed.exchange(false) || dirty) {
                co_await publish_depth(app, *state);
                // Clearing after the await loses nothing, because only this coroutine sets dirty
                // and it is suspended while publishing.
                dirty = false;
            }
        }
    }
}

// The loop every other pump shares: stop first, then the channel, one item at a time.
// `handle` returns false to end the pump.
template <class T, class Handle>
awaitable<void> drain(runtime::StopReader& stop, runtime::Receiver<T>& items,
                      recording::Recorder& recorder, Handle handle) {
    for (;;) {
        if (co_await runtime::wait_in_order(stop, items) == 0) {
            if (stop_requested(stop)) {
                co_return;
            }
            continue;
        }
        auto item = items.try_receive();
        if (!item) {
            // Reached only when there was no item to take, so a closed channel is emptied before
            // the pump ends.
            if (items.closed()) {
                co_return;
            }
            continue;
        }
        // Has to come before the handler, which moves the item away.
        record(recorder, *item);
        // The next item is not taken until the handler has finished, which keeps the events in the
        // order of arrival.
        if (!co_await handle(std::move(*item))) {
            co_return;
        }
    }
}

awaitable<void> ws_trades_background(App app, std::shared_ptr<AppState> state,
                                     runtime::StopReader stop,
                                     runtime::Receiver<ibkr::TradeUpdate> trades) {
    // Capturing by reference works because drain is awaited here: this coroutine's frame outlives
    // every call of the handler.
    co_await drain(stop, trades, state->recorder, [&](ibkr::TradeUpdate trade) -> awaitable<bool> {
        app.shell->emit("trade-update", payloads::trade_update(trade));
        co_return true;
    });
}

// Only stores the totals and emits nothing; the page sees them with the next depth-update event,
// for which publish_depth reads them.
awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state, runtime::StopReader stop,
                                       runtime::Receiver<ibkr::RtVolumeUpdate> volumes) {
    co_await drain(stop, volumes, state->recorder,
                   [&](ibkr::RtVolumeUpdate update) -> awaitable<bool> {
                       // Zero, negative and not-a-number values are gaps in the feed, not new
                       // totals.
                       if (update.total_volume > 0) {
                           co_await write(state->total_volume, update.total_volume);
                       }
                       // Tested apart from the volume: an update with a volume of 5000 and a vwap
                       // of 0 stores the 5000 and keeps the earlier vwap.
                       if (update.vwap > 0) {
                           co_await write(state->vwap, update.vwap);
                       }
                       co_return true;
                   });
}

awaitable<void> ws_info_background(App app, std::shared_ptr<AppState> state,
                                   runtime::StopReader stop,
                                   runtime::Receiver<std::optional<ibkr::CompanyInfo>> infos) {
    co_await drain(stop, infos, state->recorder,
                   [&](std::optional<ibkr::CompanyInfo> info) -> awaitable<bool> {
                       // An empty info ends the pump just as a closed channel does.
                       if (!info) {
                           co_return false;
                       }
                       CompanyInfoPayload payload{std::move(info->long_name),
                                                  std::move(info->industry),
                                                  std::move(info->category)};
                       // Stored before the event goes out, so whoever reads the state in response
                       // to it finds the same company.
                       co_await write(state->company_info, payload);
                       app.shell->emit("company-info", payloads::company_info(payload));
                       co_return true;
                   });
}

awaitable<void> ws_status_background(App app, std::shared_ptr<AppState> state,
                                     runtime::StopReader stop,
                                     runtime::Receiver<std::string> statuses) {
    co_await drain(stop, statuses, state->recorder, [&](std::string text) -> awaitable<bool> {
        // The payload is the bare text as a JSON string, not an object with keys.
        app.shell->emit("depth-status", Json(std::move(text)));
        co_return true;
    });
}

// LULD bands come through a channel of the same transport, so connected here means that this pump
// runs with LULD enabled, not that a connection of its own was opened. The closing lines run only
// if drain returns normally; stop_luld_task clears the flag itself as well.
awaitable<void> luld_multiplexed_background(App app, std::shared_ptr<AppState> state,
                                            std::string symbol, runtime::StopReader stop,
                                            runtime::Receiver<luld::LuldUpdate> bands) {
    if (co_await read(state->luld_enabled)) {
        co_await write(state->luld_connected, true);
        app.shell->emit("luld-connection-status", payloads::luld_connection_status(true));
    }
    co_await drain(stop, bands, state->recorder, [&](luld::LuldUpdate band) -> awaitable<bool> {
        app.shell->emit("luld-update", payloads::luld_update(symbol, band));
        co_return true;
    });
    co_await write(state->luld_connected, false);
    app.shell->emit("luld-connection-status", payloads::luld_connection_status(false));
}

// Joins before it empties the slot, so a slot is not cleared while its task still runs. Must not
// be awaited from the task held in that slot, which would then wait for itself.
awaitable<void> stop_task(Guarded<std::optional<runtime::Task>>& slot) {
    // The slot stays locked while the task winds down, so a concurrent stop waits here and
    // then finds the slot empty.
    auto task = co_await slot.lock();
    if (*task) {
        (*task)->cancel();
        co_await (*task)->join();
        task->reset();
    }
}

// Takes the writer out of its slot, so a second call finds none and does nothing. The value must
// be set before the writer is destroyed at the end of this function, since a pump does not end for
// a writer that vanishes without writing true.
awaitable<void> signal_stop(Guarded<std::optional<runtime::StopWriter>>& slot) {
    std::optional<runtime::StopWriter> writer;
    {
        auto locked = co_await slot.lock();
        writer.swap(*locked);
    }
    if (writer) {
        writer->set(true);
    }
}

}  // namespace

namespace {

// The decoded value and the number of bytes it took, which is how far the caller moves on to reach
// the next sequence.
struct CodePoint {
    char32_t value = 0;
    std::size_t size = 0;
};

// One strictly decoded UTF-8 sequence (no overlong forms, no surrogates); none if malformed.
std::optional<CodePoint> decode_at(std::string_view text, std::size_t at) {
    // The caller keeps at below the size of the text. The cast matters where char is signed: bytes
    // from 0x80 up would otherwise be negative and pass the ASCII test.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return CodePoint{lead, 1};
    }
    std::size_t size = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    // The top bits of the lead byte give the length, and the bits below them start the value.
    // smallest is the lowest value that needs this length; the last check uses it to refuse
    // overlong forms.
    if ((lead & 0xE0) == 0xC0) {
        size = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        // A continuation byte, or one from 0xF8 up, cannot start a sequence.
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused here, which keeps the loop below inside
    // the text.
    if (at + size > text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < size; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits. For E2 82 AC the value starts as 0x2, becomes 0x82
        // and ends as 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // C0 AF, for example, decodes to 0x2F, which is below the 0x80 that a two-byte form must
    // reach.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return CodePoint{value, size};
}

// The White_Space property of Unicode.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// C0, DEL and C1: a line feed in a symbol would forge log lines.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

// Returns either a symbol or an error, never both. Control characters and length are checked after
// trimming, so a line feed at the end is cut off while one in the middle is refused: two blanks,
// brk.b and a line feed give BRK.B.
NormalisedSymbol normalise_symbol(std::string_view symbol) {
    std::vector<std::pair<std::size_t, CodePoint>> points;
    // Decodes the whole text before trimming, since the search from the end needs whole
    // characters, not bytes. Each one keeps its byte offset for the cut below.
    for (std::size_t at = 0; at < symbol.size();) {
        auto point = decode_at(symbol, at);
        if (!point) {
            return {{}, "Symbol is not valid UTF-8"};
        }
        points.emplace_back(at, *point);
        at += point->size;
    }
    auto blank = [](const auto& p) { return is_white_space(p.second.value); };
    auto first = std::find_if_not(points.begin(), points.end(), blank);
    // The backward search stops at first, so a text of blanks alone gives last equal to first and
    // counts as empty.
    auto last = std::find_if_not(points.rbegin(), std::make_reverse_iterator(first), blank).base();
    if (first == last) {
        return {{}, "Symbol cannot be empty"};
    }
    if (std::any_of(first, last, [](const auto& p) { return is_control(p.second.value); })) {
        return {{}, "Symbol cannot contain control characters"};
    }
    // Goes back from characters to bytes: for a blank followed by the two bytes C3 A9, begin is 1
    // and end is 1 + 2 = 3. The length limit therefore counts bytes, not characters.
    const std::size_t begin = first->first;
    const std::size_t end = std::prev(last)->first + std::prev(last)->second.size;
    if (end - begin > kMaxSymbolBytes) {
        return {{}, "Symbol cannot be longer than " + std::to_string(kMaxSymbolBytes) + " bytes"};
    }
    std::string out(symbol.substr(begin, end - begin));
    // Changing single bytes leaves other characters intact: in UTF-8 every byte of a longer
    // sequence has its top bit set and cannot fall between a and z.
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return {std::move(out), std::nullopt};
}

// A remote ending in /feed gains ?api_key=, one ending in /feed?x=1 gains &api_key=. Encoding
// keeps characters such as & or # in the key from ending the value early. The result contains the
// key, so keep it out of log lines.
std::string websocket_url(const std::string& remote, const std::optional<std::string>& api_key) {
    if (!api_key) {
        return remote;
    }
    return remote + (remote.find('?') == std::string::npos ? "?api_key=" : "&api_key=") +
           relay_protocol::percent_encode(*api_key);
}

std::string window_title(const std::string& symbol) {
    return symbol + " \u2014 Ostrane v" + std::string(config::kVersion);
}

// The flag is cleared only after the join, because the pump sets it to true when it starts and
// could otherwise do so after the clearing.
awaitable<void> stop_luld_task(std::shared_ptr<AppState> state) {
    co_await signal_stop(state->luld_shutdown_tx);
    co_await stop_task(state->luld_task);
    co_await write(state->luld_connected, false);
    log().info("LULD WS disconnected");
}

// The pumps are joined before the totals are zeroed, or the volume pump could write an old total
// over the reset. The LULD pump listens to a signal of its own and so needs its separate stop.
// With nothing running the slots are empty and the stops do nothing. No event is emitted here;
// telling the page is left to the caller.
awaitable<void> disconnect_inner(std::shared_ptr<AppState> state) {
    co_await signal_stop(state->shutdown_tx);
    co_await stop_task(state->depth_task);
    co_await stop_task(state->trades_task);
    co_await stop_task(state->rtvolume_task);
    co_await stop_task(state->info_task);
    co_await stop_task(state->status_task);
    co_await stop_luld_task(state);
    co_await write(state->connected, false);
    co_await write(state->total_volume, 0.0);
    co_await write(state->vwap, 0.0);
}

// The last step shared by all transports. The page hears of the connection before the pumps are
// spawned, so no data event of this session comes ahead of it. The task slots must already be
// empty, because spawning overwrites them without joining what they held.
awaitable<void> finish_connect(App app, std::shared_ptr<AppState> state, std::string symbol,
                               std::string protocol, runtime::StopReader stop,
                               relay_protocol::Receivers receivers) {
    co_await write(state->connected, true);
    auto rows = co_await read(state->ibkr_rows);
    app.shell->emit("connection-status", payloads::connection_status(true, symbol, rows, protocol));
    app.shell->set_title("main", window_title(symbol), nullptr);

    // The body is a coroutine that has not started yet; it begins once Task::spawn hands it to the
    // executor. The handle goes into the slot where stop_task will look for it.
    auto spawn = [&](Guarded<std::optional<runtime::Task>>& slot, awaitable<void> body,
                     const char* name) -> awaitable<void> {
        co_await write(slot, runtime::Task::spawn(app.executor, std::move(body), name));
    };
    co_await spawn(state->depth_task,
                   ws_depth_background(app, state, stop, std::move(receivers.depth)),
                   "ws_depth_background");
    co_await spawn(state->trades_task,
                   ws_trades_background(app, state, stop, std::move(receivers.trades)),
                   "ws_trades_background");
    co_await spawn(state->rtvolume_task,
                   ws_rtvolume_background(state, stop, std::move(receivers.rt_volume)),
                   "ws_rtvolume_background");
    co_await spawn(state->info_task,
                   ws_info_background(app, state, stop, std::move(receivers.company_info)),
                   "ws_info_background");
    co_await spawn(state->status_task,
                   ws_status_background(app, state, stop, std::move(receivers.depth_status)),
                   "ws_status_background");
    // A separate signal lets stop_luld_task end this pump while the others carry on.
    auto [luld_tx, luld_rx] = runtime::make_stop_signal(false);
    co_await write(state->luld_shutdown_tx, std::move(luld_tx));
    co_await spawn(state->luld_task,
                   luld_multiplexed_background(app, state, symbol, std::move(luld_rx),
                                               std::move(receivers.luld)),
                   "luld_multiplexed_background");
}

// The symbol comes from the state, which start_session sets before it opens a transport, so after
// a failed start the page is told the symbol that was being tried. Unlike emit_connection_lost,
// this also takes the symbol out of the window title.
awaitable<void> announce_disconnected(App app, std::shared_ptr<AppState> state) {
    auto symbol = co_await read(state->symbol);
    auto rows = co_await read(state->ibkr_rows);
    app.shell->emit("connection-status",
                    payloads::connection_status(false, symbol, rows, std::nullopt));
    app.shell->set_title("main", "Ostrane v" + std::string(config::kVersion), nullptr);
}

// The session start proper; the caller holds connect_lock.
static awaitable<Result<void>> start_session(App app, std::shared_ptr<AppState> state,
                                             std::string symbol) {
    // The old pumps must be gone before the state is replaced, or they could still apply updates
    // for the previous symbol to the new book.
    co_await disconnect_inner(state);
    // A request left over from the old session would make the new pump publish an empty book on
    // its first tick.
    state->depth_changed.store(false);
    co_await write(state->book, book::L2Book(symbol));
    co_await write(state->metrics, metrics::MetricsTracker());
    co_await write(state->symbol, std::optional<std::string>(symbol));
    state->recorder.set_symbol(symbol);
    co_await write(state->company_info, std::optional<CompanyInfoPayload>());
    // A copy, so settings changed while the start is under way do not get mixed into this session.
    AppSettings settings = co_await read(state->settings);
    // The writer is stored before a transport starts, so signal_stop can reach one that is still
    // starting.
    auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
    co_await write(state->shutdown_tx, std::move(stop_tx));
    bool luld = co_await read(state->luld_enabled);

    // A direct broker takes precedence over the protocol chosen in the settings.
    if (state->direct_broker) {
        auto rows = co_await read(state->ibkr_rows);
        auto starting = start_direct_transport(*state->direct_broker, rows, symbol, stop_rx);
        auto direct = co_await std::move(starting);
        // At this point connected is still false from the stop above and no pump has been spawned,
        // so the error can simply be returned. The new symbol and the empty book stay in the
        // state.
        if (!direct) {
            co_return fail(direct.error());
        }
        auto& broker = *direct;
        co_await finish_connect(app, state, symbol, "direct", std::move(stop_rx),
                                std::move(broker.receivers));
        co_return Result<void>{};
    }
    if (settings.protocol == "quic-tunnel") {
        auto started = co_await start_tunnel_transport(settings, symbol, stop_rx);
        if (!started) {
            co_return fail(started.error());
        }
        auto transport = *std::move(started);
        co_await finish_connect(app, state, symbol, settings.protocol, std::move(stop_rx),
                                std::move(transport.receivers));
        // Dropped only now: the depth-status and LULD pumps then find their channels closed.
        co_return Result<void>{};
    }
    // The two clients below run detached and are not waited for: finish_connect announces the
    // connection at once, and the end of a feed is noticed when the depth channel closes.
    auto [senders, receivers] = relay_protocol::make_channels();
    if (settings.protocol == "quic") {
        log().info("L2 GUI: connecting via QUIC to {} for {}", settings.quic_url, symbol);
        asio::co_spawn(app.executor,
                       quic_client::subscribe(settings.quic_url, symbol, settings.api_key, stop_rx,
                                              std::move(senders), luld),
                       asio::detached);
    } else {
        // Any protocol text not matched above ends up on the WebSocket.
        asio::co_spawn(
            app.executor,
            ws_client::subscribe(symbol, websocket_url(settings.remote, settings.api_key), stop_rx,
                                 std::move(senders), luld),
            asio::detached);
    }
    co_await finish_connect(app, state, symbol, settings.protocol, std::move(stop_rx),
                            std::move(receivers));
    co_return Result<void>{};
}

awaitable<Result<void>> connect_inner_locked(App app, std::shared_ptr<AppState> state,
                                             std::string symbol) {
    // The stop inside the start ends what the page was shown as connected; if the start then
    // fails, nothing else would tell the page.
    const bool was_connected = co_await read(state->connected);
    Result<void> started;
    std::exception_ptr thrown;
    try {
        started = co_await start_session(app, state, std::move(symbol));
    } catch (...) {
        // A coroutine cannot co_await inside a catch handler, so the exception is kept, the page
        // is told below, and only then is it thrown on.
        thrown = std::current_exception();
    }
    // Without an earlier connection the page has nothing to take back, so the failure goes to the
    // caller alone.
    if ((!started || thrown) && was_connected) {
        co_await announce_disconnected(app, state);
    }
    if (thrown) {
        std::rethrow_exception(thrown);
    }
    co_return started;
}

// Holds connect_lock until the whole start is over, so two requests run one after the other and
// cannot interleave their stops and spawns. A caller that already has the lock uses
// connect_inner_locked.
awaitable<Result<void>> connect_inner(App app, std::shared_ptr<AppState> state,
                                      std::string symbol) {
    auto start_guard = co_await state->connect_lock.lock();
    co_return co_await connect_inner_locked(std::move(app), std::move(state), std::move(symbol));
}

// Returns at once and connects in the background; a refusal is only logged, as no caller waits for
// the result.
void auto_connect(App app, std::shared_ptr<AppState> state,
                  const std::optional<std::string>& symbol) {
    if (!symbol) {
        return;
    }
    auto normalised = normalise_symbol(*symbol);
    if (normalised.symbol.empty()) {
        // Blanks alone mean no symbol; anything else refused is worth a line.
        if (normalised.error && *normalised.error != "Symbol cannot be empty") {
            log().error("Auto-connect failed: {}", *normalised.error);
        }
        return;
    }
    // The lambda takes its values as parameters because those are copied into the coroutine's
    // frame. Captures would live in the lambda object, which is gone at the end of this statement
    // while the coroutine still runs.
    asio::co_spawn(
        app.executor,
        [](App app, std::shared_ptr<AppState> state, std::string symbol) -> awaitable<void> {
            auto connected = co_await connect_inner(app, state, symbol);
            if (!connected) {
                log().error("Auto-connect failed: {}", connected.error());
            }
        }(app, state, std::move(normalised.symbol)),
        asio::detached);
}

}  // namespace ostrane::gui
