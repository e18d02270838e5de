// Any input, read as a run of documents and applied to one book: nothing may crash, and what
// the book and the metrics answer keeps its promises whatever was applied.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "book.hpp"
#include "l2_types.hpp"
#include "metrics.hpp"
#include "msgpack/reader.hpp"

namespace {

using namespace ostrane;

// A failed condition traps, which the fuzzer sees as a crash and keeps the input for; unlike
// assert, this also holds in builds with NDEBUG.
void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Expects levels and best to come from the same side of the book: bids with descending true, asks
// with it false.
void check_levels(const std::vector<book::AggregatedLevel>& levels, std::size_t depth,
                  bool descending, std::optional<double> best) {
    check(levels.size() <= depth);
    // Levels without a best price fail here, so the loop below can dereference best: it only runs
    // when there is at least one level.
    check(levels.empty() || best.has_value());
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto& level = levels[i];
        check(!std::isnan(level.price));
        check(!level.exchanges.empty());
        if (i > 0) {
            // The comparison is strict, so two neighbouring levels with the same price fail too:
            // rows of one price must have been merged.
            check(descending ? levels[i - 1].price > level.price
                             : levels[i - 1].price < level.price);
        }
        // The best price looks at every row, so no level can beat it.
        check(descending ? *best >= level.price : *best <= level.price);
        // Unless a partial sum left the i64 range, the total is the plain sum.
        __int128 sum = 0;
        // Once false it stays false. With sizes INT64_MAX, 1 and -1 the final sum fits again, but
        // the second partial sum did not, so the total is not compared.
        bool in_range = true;
        for (const auto& [exchange, size] : level.exchanges) {
            sum += size;
            in_range = in_range && sum >= std::numeric_limits<std::int64_t>::min() &&
                       sum <= std::numeric_limits<std::int64_t>::max();
        }
        check(!in_range || level.total_size == static_cast<std::int64_t>(sum));
    }
}

void check_finite(double value) {
    check(std::isfinite(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    book::L2Book book("FUZZ");
    metrics::MetricsTracker tracker;
    std::uint64_t applied = 0;
    auto apply = [&](book::DepthUpdate update) {
        book.apply(update);
        ++applied;
    };

    std::size_t offset = 0;
    // The cap of 64 documents bounds the work one input can cause.
    for (int documents = 0; offset < size && documents < 64; ++documents) {
        const std::span<const std::uint8_t> input(data + offset, size - offset);
        auto decoded = l2_types::decode_envelope(input);
        // A second reader over the same bytes finds where the document ends, which the decoded
        // result does not tell.
        msgpack::Reader reader(input);
        const bool well_formed = reader.skip(1);
        // A document is only accepted when the whole of it is well formed.
        check(!decoded || well_formed);
        check(decoded || !decoded.error().empty());
        // Without a well-formed document there is no known start for the next one, so the rest of
        // the input is dropped.
        if (!well_formed) {
            break;
        }
        // Advancing before the decoded test steps over a document that is well formed but
        // rejected; otherwise the loop would read the same bytes again.
        offset += reader.offset();
        if (!decoded) {
            continue;
        }
        auto& body = decoded->body;
        if (auto* depth = std::get_if<l2_types::Depth>(&body)) {
            apply(l2_types::to_depth_update(*depth));
        } else if (auto* snapshot = std::get_if<l2_types::Snapshot>(&body)) {
            // Each entry counts as its own update: 3 bids and 2 asks add 5 to applied.
            for (auto* side : {&snapshot->bids, &snapshot->asks}) {
                for (const auto& entry : *side) {
                    apply(l2_types::to_depth_update(entry));
                }
            }
        } else if (auto* trade = std::get_if<l2_types::Trade>(&body)) {
            const auto item = l2_types::to_trade_update(*trade);
            check(item.time == trade->time && item.exchange == trade->exchange);
        } else if (auto* info = std::get_if<l2_types::ContractInfo>(&body)) {
            check(l2_types::to_company_info(*info).long_name == info->long_name);
        } else if (auto* status = std::get_if<l2_types::DepthStatus>(&body)) {
            check(l2_types::to_depth_status(*status) == status->message);
        } else if (auto* band = std::get_if<l2_types::Luld>(&body)) {
            l2_types::to_luld_update(*band);
        } else if (auto* volume = std::get_if<l2_types::RtVolume>(&body)) {
            l2_types::to_rt_volume_update(*volume);
        }
    }
    // The book has to count every update it was given, even one that leaves its rows as they were.
    check(book.update_count() == applied);

    const auto best_bid = book.best_bid();
    const auto best_ask = book.best_ask();
    check(!best_bid || !std::isnan(*best_bid));
    check(!best_ask || !std::isnan(*best_ask));
    // Depth 0 forces empty lists, so the metrics must stay finite with nothing to divide by. The
    // tracker is shared by all four rounds, so later samples build on earlier ones.
    for (std::size_t depth : {0u, 1u, 10u, 100000u}) {
        const auto bids = book::L2Book::aggregate(book.bids(), depth, true);
        const auto asks = book::L2Book::aggregate(book.asks(), depth, false);
        check_levels(bids, depth, true, best_bid);
        check_levels(asks, depth, false, best_ask);
        const auto sample = tracker.sample(bids, asks, best_bid);
        check_finite(sample.pressure);
        check(!sample.pressure_z || std::isfinite(*sample.pressure_z));
        check_finite(sample.cum5);
        check_finite(sample.cum20);
        check_finite(sample.cum100);
        check(sample.upticks + sample.downticks <= 20);
    }
    return 0;
}
