/*
 * Simulates the order book and trades of one symbol as a stream of messages. next() drains a queue
 * and, when it is empty, runs random steps until one of them queues something. Steps change the
 * book through set_row and remove_row and report the change with emit_depth, so a client that
 * applies the messages holds the same rows. A row keeps its slot until it is removed, and slots
 * are not sorted by price. anchor_ marks the inside, with bids at or below it and asks above.
 * Random choices share one generator, so adding or moving a draw changes what a seed produces.
 */
#include "market.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <ctime>

namespace ostrane::relay_sim {
namespace {

// Book size bounds per side: enough rows for a ladder of several levels per exchange, few
// enough that every scan stays cheap.
constexpr int kMinRows = 10;
constexpr int kMaxRows = 64;
// A sweep never takes the last rows of a side: a real book refills before it runs dry.
constexpr int kRowsKeptBySweep = 3;
// How far from the inside new quotes land, in ticks.
constexpr std::int64_t kQuoteReach = 12;

// The price is in dollars and is used unless the config sets a start price. Being listed also
// makes a symbol eligible for the narrow band.
struct KnownSymbol {
    std::string_view symbol;
    double price;
    std::string_view long_name;
    std::string_view industry;
    std::string_view category;
};

constexpr std::array<KnownSymbol, 10> kKnownSymbols = {{
    {"AAPL", 189.50, "Apple Inc.", "Technology", "Computers"},
    {"MSFT", 415.20, "Microsoft Corporation", "Technology", "Software"},
    {"NVDA", 121.40, "NVIDIA Corporation", "Technology", "Semiconductors"},
    {"TSLA", 248.30, "Tesla, Inc.", "Consumer, Cyclical", "Auto Manufacturers"},
    {"AMZN", 184.70, "Amazon.com, Inc.", "Communications", "Internet"},
    {"GOOGL", 171.10, "Alphabet Inc.", "Communications", "Internet"},
    {"META", 502.30, "Meta Platforms, Inc.", "Communications", "Internet"},
    {"AMD", 158.20, "Advanced Micro Devices, Inc.", "Technology", "Semiconductors"},
    {"SPY", 512.60, "SPDR S&P 500 ETF Trust", "Funds", "Equity Fund"},
    {"QQQ", 438.90, "Invesco QQQ Trust", "Funds", "Equity Fund"},
}};

// Each text has one {} for the exchange code. They go through fmt::runtime, so a bad format shows
// up when it is used and not at compile time.
constexpr std::array<std::string_view, 3> kStatusTexts = {
    "{} depth feed delayed",
    "{} quotes stale, resynchronising",
    "Depth from {} temporarily unavailable",
};

// FNV-1a: a hash that is the same on every platform and run, unlike std::hash.
std::uint64_t stable_hash(std::string_view text) {
    // The result feeds both a symbol's generator seed and the price of an unlisted symbol, so a
    // change here alters the streams of existing seeds.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h = (h ^ c) * 0x100000001b3ULL;
    }
    return h;
}

// SplitMix64: the state moves on by a fixed step per call, so even a seed of 0 fills the generator
// with well-mixed words.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::int64_t align_down(std::int64_t price, std::int64_t tick) {
    // For 12345 and a tick of 100 the remainder 45 is taken off, giving 12300.
    return price - price % tick;
}

// The highest price on the tick grid strictly below `price`.
std::int64_t one_tick_below(std::int64_t price) {
    // The tick is taken just below price because it can change there. If it went from 1 to 100 at
    // 10000, the step down from 10000 would be 9999, not 9900. A result of 0 means there is no
    // lower price, and reprice refuses it.
    const std::int64_t tick = Market::tick_at(price - 1);
    return std::max<std::int64_t>(align_down(price - tick, tick), 0);
}

const KnownSymbol* known(std::string_view symbol) {
    for (const auto& k : kKnownSymbols) {
        if (k.symbol == symbol) {
            return &k;
        }
    }
    return nullptr;
}

