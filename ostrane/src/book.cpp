#include "book.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "saturating.hpp"

namespace ostrane::book {

namespace {

constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

// Prices grouped to four decimal places: ×10000, halves away from zero, saturated to i64.
std::int64_t price_key(double price) {
    const double scaled = std::round(price * 10000.0);
    constexpr double two_pow_63 = 9223372036854775808.0;
    if (scaled >= two_pow_63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (scaled < -two_pow_63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(scaled);
}

struct Member {
    std::int32_t position;
    std::uint32_t next;  // next member of the same group, or none
    const BookRow* row;
};

struct Group {
    std::int64_t key;
    double price;                  // the price of the lowest-positioned row
    std::int32_t lowest_position;  // of the rows seen so far
    std::uint32_t first_member;
    std::uint32_t member_count;
};

// Open-addressing table from price key to group index, sized for the whole side.
class GroupIndex {
  public:
    GroupIndex(std::vector<std::uint32_t>& slots, std::size_t rows) : slots_(slots) {
        slots_.assign(std::bit_ceil(std::max<std::size_t>(16, 2 * rows)), none);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    }

    // The slot holding the key's group, or the empty slot where it belongs.
    std::uint32_t& slot(std::int64_t key, const std::vector<Group>& groups) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = (static_cast<std::uint64_t>(key) * 0x9e3779b97f4a7c15ull) >> shift_;
        while (slots_[i] != none && groups[slots_[i]].key != key) {
            i = (i + 1) & mask;
        }
        return slots_[i];
    }

  private:
    std::vector<std::uint32_t>& slots_;
    unsigned shift_ = 0;
};

// The grouping table is rebuilt on every call, but its storage stays with the thread: a large
// book would otherwise take and give back fresh pages from the system on every tick.
struct Scratch {
    std::vector<Member> members;
    std::vector<Group> groups;
    std::vector<std::uint32_t> slots;
    std::vector<const Member*> rows;
};

Scratch& scratch() {
    thread_local Scratch buffers;
    return buffers;
}

std::optional<double> best_price(const RowMap& side, bool highest) {
    std::optional<double> best;
    for (const auto& [position, row] : side) {
        if (std::isnan(row.price)) {
            continue;
        }
        if (!best || (highest ? row.price > *best : row.price < *best)) {
            best = row.price;
        }
    }
    return best;
}

}  // namespace

void L2Book::apply(const DepthUpdate& update) {
    RowMap& side = update.side == Side::Bid ? bids_ : asks_;
    if (update.operation != DepthOperation::Delete && update.size != 0) {
        BookRow& row = side[update.position];
        row.exchange = update.exchange;
        row.price = update.price;
        row.size = update.size;
    } else {
        side.erase(update.position);
    }
    ++update_count_;
}

std::vector<AggregatedLevel> L2Book::aggregate(const RowMap& side, std::size_t depth,
                                               bool descending) {
    std::vector<AggregatedLevel> levels;
    if (depth == 0 || side.empty()) {
        return levels;
    }

    Scratch& buffers = scratch();
    std::vector<Member>& members = buffers.members;
    std::vector<Group>& groups = buffers.groups;
    members.clear();
    groups.clear();
    members.reserve(side.size());
    groups.reserve(side.size());
    GroupIndex index(buffers.slots, side.size());
    for (const auto& [position, row] : side) {
        if (std::isnan(row.price)) {
            continue;
        }
        const std::int64_t key = price_key(row.price);
        std::uint32_t& slot = index.slot(key, groups);
        if (slot == none) {
            slot = static_cast<std::uint32_t>(groups.size());
            groups.push_back({key, row.price, position, none, 0});
        }
        Group& group = groups[slot];
        if (position < group.lowest_position) {
            group.lowest_position = position;
            group.price = row.price;
        }
        members.push_back({position, group.first_member, &row});
        group.first_member = static_cast<std::uint32_t>(members.size() - 1);
        ++group.member_count;
    }

    // Distinct keys mean distinct prices, so this order is total. Only the levels shown need
    // to be in order.
    auto better = [descending](const Group& a, const Group& b) {
        return descending ? a.price > b.price : a.price < b.price;
    };
    const std::size_t shown = std::min(depth, groups.size());
    if (shown < groups.size()) {
        std::partial_sort(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(shown),
                          groups.end(), better);
    } else {
        std::sort(groups.begin(), groups.end(), better);
    }

    levels.reserve(shown);
    std::vector<const Member*>& rows = buffers.rows;
    for (std::size_t g = 0; g < shown; ++g) {
        const Group& group = groups[g];
        rows.clear();
        for (std::uint32_t m = group.first_member; m != none; m = members[m].next) {
            rows.push_back(&members[m]);
        }
        std::sort(rows.begin(), rows.end(),
                  [](const Member* a, const Member* b) { return a->position < b->position; });
        AggregatedLevel& level = levels.emplace_back();
        level.price = group.price;
        level.exchanges.reserve(group.member_count);
        // Summed in position order too, so that a saturated total does not depend on the
        // hash map's order.
        for (const Member* member : rows) {
            level.total_size = add_saturating(level.total_size, member->row->size);
            level.exchanges.emplace_back(member->row->exchange, member->row->size);
        }
    }
    return levels;
}

std::optional<double> L2Book::best_bid() const {
    return best_price(bids_, true);
}

std::optional<double> L2Book::best_ask() const {
    return best_price(asks_, false);
}

}  // namespace ostrane::book
