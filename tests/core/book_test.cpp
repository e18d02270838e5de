/*
 * Applies depth updates to an L2Book and checks the rows it holds, its best prices and the price
 * levels made by L2Book::aggregate. Rows are keyed by side and position, and aggregate groups one
 * side's rows by price rounded to four decimals. The hand-written cases fix the rules for
 * rounding, order, NaN, infinity and overflow. The last test compares aggregate with a simple
 * reference on a large random book.
 */
#include "book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace ostrane::book {
namespace {

using Exchanges = std::vector<std::pair<std::string, std::int64_t>>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

DepthUpdate insert(Side side, std::int32_t position, double price, std::int64_t size,
                   std::string exchange = "") {
    return {position, side, DepthOperation::Insert, price, size, std::move(exchange)};
}

// Price, size and exchange are fillers here: side and position alone pick the row to delete.
DepthUpdate remove(Side side, std::int32_t position) {
    return {position, side, DepthOperation::Delete, 0, 0, ""};
}

// Each test gets a fresh book. The bid and ask helpers insert rows, while bids and asks return the
// grouped levels, highest price first for bids and lowest first for asks. The default depth of 50
// exceeds the level count wherever it is used, so it cuts nothing.
class BookTest : public ::testing::Test {
  protected:
    void bid(std::int32_t position, double price, std::int64_t size, std::string exchange = "") {
        book.apply(insert(Side::Bid, position, price, size, std::move(exchange)));
    }
    void ask(std::int32_t position, double price, std::int64_t size, std::string exchange = "") {
        book.apply(insert(Side::Ask, position, price, size, std::move(exchange)));
    }
    std::vector<AggregatedLevel> bids(std::size_t depth = 50) const {
        return L2Book::aggregate(book.bids(), depth, true);
    }
    std::vector<AggregatedLevel> asks(std::size_t depth = 50) const {
        return L2Book::aggregate(book.asks(), depth, false);
    }
    static std::vector<double> prices(const std::vector<AggregatedLevel>& levels) {
        std::vector<double> out;
        for (const auto& level : levels) {
            out.push_back(level.price);
        }
        return out;
    }

    L2Book book{"AAPL"};
};

TEST_F(BookTest, StartsEmpty) {
    EXPECT_EQ(book.symbol(), "AAPL");
    EXPECT_EQ(book.update_count(), 0u);
    EXPECT_TRUE(book.bids().empty());
    EXPECT_TRUE(book.asks().empty());
    EXPECT_EQ(book.best_bid(), std::nullopt);
    EXPECT_EQ(book.best_ask(), std::nullopt);
    EXPECT_TRUE(bids().empty());
}

TEST_F(BookTest, PositionIsAKeyNotAnIndex) {
    bid(0, 10.00, 100, "A");
    bid(0, 10.01, 50, "B");
    ASSERT_EQ(book.bids().size(), 1u);
    // The second insert at position 0 replaced the row; it did not push the first one down to
    // position 1.
    EXPECT_EQ(book.bids().at(0), (BookRow{"B", 10.01, 50}));

    // An update for an empty position creates the row, and no other row moves.
    book.apply({5, Side::Bid, DepthOperation::Update, 9.99, 10, "C"});
    EXPECT_EQ(book.bids().at(5), (BookRow{"C", 9.99, 10}));
    EXPECT_EQ(book.bids().at(0), (BookRow{"B", 10.01, 50}));
    EXPECT_EQ(book.update_count(), 3u);
}

TEST_F(BookTest, RemovalsAndEveryUpdateCount) {
    ask(3, 10.05, 40);
    ask(4, 10.06, 40);
    // The steps share one book and must run in this order. Asks start at positions 3 and 4, the
    // first step removes 3, the next three change nothing, and the last removes 4.
    const struct {
        const char* name;
        DepthUpdate update;
        std::size_t asks_left;
    } steps[] = {
        {"size 0 insert removes position 3", insert(Side::Ask, 3, 10.07, 0), 1},
        {"size 0 insert at an empty position", insert(Side::Ask, 3, 10.07, 0), 1},
        {"delete of an absent row", remove(Side::Ask, 9), 1},
        {"delete on the other side", remove(Side::Bid, 4), 1},
        {"size 0 update", {4, Side::Ask, DepthOperation::Update, 10.06, 0, ""}, 0},
    };
    std::uint64_t count = book.update_count();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        book.apply(step.update);
        EXPECT_EQ(book.asks().size(), step.asks_left);
        // The count rises by one even for an update that finds nothing to remove.
        EXPECT_EQ(book.update_count(), ++count);
    }
}