std::int64_t usual_price(std::string_view symbol) {
    if (const auto* k = known(symbol)) {
        return std::llround(k->price * kPriceScale);
    }
    // Unknown symbols get a stable price of their own; one in eight trades below a dollar.
    const std::uint64_t h = stable_hash(symbol);
    // The lowest bits choose the price class and the bits from 8 up the price, so one does not
    // decide the other. This class covers 500 to 9899 units.
    if (h % 8 == 0) {
        return 500 + static_cast<std::int64_t>((h >> 8) % 9400);
    }
    return 5 * kPriceScale + static_cast<std::int64_t>((h >> 8) % 29500) * 100;
}

}  // namespace

Market::Rng::Rng(std::uint64_t seed) {
    for (auto& word : s) {
        word = splitmix(seed);
    }
}

// xoshiro256**: fast, and its output depends on nothing but the seed.
std::uint64_t Market::Rng::next() {
    const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

std::int64_t Market::Rng::between(std::int64_t lo, std::int64_t hi) {
    // Scales a 64-bit draw to the range by taking the high half of a 128-bit product, with both
    // ends included. For 0 to 9 the span is 10, and a draw of 2^63 gives 5. hi must not be below
    // lo.
    const auto span = static_cast<unsigned __int128>(hi - lo + 1);
    return lo + static_cast<std::int64_t>((span * next()) >> 64);
}

bool Market::Rng::chance(double p) {
    // The top 53 bits make a double from 0 up to but not including 1, so p = 0 never succeeds and
    // p = 1 always does.
    return static_cast<double>(next() >> 11) * 0x1.0p-53 < p;
}

// The hash reads symbol_ and not the argument, which has been moved from, so symbol_ has to be
// initialised before rng_. Mixing in the symbol gives symbols streams of their own under a shared
// seed.
Market::Market(std::string symbol, const MarketConfig& config)
    : symbol_(std::move(symbol)),
      rng_(config.seed ^ stable_hash(symbol_)),
      fixed_clock_(config.fixed_clock) {
    if (const auto* k = known(symbol_)) {
        profile_ = {std::string(k->long_name), std::string(k->industry), std::string(k->category)};
        tier_one_ = true;
    } else {
        profile_ = {symbol_ + " Holdings Inc.", "Diversified", "Holding Companies"};
    }

    std::array<std::uint8_t, kExchangeCodes.size()> all{};
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    // A Fisher-Yates shuffle; the first 5 to 8 entries are then kept, so the chosen exchanges are
    // distinct.
    for (std::size_t i = all.size() - 1; i > 0; --i) {
        std::swap(all[i], all[static_cast<std::size_t>(rng_.between(0, static_cast<int>(i)))]);
    }
    exchanges_.assign(all.begin(), all.begin() + rng_.between(5, 8));
    target_rows_ = static_cast<int>(exchanges_.size()) * 4;

    start_price_ =
        config.start_price ? std::llround(*config.start_price * kPriceScale) : usual_price(symbol_);
    // Keeps the price positive, since upward_pressure divides by it.
    start_price_ = std::max<std::int64_t>(start_price_, 100);
    anchor_ = align_down(start_price_, tick_at(start_price_));
    reference_ = anchor_;
    average_trade_price_ = static_cast<double>(anchor_);
    update_band();

    // The opening book: each exchange quotes a few levels per side, the first exchange at the
    // inside so that the spread starts at one tick.
    for (std::size_t e = 0; e < exchanges_.size(); ++e) {
        for (BookSide side : {BookSide::bid, BookSide::ask}) {
            std::int64_t away = e == 0 ? 0 : rng_.between(0, 2);
            for (auto levels = rng_.between(3, 5); levels > 0; --levels) {
                // A bid several ticks under a very low price can reach zero or less, and such
                // levels are skipped. away grows after each level, so an exchange does not open
                // with two rows at one price.
                const std::int64_t price = band_price(side, away);
                if (price > 0) {
                    add_quote(side, exchanges_[e], price, draw_size());
                }
                away += rng_.between(1, 2);
            }
        }
    }
    // add_quote queued an insert for each opening row. subscribe() sends the rows as a snapshot,
    // so the inserts are dropped.
    queue_.clear();
}

void Market::subscribe() {
    push(MessageKind::contract_info);
    Message& snapshot = push(MessageKind::snapshot);
    for (BookSide side : {BookSide::bid, BookSide::ask}) {
        const Side& rows = book_[static_cast<int>(side)];
        for (std::size_t pos = 0; pos < rows.size(); ++pos) {
            // Positions are slot numbers and gaps are kept: with slots 0 and 2 filled, the
            // snapshot lists 0 and 2, the numbers later depth messages refer to.
            if (rows[pos]) {
                snapshot.rows.push_back({static_cast<std::int32_t>(pos), side, *rows[pos]});
            }
        }
    }
}

void Market::subscribe_luld() {
    // Makes trade() send the band again whenever it is recalculated.
    luld_wanted_ = true;
    emit_luld();
}

// The returned reference points into the queue, so use it before the next call that adds messages
// or clears them. Messages already read are skipped by head_ and dropped together once the queue
// is used up.
const Message& Market::next() {
    if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
        // Some steps queue nothing, for example a reprice that is refused.
        while (queue_.empty()) {
            step();
        }
    }
    return queue_[head_++];
}

