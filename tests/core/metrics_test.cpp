/*
 * Checks the figures MetricsTracker derives from successive book samples: pressure and its
 * z-score, cumulative imbalance over three window lengths, and counts of best bid moves. A tracker
 * remembers earlier samples, so each case starts with a new one, and the order and number of
 * sample calls decide the result. The last test exercises the push_window helper on its own.
 */
#include "metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrane::metrics {
namespace {

using book::AggregatedLevel;
using Levels = std::vector<AggregatedLevel>;

// Prices start at 10.0 and rise by 0.01 a level on either side. The best bid is passed to sample
// separately, so it need not agree with them.
Levels levels(std::initializer_list<std::int64_t> totals) {
    Levels out;
    double price = 10.0;
    for (auto total : totals) {
        out.push_back({price, total, {{"X", total}}});
        price += 0.01;
    }
    return out;
}

TEST(Metrics, FirstSample) {
    MetricsTracker tracker;
    const auto s = tracker.sample(levels({200, 100}), levels({100}), 10.0);
    // Bids total 300 and asks 100: pressure is 300 / 100 = 3.0 and imbalance (300 - 100) / 400 =
    // 0.5. With one sample, all three sums hold that same value.
    EXPECT_EQ(s.pressure, 3.0);
    EXPECT_EQ(s.pressure_z, std::nullopt);
    EXPECT_EQ(s.cum5, 0.5);
    EXPECT_EQ(s.cum20, 0.5);
    EXPECT_EQ(s.cum100, 0.5);
    EXPECT_EQ(s.upticks, 0u);
    EXPECT_EQ(s.downticks, 0u);
}

TEST(Metrics, EmptySidesAndEmptyBook) {
    const struct {
        const char* name;
        Levels bids, asks;
        double pressure, cum5;
    } cases[] = {
        {"no asks", levels({100}), {}, 1.0, 1.0},
        {"no bids", {}, levels({100}), 0.0, -1.0},
        {"empty book records no imbalance", {}, {}, 1.0, 0.0},
        {"negative totals record no imbalance", levels({-5}), levels({-5}), 1.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetricsTracker tracker;
        // This is the tracker's only sample, so cum5 equals the imbalance of this book alone.
        const auto s = tracker.sample(c.bids, c.asks, std::nullopt);
        EXPECT_EQ(s.pressure, c.pressure);
        EXPECT_EQ(s.cum5, c.cum5);
    }
}

TEST(Metrics, ZScore) {
    const struct {
        const char* name;
        std::vector<std::int64_t> bid_totals;  // asks are 1 each time: pressure = bid total
        std::optional<double> last_z;
    } cases[] = {
        {"absent below five samples", {1, 1, 1, 2}, std::nullopt},
        {"flat pressure gives exactly 0", {3, 3, 3, 3, 3}, 0.0},
        {"1 1 1 1 2: mean 1.2, sd 0.4", {1, 1, 1, 1, 2}, 2.0},
        // An empty book's pressure 1.0 counts like any other.
        {"empty book pressure counts", {1, 1, 1, 1, 0}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetricsTracker tracker;
        MetricsSample s;
        for (auto total : c.bid_totals) {
            s = total == 0 ? tracker.sample({}, {}, std::nullopt)
                           : tracker.sample(levels({total}), levels({1}), std::nullopt);
        }
        EXPECT_EQ(s.pressure_z, c.last_z);
    }
}

TEST(Metrics, PressureWindowKeepsTheLastTwenty) {
    MetricsTracker tracker;
    // These large pressures must all have left the window after twenty more samples; a single one
    // remaining would shift the mean far from 2.
    for (int i = 0; i < 5; ++i) {
        tracker.sample(levels({1000}), levels({1}), std::nullopt);
    }
    MetricsSample s;
    for (int i = 0; i < 20; ++i) {
        s = tracker.sample(levels({i % 2 == 0 ? 1 : 3}), levels({1}), std::nullopt);
    }
    // The last 20 pressures alternate 1 and 3: mean 2, sd 1, latest 3.
    ASSERT_TRUE(s.pressure_z);
    EXPECT_DOUBLE_EQ(*s.pressure_z, 1.0);
}

TEST(Metrics, CumulativeSumsCoverTheirWindows) {
    MetricsTracker tracker;
    MetricsSample s;
    // With no asks each sample adds an imbalance of 1.0, so after six only the five-sample window
    // has dropped one.
    for (int i = 0; i < 6; ++i) {
        s = tracker.sample(levels({100}), {}, std::nullopt);
    }
    EXPECT_EQ(s.cum5, 5.0);
    EXPECT_EQ(s.cum20, 6.0);
    EXPECT_EQ(s.cum100, 6.0);

    // 200 samples of -1.0 are enough to push the six positive ones out of even the longest window.
    for (int i = 0; i < 200; ++i) {
        s = tracker.sample({}, levels({100}), std::nullopt);
    }
    EXPECT_EQ(s.cum5, -5.0);
    EXPECT_EQ(s.cum20, -20.0);
    EXPECT_EQ(s.cum100, -100.0);
}

TEST(Metrics, BestBidTicks) {
    const struct {
        const char* name;
        std::vector<std::optional<double>> best_bids;
        std::uint32_t upticks, downticks;
    } cases[] = {
        {"moves beyond the tolerance only", {10.00, 10.00, 10.01, 10.005, 10.005001}, 1, 1},
        {"a sample without a best bid keeps the last one", {10.00, std::nullopt, 10.02}, 1, 0},
        {"the first sample only remembers", {10.00}, 0, 0},
        {"the window holds the last twenty moves", {}, 20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto best_bids = c.best_bids;
        // An empty list stands for a generated run of 31 rising prices, hence 30 upward moves, of
        // which 20 are still counted.
        if (best_bids.empty()) {
            for (int i = 0; i <= 30; ++i) {
                best_bids.push_back(10.0 + i * 0.01);
            }
        }
        MetricsTracker tracker;
        MetricsSample s;
        for (auto best_bid : best_bids) {
            s = tracker.sample(levels({1}), levels({1}), best_bid);
        }
        EXPECT_EQ(s.upticks, c.upticks);
        EXPECT_EQ(s.downticks, c.downticks);
    }
}

TEST(Metrics, ExtremeSizesStayFinite) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    MetricsTracker tracker;
    const auto s = tracker.sample(levels({max, max}), levels({max, 1}), std::nullopt);
    EXPECT_TRUE(std::isfinite(s.pressure));
    // Both sums exceed int64. The true ratio would be near 2, while stopping each sum at max makes
    // the sides equal and gives exactly 1.0.
    EXPECT_EQ(s.pressure, 1.0);
    EXPECT_TRUE(std::isfinite(s.cum5));
}

TEST(RollingWindow, PushWindowKeepsTheRunningSum) {
    RollingWindow<double, 3> window;
    double sum = 0;
    // Distinct powers of two give each subset its own sum, so 28 = 4 + 8 + 16 shows that exactly 1
    // and 2 were subtracted on leaving. Index 0 is the oldest value kept.
    for (double v : {1.0, 2.0, 4.0, 8.0, 16.0}) {
        MetricsTracker::push_window(window, sum, v);
    }
    EXPECT_EQ(window.size(), 3u);
    EXPECT_EQ(window[0], 4.0);
    EXPECT_EQ(window[2], 16.0);
    EXPECT_EQ(sum, 28.0);
}

}  // namespace
}  // namespace ostrane::metrics
