#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A synthetic Level II market for one symbol: exchanges quoting several levels around a price
// that random-walks as trades sweep the book. It knows nothing of transports or encodings; it
// hands out messages one at a time and keeps its own book equal to what a client builds by
// applying them.
namespace ostrane::relay_sim {

// Prices are counts of 1/10000 so that the book never accumulates rounding error; they become
// doubles only on the wire, where n / 10000.0 is the double nearest to the intended price.
inline constexpr std::int64_t kPriceScale = 10000;

// The exchange codes quotes and trades carry; a market uses 5 to 8 of them.
inline constexpr std::array<std::string_view, 8> kExchangeCodes = {"NSDQ", "ARCA", "EDGX", "BATS",
                                                                   "IEX",  "MEMX", "NYSE", "AMEX"};

enum class BookSide : std::uint8_t { bid = 0, ask = 1 };

enum class DepthOp : std::uint8_t { insert = 0, update = 1, remove = 2 };

struct Quote {
    std::int64_t price = 0;     // in 1/kPriceScale
    std::int64_t size = 0;      // shares, never 0 in the book
    std::uint8_t exchange = 0;  // index into kExchangeCodes
    bool operator==(const Quote&) const = default;
};

struct SnapshotRow {
    std::int32_t position = 0;
    BookSide side = BookSide::bid;
    Quote quote;
};

enum class MessageKind : std::uint8_t {
    depth,
    trade,
    rt_volume,
    contract_info,
    snapshot,
    depth_status,
    luld
};

// One relay message before encoding. Only the fields of its kind are meaningful.
struct Message {
    MessageKind kind = MessageKind::depth;
    std::int32_t position = 0;            // depth
    DepthOp operation = DepthOp::insert;  // depth
    BookSide side = BookSide::bid;        // depth
    Quote quote;                          // depth (removals repeat the removed row), trade
    std::string text;                     // trade time, depth_status message
    double total_volume = 0;              // rt_volume
    double vwap = 0;                      // rt_volume
    double limit_up = 0;                  // luld
    double limit_down = 0;                // luld
    std::vector<SnapshotRow> rows;        // snapshot: bids first, then asks
};

struct CompanyProfile {
    std::string long_name;
    std::string industry;
    std::string category;
};

struct MarketConfig {
    std::uint64_t seed = 1;
    // Trade times from a simulated clock instead of the wall clock, so that a seed fixes every
    // byte of the output.
    bool fixed_clock = false;
    // Overrides the symbol's usual price (tests of the sub-dollar tick use it).
    std::optional<double> start_price;
};

class Market {
  public:
    using Side = std::vector<std::optional<Quote>>;  // indexed by position; empty slots are gaps

    Market(std::string symbol, const MarketConfig& config);

    const std::string& symbol() const { return symbol_; }
    const CompanyProfile& profile() const { return profile_; }
    // Exchanges quoting this symbol, as indices into kExchangeCodes.
    const std::vector<std::uint8_t>& exchanges() const { return exchanges_; }

    // Queues what a new subscriber receives first: the company line and a snapshot.
    void subscribe();
    // Turns band messages on and queues the current band.
    void subscribe_luld();

    // The next message, generating market activity when nothing is queued. The reference stays
    // valid until the following call.
    const Message& next();
    // Messages of the last step still waiting: the book already holds their effect, so it
    // matches a client's book only when this is false.
    bool has_queued() const { return head_ < queue_.size(); }

    const Side& side(BookSide side) const { return book_[static_cast<int>(side)]; }
    std::int64_t best_bid() const;
    std::int64_t best_ask() const;
    // Tick size at a price: 0.01 from 1.00 up, 0.0001 below.
    static std::int64_t tick_at(std::int64_t price) { return price >= kPriceScale ? 100 : 1; }

    std::int64_t traded_volume() const { return volume_; }
    double vwap() const;
    double limit_up() const { return limit_up_; }
    double limit_down() const { return limit_down_; }

  private:
    struct Rng {
        std::array<std::uint64_t, 4> s{};
        explicit Rng(std::uint64_t seed);
        std::uint64_t next();
        // Uniform in [lo, hi].
        std::int64_t between(std::int64_t lo, std::int64_t hi);
        bool chance(double p);
    };

    void step();
    void change_size();
    void churn_quotes();
    void reprice();
    void fade_inside();
    // Moves the anchor into the gap left on a side that lost its best quotes and refills it.
    void follow_inside(BookSide emptied);
    // The chance that the next move is upward.
    double upward_pressure() const;
    void join_inside();
    void trade();
    void toggle_status();

    std::int64_t draw_size();
    std::int64_t band_price(BookSide side, std::int64_t levels_away) const;
    int count(BookSide side) const { return counts_[static_cast<int>(side)]; }
    std::optional<std::int32_t> find(BookSide side, std::uint8_t exchange,
                                     std::int64_t price) const;
    std::int32_t random_position(BookSide side);
    std::int32_t farthest_position(BookSide side) const;
    // Adds size at a price for an exchange, merging into its row there if it has one.
    void add_quote(BookSide side, std::uint8_t exchange, std::int64_t price, std::int64_t size);
    void set_row(BookSide side, std::int32_t position, const Quote& quote);
    void remove_row(BookSide side, std::int32_t position);
    void emit_depth(BookSide side, std::int32_t position, DepthOp op, const Quote& quote);
    void emit_luld();
    void update_band();
    std::string trade_time();
    Message& push(MessageKind kind);

    std::string symbol_;
    CompanyProfile profile_;
    Rng rng_;
    bool fixed_clock_;
    std::vector<std::uint8_t> exchanges_;
    std::array<Side, 2> book_;
    std::array<int, 2> counts_{};
    int target_rows_ = 0;

    // Bids stay at or below the anchor and asks at or above the anchor plus one tick, so the
    // book never crosses; trades move the anchor into the gap they leave.
    std::int64_t anchor_ = 0;
    std::int64_t start_price_ = 0;

    std::int64_t volume_ = 0;
    __int128 notional_ = 0;  // sum of price * size, in 1/kPriceScale

    bool tier_one_ = false;
    bool luld_wanted_ = false;
    std::int64_t reference_ = 0;
    double average_trade_price_ = 0;
    double limit_up_ = 0;
    double limit_down_ = 0;

    std::string status_;
    std::int64_t clock_ms_ = 0;

    std::vector<Message> queue_;
    std::size_t head_ = 0;
};

}  // namespace ostrane::relay_sim