std::int64_t Market::best_bid() const {
    std::int64_t best = 0;
    for (const auto& row : book_[0]) {
        if (row && row->price > best) {
            best = row->price;
        }
    }
    return best;
}

std::int64_t Market::best_ask() const {
    std::int64_t best = 0;
    for (const auto& row : book_[1]) {
        // 0 stands for no ask found yet, and is also the result for an empty side.
        if (row && (best == 0 || row->price < best)) {
            best = row->price;
        }
    }
    return best;
}

double Market::vwap() const {
    if (volume_ == 0) {
        return 0.0;
    }
    return static_cast<double>(notional_) / static_cast<double>(volume_) / kPriceScale;
}

void Market::step() {
    // Out of 10000 rolls: 4000 size changes, 2200 churns, 300 fades, 1000 reprices, 1200 joins,
    // 1295 trades and 5 status changes.
    const auto roll = rng_.between(0, 9999);
    if (roll < 4000) {
        change_size();
    } else if (roll < 6200) {
        churn_quotes();
    } else if (roll < 6500) {
        fade_inside();
    } else if (roll < 7500) {
        reprice();
    } else if (roll < 8700) {
        join_inside();
    } else if (roll < 9995) {
        trade();
    } else {
        toggle_status();
    }
}

void Market::change_size() {
    const auto side = rng_.chance(0.5) ? BookSide::bid : BookSide::ask;
    const std::int32_t pos = random_position(side);
    Quote quote = *book_[static_cast<int>(side)][static_cast<std::size_t>(pos)];
    const std::int64_t size = draw_size();
    // An equal draw is raised by 100, so the update reports a real change.
    quote.size = size == quote.size ? size + 100 : size;
    set_row(side, pos, quote);
    emit_depth(side, pos, DepthOp::update, quote);
}

void Market::churn_quotes() {
    const auto side = rng_.chance(0.5) ? BookSide::bid : BookSide::ask;
    // Leans toward the target: below it three of four churns add, otherwise one of four. The row
    // limits then override the draw.
    bool add = rng_.chance(count(side) < target_rows_ ? 0.75 : 0.25);
    if (count(side) <= kMinRows) {
        add = true;
    } else if (count(side) >= kMaxRows) {
        add = false;
    }
    if (add) {
        const auto exchange = exchanges_[static_cast<std::size_t>(
            rng_.between(0, static_cast<std::int64_t>(exchanges_.size()) - 1))];
        // The smaller of two draws favours prices near the inside.
        const std::int64_t away =
            std::min(rng_.between(0, kQuoteReach), rng_.between(0, kQuoteReach));
        const std::int64_t price = band_price(side, away);
        if (price > 0) {
            add_quote(side, exchange, price, draw_size());
        }
        return;
    }
    // Half the cancels take the row farthest out, so the book follows the price instead of
    // keeping a tail of stale quotes.
    const std::int32_t pos = rng_.chance(0.5) ? farthest_position(side) : random_position(side);
    const Quote quote = *book_[static_cast<int>(side)][static_cast<std::size_t>(pos)];
    remove_row(side, pos);
    emit_depth(side, pos, DepthOp::remove, quote);
}

