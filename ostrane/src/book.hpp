#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The Level II book of one symbol: rows keyed by position on each side, aggregated by price
// on demand.
namespace ostrane::book {

enum class Side : std::uint8_t { Bid = 0, Ask = 1 };

enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

// One change of one book row, whatever transport produced it.
struct DepthUpdate {
    std::int32_t position = 0;
    Side side = Side::Bid;
    DepthOperation operation = DepthOperation::Insert;
    double price = 0;
    std::int64_t size = 0;  // 0 removes the row whatever the operation
    std::string exchange;   // may be empty

    bool operator==(const DepthUpdate&) const = default;
};

struct BookRow {
    std::string exchange;
    double price = 0;
    std::int64_t size = 0;  // never 0 in the book

    bool operator==(const BookRow&) const = default;
};

// One price level of one side; the field order is the order the depth event serialises.
struct AggregatedLevel {
    double price = 0;
    std::int64_t total_size = 0;
    std::vector<std::pair<std::string, std::int64_t>> exchanges;  // (exchange, size) per row

    bool operator==(const AggregatedLevel&) const = default;
};

using RowMap = std::unordered_map<std::int32_t, BookRow>;

// Choices where the data is unusual:
// - Rows of a level are visited in ascending position order: a level shows the price of its
//   lowest-positioned row and lists its (exchange, size) pairs in position order.
// - A row whose price is NaN stays in the book (a later update or delete at its position
//   works as usual) but takes no part in aggregate, best_bid or best_ask.
// - Infinite and huge prices are ordinary prices; their grouping key saturates at the i64
//   limits, so they share the outermost level on their side.
// - total_size saturates at the i64 limits instead of overflowing.
class L2Book {
  public:
    explicit L2Book(std::string symbol) : symbol_(std::move(symbol)) {}

    // Stores the row at the update's position, or removes it for a delete or a size of 0.
    // Every update counts, removals of absent rows included.
    void apply(const DepthUpdate& update);

    // The side's rows grouped to four decimal places, best first (descending for bids), cut
    // to `depth` levels.
    static std::vector<AggregatedLevel> aggregate(const RowMap& side, std::size_t depth,
                                                  bool descending);

    // The best price over every row of the side, not only the displayed levels.
    std::optional<double> best_bid() const;
    std::optional<double> best_ask() const;

    const RowMap& bids() const { return bids_; }
    const RowMap& asks() const { return asks_; }
    std::uint64_t update_count() const { return update_count_; }
    const std::string& symbol() const { return symbol_; }

  private:
    std::string symbol_;
    RowMap bids_;
    RowMap asks_;
    std::uint64_t update_count_ = 0;
};

}  // namespace ostrane::book