TEST_F(BookTest, GroupsPricesToFourDecimals) {
    bid(1, 10.00001, 100, "A");
    bid(2, 10.00002, 200, "B");
    bid(3, 10.00006, 5, "C");  // ×10000 rounds up to the next key
    // Times 10000 the prices are 100000.1, 100000.2 and 100000.6, which round to keys 100000,
    // 100000 and 100001.
    const auto levels = bids();
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0], (AggregatedLevel{10.00006, 5, {{"C", 5}}}));
    // The level keeps the price of its row at position 1 and does not show the rounded 10.0000.
    EXPECT_EQ(levels[1], (AggregatedLevel{10.00001, 300, {{"A", 100}, {"B", 200}}}));
}

TEST_F(BookTest, HalvesRoundAwayFromZero) {
    // 0.00125 × 10000 is exactly 12.5: it joins 0.0013 (13), not 0.0012 (12); likewise below 0.
    ask(1, 0.0012, 1);
    ask(2, 0.00125, 2);
    ask(3, 0.0013, 3);
    ask(4, -0.0012, 4);
    ask(5, -0.00125, 5);
    ask(6, -0.0013, 6);
    const auto levels = asks();
    ASSERT_EQ(levels.size(), 4u);
    // Keys run from -13 up to 13. Key -13 holds positions 5 and 6, so its size is 5 + 6 = 11, and
    // its price comes from position 5.
    EXPECT_EQ(levels[0], (AggregatedLevel{-0.00125, 11, {{"", 5}, {"", 6}}}));
    EXPECT_EQ(levels[1].total_size, 4);
    EXPECT_EQ(levels[2].total_size, 1);
    EXPECT_EQ(levels[3], (AggregatedLevel{0.00125, 5, {{"", 2}, {"", 3}}}));
}

TEST_F(BookTest, LevelsAreSortedBestFirstAndCutToDepth) {
    // Positions are out of step with prices, so ordering by position would fail: the best bid sits
    // at 2 and the best ask at 7.
    for (auto [position, price] : {std::pair{7, 10.00}, {2, 10.02}, {5, 10.01}}) {
        bid(position, price, 1);
        ask(position, price, 1);
    }
    EXPECT_EQ(prices(bids(2)), (std::vector<double>{10.02, 10.01}));
    EXPECT_EQ(prices(asks(2)), (std::vector<double>{10.00, 10.01}));
    EXPECT_EQ(prices(bids(10)), (std::vector<double>{10.02, 10.01, 10.00}));
    EXPECT_TRUE(bids(0).empty());
}

TEST_F(BookTest, RowsOfALevelAreVisitedInPositionOrder) {
    bid(9, 10.00003, 30, "C");
    bid(1, 10.00002, 10, "A");
    bid(4, 10.00001, 20, "B");
    const auto levels = bids();
    // All three prices round to key 100000. The rows arrive as 9, 1, 4 but are listed as 1, 4, 9,
    // and the price is that of position 1, neither the first to arrive nor the highest.
    ASSERT_EQ(levels.size(), 1u);
    // The level shows its lowest-positioned row's price.
    EXPECT_EQ(levels[0], (AggregatedLevel{10.00002, 60, {{"A", 10}, {"B", 20}, {"C", 30}}}));
}

TEST_F(BookTest, SizesAreSummedAsTheyAre) {
    // A negative size is not zero, so the row stays and lowers the sum: -40 + 100 = 60.
    bid(1, 10.0, -40, "A");
    bid(2, 10.0, 100, "B");
    bid(3, 9.0, i64_max, "C");
    bid(4, 9.0, i64_max, "D");
    const auto levels = bids();
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].total_size, 60);
    EXPECT_EQ(levels[1].total_size, i64_max);  // saturated, not wrapped
}

TEST_F(BookTest, BestPricesLookAtEveryRow) {
    for (std::int32_t position = 0; position < 100; ++position) {
        bid(position, 10.0 - position * 0.01, 1);
        ask(position, 10.5 + position * 0.01, 1);
    }
    bid(1000, 10.5, 1);  // far beyond any display depth
    ask(2000, 9.9, 1);
    // The late rows leave the bid at 10.5 above the ask at 9.9. Neither side is adjusted to the
    // other; both are reported as they stand.
    EXPECT_EQ(book.best_bid(), 10.5);
    EXPECT_EQ(book.best_ask(), 9.9);
    EXPECT_EQ(prices(bids(1)), std::vector<double>{10.5});
}