void Market::reprice() {
    const auto side = rng_.chance(0.5) ? BookSide::bid : BookSide::ask;
    const std::int32_t pos = random_position(side);
    Quote quote = *book_[static_cast<int>(side)][static_cast<std::size_t>(pos)];
    const bool up = rng_.chance(0.5);
    const std::int64_t price =
        up ? quote.price + tick_at(quote.price) : one_tick_below(quote.price);
    // A bid may rise to anchor_ at most and an ask may fall to one tick above it, so a reprice
    // cannot cross the book. The find() below keeps one row per exchange and price.
    const bool inside_band =
        side == BookSide::bid ? price <= anchor_ : price >= anchor_ + tick_at(anchor_);
    if (price <= 0 || !inside_band || find(side, quote.exchange, price)) {
        return;
    }
    quote.price = price;
    set_row(side, pos, quote);
    emit_depth(side, pos, DepthOp::update, quote);
}

void Market::join_inside() {
    const auto side = rng_.chance(0.5) ? BookSide::bid : BookSide::ask;
    const auto exchange = exchanges_[static_cast<std::size_t>(
        rng_.between(0, static_cast<std::int64_t>(exchanges_.size()) - 1))];
    const std::int64_t price = band_price(side, rng_.between(0, 1));
    if (price > 0) {
        add_quote(side, exchange, price, draw_size());
    }
}

double Market::upward_pressure() const {
    // Prices lean back toward the opening price, and hard away from the band limits, so that
    // long runs stay in a believable range.
    const double drift =
        static_cast<double>(anchor_ - start_price_) / static_cast<double>(start_price_);
    // The limits are kept in dollars, so anchor_ is converted before the comparison. Within 1% of
    // a limit, the push away from it replaces the drift rule.
    const double price = static_cast<double>(anchor_) / kPriceScale;
    if (price >= limit_up_ * 0.99) {
        return 0.1;
    }
    if (price <= limit_down_ * 1.01) {
        return 0.9;
    }
    // The result is the probability of an upward move. With a start of 100 and a price of 110,
    // drift is 0.1 and the result 0.3; from 15% away on, it stays at 0.2 or 0.8.
    return 0.5 - std::clamp(drift * 2.0, -0.3, 0.3);
}

void Market::fade_inside() {
    // Every quote at the best price of one side is pulled at once: the price steps away
    // without a trade.
    const BookSide side = rng_.chance(upward_pressure()) ? BookSide::ask : BookSide::bid;
    const std::int64_t best = side == BookSide::bid ? best_bid() : best_ask();
    Side& rows = book_[static_cast<int>(side)];
    int at_best = 0;
    for (const auto& row : rows) {
        at_best += row && row->price == best ? 1 : 0;
    }
    // Gives up if fewer than three rows would stay; follow_inside needs a best price to move to.
    if (count(side) - at_best < kRowsKeptBySweep) {
        return;
    }
    // remove_row may shorten rows from the end but shifts nothing, so the same index can go on.
    for (std::size_t pos = 0; pos < rows.size(); ++pos) {
        if (rows[pos] && rows[pos]->price == best) {
            const Quote quote = *rows[pos];
            remove_row(side, static_cast<std::int32_t>(pos));
            emit_depth(side, static_cast<std::int32_t>(pos), DepthOp::remove, quote);
        }
    }
    follow_inside(side);
}

