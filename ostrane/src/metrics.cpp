/*
 * Turns each book snapshot into one set of order-flow statistics. Level sizes are totalled per
 * side, and the totals feed a pressure ratio and an imbalance, which go into rolling windows kept
 * between calls. Results therefore depend on the order and number of earlier samples.
 */
#include "metrics.hpp"

#include <cmath>
#include <limits>

#include "saturating.hpp"

namespace ostrane::metrics {

namespace {

constexpr double tick_tolerance = 0.00001;
constexpr double flat_deviation = 1e-9;
constexpr std::size_t min_z_samples = 5;

std::int64_t total_size(const std::vector<book::AggregatedLevel>& levels) {
    std::int64_t total = 0;
    for (const auto& level : levels) {
        total = add_saturating(total, level.total_size);
    }
    return total;
}

}  // namespace

MetricsSample MetricsTracker::sample(const std::vector<book::AggregatedLevel>& bids,
                                     const std::vector<book::AggregatedLevel>& asks,
                                     std::optional<double> best_bid) {
    MetricsSample out;
    const std::int64_t b = total_size(bids);
    const std::int64_t a = total_size(asks);

    // With nothing on the ask side the ratio falls back to a neutral 1.0. Bids of 300 against asks
    // of 200 give 1.5.
    out.pressure = a > 0 ? static_cast<double>(b) / static_cast<double>(a) : 1.0;
    pressure_window_.push_back(out.pressure);
    pressure_window_.trim();

    const std::size_t n = pressure_window_.size();
    // Until five samples exist pressure_z stays empty, which differs from a z-score of 0.
    if (n >= min_z_samples) {
        // Summed oldest to newest.
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sum += pressure_window_[i];
        }
        const double mean = sum / static_cast<double>(n);
        double squares = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double deviation = pressure_window_[i] - mean;
            squares += deviation * deviation;
        }
        // Population deviation, with the current sample included. Pressures 1, 1, 1, 1, 2 have
        // mean 1.2 and deviation 0.4, so the last scores 2.0.
        const double sd = std::sqrt(squares / static_cast<double>(n));
        out.pressure_z = sd > flat_deviation ? (out.pressure - mean) / sd : 0.0;
    }

    const std::int64_t both = add_saturating(b, a);
    // An empty book adds nothing, so the sums keep their previous values. Sizes 300 and 100 give
    // an imbalance of 0.5.
    if (both > 0) {
        const double imbalance =
            static_cast<double>(subtract_saturating(b, a)) / static_cast<double>(both);
        push_window(cum5_window_, cum5_, imbalance);
        push_window(cum20_window_, cum20_, imbalance);
        push_window(cum100_window_, cum100_, imbalance);
    }

    if (best_bid) {
        if (last_best_bid_) {
            if (*best_bid > *last_best_bid_ + tick_tolerance) {
                tick_window_.push_back(1);
            } else if (*best_bid < *last_best_bid_ - tick_tolerance) {
                tick_window_.push_back(-1);
            }
            tick_window_.trim();
        }
        // Updated even when the move was within tolerance, so the comparison is with the latest
        // known bid. A sample without a bid leaves it alone, and the next bid is compared across
        // the gap.
        last_best_bid_ = best_bid;
    }

    // The window holds moves, not samples: an unchanged bid pushes nothing, so these counts cover
    // the last 20 moves however long they took.
    for (std::size_t i = 0; i < tick_window_.size(); ++i) {
        if (tick_window_[i] > 0) {
            ++out.upticks;
        } else if (tick_window_[i] < 0) {
            ++out.downticks;
        }
    }

    out.cum100 = cum100_;
    out.cum20 = cum20_;
    out.cum5 = cum5_;
    return out;
}

}  // namespace ostrane::metrics