TEST_F(BookTest, NanPricesStayOutOfLevelsAndBestPrices) {
    bid(0, nan, 500, "X");
    bid(1, 10.0, 100, "A");
    bid(2, 10.0, 50, "B");
    bid(3, nan, 7, "Y");
    ask(0, nan, 1, "Z");
    EXPECT_EQ(bids(), (std::vector<AggregatedLevel>{{10.0, 150, {{"A", 100}, {"B", 50}}}}));
    EXPECT_EQ(book.best_bid(), 10.0);
    EXPECT_TRUE(asks().empty());
    // The ask side does hold a row, but with no usable price it answers as an empty side would.
    EXPECT_EQ(book.best_ask(), std::nullopt);

    // The row is still held, so its position can be replaced or deleted.
    EXPECT_EQ(book.bids().size(), 4u);
    book.apply(remove(Side::Bid, 0));
    bid(3, 10.5, 7, "Y");
    // Four rows less the deleted position 0 make three, as position 3 was replaced in place. Its
    // new price then counts as the best bid.
    EXPECT_EQ(book.bids().size(), 3u);
    EXPECT_EQ(book.best_bid(), 10.5);
}

TEST_F(BookTest, InfiniteAndHugePricesShareTheOutermostLevel) {
    bid(0, 10.0, 1, "A");
    bid(1, inf, 2, "B");
    bid(2, 1e300, 3, "C");
    bid(3, -inf, 4, "D");
    bid(4, -1e300, 5, "E");
    const auto levels = bids();
    // 1e300 times 10000 is far outside the 64-bit key range, so it shares the end key with
    // infinity, and the negative pair does the same at the other end. Each outer level shows
    // infinity because that row has the lower position.
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0], (AggregatedLevel{inf, 5, {{"B", 2}, {"C", 3}}}));
    EXPECT_EQ(levels[1], (AggregatedLevel{10.0, 1, {{"A", 1}}}));
    EXPECT_EQ(levels[2], (AggregatedLevel{-inf, 9, {{"D", 4}, {"E", 5}}}));
    EXPECT_EQ(book.best_bid(), inf);
    EXPECT_EQ(prices(asks()), std::vector<double>{});
}

// The straightforward reading of the grouping: rows in position order, groups keyed by the
// rounded price, every level sorted, then cut.
std::vector<AggregatedLevel> reference_aggregate(const RowMap& side, std::size_t depth,
                                                 bool descending) {
    // An ordered map sorts the rows by position, so the result does not rest on the iteration
    // order of RowMap.
    std::map<std::int32_t, const BookRow*> by_position;
    for (const auto& [position, row] : side) {
        by_position[position] = &row;
    }
    std::map<std::int64_t, AggregatedLevel> groups;
    for (const auto& [position, row] : by_position) {
        // There is no clamping, and converting NaN or an out-of-range value to an integer is
        // undefined. The reference is therefore for moderate, finite prices, such as the 100 to
        // about 130 used below.
        const auto key = static_cast<std::int64_t>(std::round(row->price * 10000.0));
        auto [it, fresh] = groups.try_emplace(key);
        if (fresh) {
            it->second.price = row->price;
        }
        it->second.total_size += row->size;
        it->second.exchanges.emplace_back(row->exchange, row->size);
    }
    std::vector<AggregatedLevel> levels;
    for (auto& [key, level] : groups) {
        levels.push_back(std::move(level));
    }
    if (descending) {
        std::reverse(levels.begin(), levels.end());
    }
    // Taking the smaller number means resize can only cut; a depth beyond the level count would
    // otherwise add empty levels.
    levels.resize(std::min(depth, levels.size()));
    return levels;
}

TEST(BookAggregate, MatchesTheReferenceOnALargeRandomBook) {
    // The fixed seed repeats the same book on each run of a build, so a failure can be reproduced.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> ticks(0, 3000);
    std::uniform_int_distribution<int> sub_tick(0, 9);
    std::uniform_int_distribution<std::int64_t> sizes(1, 5000);
    const char* exchanges[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", ""};
    L2Book book("AAPL");
    for (std::int32_t position = 0; position < 10000; ++position) {
        // The sub-tick part moves the scaled price by 0 to 0.99. Values 0 to 4 add at most 0.44
        // and stay on the tick's key, while 5 to 9 add at least 0.55 and round up to the next, so
        // rounding is tested in both directions.
        const double price = 100.0 + ticks(random) * 0.01 + sub_tick(random) * 0.000011;
        // Even numbers become bids and odd ones asks, with the position halved: 6 is bid 3 and 7
        // is ask 3. Both sides get 5000 rows at positions 0 to 4999.
        book.apply(insert(position % 2 == 0 ? Side::Bid : Side::Ask, position / 2, price,
                          sizes(random), exchanges[position % 6]));
    }
    // Depth 0 must give no levels, and 100000 exceeds the 5000 rows of a side, so there nothing is
    // cut.
    for (std::size_t depth : {0u, 1u, 10u, 50u, 100000u}) {
        SCOPED_TRACE(depth);
        EXPECT_EQ(L2Book::aggregate(book.bids(), depth, true),
                  reference_aggregate(book.bids(), depth, true));
        EXPECT_EQ(L2Book::aggregate(book.asks(), depth, false),
                  reference_aggregate(book.asks(), depth, false));
    }
}

}  // namespace
}  // namespace ostrane::book