void Market::follow_inside(BookSide emptied) {
    // When asks were taken, anchor_ can rise to one tick below the best ask but not fall; when
    // bids were taken, it becomes the best bid. After a trade that filled its last row in part,
    // the best price may be unchanged.
    if (emptied == BookSide::ask) {
        anchor_ = std::max(anchor_, one_tick_below(best_ask()));
    } else {
        anchor_ = best_bid();
    }
    const auto any_exchange = [this] {
        return exchanges_[static_cast<std::size_t>(
            rng_.between(0, static_cast<std::int64_t>(exchanges_.size()) - 1))];
    };
    // The other side usually follows the move, which keeps the spread near one tick.
    const BookSide other = emptied == BookSide::bid ? BookSide::ask : BookSide::bid;
    if (rng_.chance(0.8) && band_price(other, 0) > 0) {
        add_quote(other, any_exchange(), band_price(other, 0), draw_size());
    }
    // Liquidity returns behind a sweep or a fade.
    for (int attempts = 0; attempts < 20 && count(emptied) < kMinRows; ++attempts) {
        const std::int64_t p = band_price(emptied, rng_.between(0, 3));
        if (p > 0) {
            add_quote(emptied, any_exchange(), p, draw_size());
        }
    }
}

void Market::trade() {
    const bool buy = rng_.chance(upward_pressure());
    const BookSide hit = buy ? BookSide::ask : BookSide::bid;
    if (count(hit) <= kRowsKeptBySweep) {
        return;
    }

    std::int64_t remaining = 0;
    const auto roll = rng_.between(0, 99);
    // 10% are odd lots of 1 to 99, 85% round lots of 100 to 1000, and 5% large orders of 1000 to
    // 6000.
    if (roll < 10) {
        remaining = rng_.between(1, 99);
    } else if (roll < 95) {
        remaining = 100 * rng_.between(1, 10);
    } else {
        remaining = 100 * rng_.between(10, 60);
    }

    Side& rows = book_[static_cast<int>(hit)];
    // The filled slots are sorted best price first, with the lower slot first among equals. The
    // indexes stay usable during the sweep because removals do not shift rows.
    std::vector<std::int32_t> order;
    order.reserve(static_cast<std::size_t>(count(hit)));
    for (std::size_t pos = 0; pos < rows.size(); ++pos) {
        if (rows[pos]) {
            order.push_back(static_cast<std::int32_t>(pos));
        }
    }
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        const auto pa = rows[static_cast<std::size_t>(a)]->price;
        const auto pb = rows[static_cast<std::size_t>(b)]->price;
        if (pa != pb) {
            return buy ? pa < pb : pa > pb;
        }
        return a < b;
    });

    // Taken once, so the prints of one order share a time and a fixed clock advances once per
    // trade.
    const std::string time = trade_time();
    int rows_left = count(hit);
    for (std::int32_t pos : order) {
        // Whatever is left of the order when the side is down to three rows is dropped.
        if (remaining == 0 || rows_left <= kRowsKeptBySweep) {
            break;
        }
        Quote quote = *rows[static_cast<std::size_t>(pos)];
        // For 500 shares against rows of 200 and 400, the first print is 200 and removes its row;
        // the second is 300 and leaves 100 there.
        const std::int64_t fill = std::min(remaining, quote.size);
        Message& print = push(MessageKind::trade);
        print.quote = {quote.price, fill, quote.exchange};
        print.text = time;
        volume_ += fill;
        notional_ += static_cast<__int128>(quote.price) * fill;
        // A print pulls the average 5% of the way toward it: from 10000, a print at 10100 gives
        // 10005.
        average_trade_price_ += 0.05 * (static_cast<double>(quote.price) - average_trade_price_);
        remaining -= fill;
        if (fill == quote.size) {
            remove_row(hit, pos);
            emit_depth(hit, pos, DepthOp::remove, quote);
            --rows_left;
        } else {
            quote.size -= fill;
            set_row(hit, pos, quote);
            emit_depth(hit, pos, DepthOp::update, quote);
        }
    }

    Message& volume = push(MessageKind::rt_volume);
    volume.total_volume = static_cast<double>(volume_);
    volume.vwap = vwap();

    follow_inside(hit);

    // The band follows the traded price once it has moved 1% away from the reference.
    const double moved = std::abs(average_trade_price_ - static_cast<double>(reference_));
    if (moved >= 0.01 * static_cast<double>(reference_)) {
        const auto average = std::llround(average_trade_price_);
        // The floor of 1 keeps the reference above zero; at zero, the 1% test would pass on every
        // trade.
        reference_ = std::max<std::int64_t>(align_down(average, tick_at(average)), 1);
        update_band();
        if (luld_wanted_) {
            emit_luld();
        }
    }
}

void Market::toggle_status() {
    if (status_.empty()) {
        const auto exchange = exchanges_[static_cast<std::size_t>(
            rng_.between(0, static_cast<std::int64_t>(exchanges_.size()) - 1))];
        const auto text = kStatusTexts[static_cast<std::size_t>(
            rng_.between(0, static_cast<std::int64_t>(kStatusTexts.size()) - 1))];
        status_ = fmt::format(fmt::runtime(text), kExchangeCodes[exchange]);
    } else {
        status_.clear();
    }
    // Clearing the status is announced too, with an empty text.
    push(MessageKind::depth_status).text = status_;
}

std::int64_t Market::draw_size() {
    if (rng_.chance(0.06)) {
        // Odd lots, alone or on top of round lots.
        return 100 * rng_.between(0, 5) + rng_.between(1, 99);
    }
    return 100 * rng_.between(1, 20);
}

std::int64_t Market::band_price(BookSide side, std::int64_t levels_away) const {
    // With anchor_ at 1000 and a tick of 10, two levels away is 980 for a bid and 1030 for an ask.
    // A bid can come out at zero or below, so callers test the price.
    const std::int64_t tick = tick_at(anchor_);
    if (side == BookSide::bid) {
        return anchor_ - levels_away * tick;
    }
    return anchor_ + tick + levels_away * tick;
}

std::optional<std::int32_t> Market::find(BookSide side, std::uint8_t exchange,
                                         std::int64_t price) const {
    const Side& rows = book_[static_cast<int>(side)];
    for (std::size_t pos = 0; pos < rows.size(); ++pos) {
        if (rows[pos] && rows[pos]->exchange == exchange && rows[pos]->price == price) {
            return static_cast<std::int32_t>(pos);
        }
    }
    return std::nullopt;
}

std::int32_t Market::random_position(BookSide side) {
    // Draws slots until it hits a filled one, so the side must hold at least one row. Cancels,
    // fades and sweeps stop while several rows are left, which keeps this true.
    const Side& rows = book_[static_cast<int>(side)];
    // Positions are reused lowest first, so the slots stay densely filled and this ends fast.
    for (;;) {
        const auto pos = rng_.between(0, static_cast<std::int64_t>(rows.size()) - 1);
        if (rows[static_cast<std::size_t>(pos)]) {
            return static_cast<std::int32_t>(pos);
        }
    }
}

std::int32_t Market::farthest_position(BookSide side) const {
    const Side& rows = book_[static_cast<int>(side)];
    std::int32_t farthest = -1;
    std::int64_t distance = -1;
    for (std::size_t pos = 0; pos < rows.size(); ++pos) {
        if (rows[pos]) {
            const std::int64_t d = std::abs(rows[pos]->price - anchor_);
            if (d > distance) {
                distance = d;
                farthest = static_cast<std::int32_t>(pos);
            }
        }
    }
    // -1 for an empty side; churn_quotes calls this with more than kMinRows rows present.
    return farthest;
}

void Market::add_quote(BookSide side, std::uint8_t exchange, std::int64_t price,
                       std::int64_t size) {
    Side& rows = book_[static_cast<int>(side)];
    // An exchange has one row per price, so a second quote there adds its size to that row, even
    // on a full side.
    if (auto pos = find(side, exchange, price)) {
        Quote quote = *rows[static_cast<std::size_t>(*pos)];
        quote.size += size;
        set_row(side, *pos, quote);
        emit_depth(side, *pos, DepthOp::update, quote);
        return;
    }
    if (count(side) >= kMaxRows) {
        return;
    }
    // With no free slot, pos equals the current size and set_row extends the side by one.
    const auto free = std::find(rows.begin(), rows.end(), std::nullopt);
    const auto pos = static_cast<std::int32_t>(free - rows.begin());
    const Quote quote{price, size, exchange};
    set_row(side, pos, quote);
    emit_depth(side, pos, DepthOp::insert, quote);
}

void Market::set_row(BookSide side, std::int32_t position, const Quote& quote) {
    Side& rows = book_[static_cast<int>(side)];
    const auto index = static_cast<std::size_t>(position);
    if (index >= rows.size()) {
        rows.resize(index + 1);
    }
    // Replacing a filled row leaves the count alone. Clients hear of the change through the
    // caller's emit_depth, not from here.
    if (!rows[index]) {
        ++counts_[static_cast<int>(side)];
    }
    rows[index] = quote;
}

void Market::remove_row(BookSide side, std::int32_t position) {
    Side& rows = book_[static_cast<int>(side)];
    // The row must be filled, or the count would drift. The slot is emptied in place because
    // clients address rows by position; just the empty slots at the end are cut off.
    rows[static_cast<std::size_t>(position)].reset();
    --counts_[static_cast<int>(side)];
    while (!rows.empty() && !rows.back()) {
        rows.pop_back();
    }
}

void Market::emit_depth(BookSide side, std::int32_t position, DepthOp op, const Quote& quote) {
    Message& m = push(MessageKind::depth);
    m.side = side;
    m.position = position;
    m.operation = op;
    m.quote = quote;
    // Some feeds remove a row with an update of size 0 instead of a delete; clients must
    // honour both.
    if (op == DepthOp::remove && rng_.chance(0.1)) {
        // This alters the message alone; the callers have already removed the row from the book.
        m.operation = DepthOp::update;
        m.quote.size = 0;
    }
}

void Market::emit_luld() {
    Message& m = push(MessageKind::luld);
    m.limit_up = limit_up_;
    m.limit_down = limit_down_;
}

void Market::update_band() {
    // Large listed names get the narrow 5% band, everything else 10%.
    const double percent = tier_one_ && reference_ >= 3 * kPriceScale ? 0.05 : 0.10;
    const std::int64_t tick = tick_at(reference_);
    const auto round_to_tick = [tick](double price) {
        // Rounds to the nearest tick in units, then converts to dollars. With a 10% band, a
        // reference of 12300 and a tick of 100, 13530 becomes 13500 and 11070 becomes 11100.
        return static_cast<double>(std::llround(price / static_cast<double>(tick)) * tick) /
               kPriceScale;
    };
    limit_up_ = round_to_tick(static_cast<double>(reference_) * (1.0 + percent));
    limit_down_ = round_to_tick(static_cast<double>(reference_) * (1.0 - percent));
}

std::string Market::trade_time() {
    std::int64_t seconds_of_day = 0;
    if (fixed_clock_) {
        // Opens at 14:30 UTC, the US market open, and runs on with each trade.
        clock_ms_ += rng_.between(20, 1500);
        // After 90500 ms, 52200 + 90 gives 52290, printed as 14:31:30. This mode draws from the
        // generator and the real clock does not, so one seed gives different markets in the two
        // modes.
        seconds_of_day = (14 * 3600 + 30 * 60 + clock_ms_ / 1000) % 86400;
    } else {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        seconds_of_day = std::chrono::duration_cast<std::chrono::seconds>(now).count() % 86400;
    }
    return fmt::format("{:02}:{:02}:{:02}", seconds_of_day / 3600, seconds_of_day / 60 % 60,
                       seconds_of_day % 60);
}

Message& Market::push(MessageKind kind) {
    // Callers fill the message through the reference and should be done before the next push,
    // which may move the queue's elements.
    Message& m = queue_.emplace_back();
    m.kind = kind;
    return m;
}

}  // namespace ostrane::relay_sim
