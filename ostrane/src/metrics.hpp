#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "book.hpp"

// Order-flow statistics from the published book: pressure and its z-score, cumulative
// imbalance sums and best-bid ticks.
namespace ostrane::metrics {

// The last at most Window values, oldest first, in fixed storage: steady-state samples never
// allocate. The room is one more than the window because a value is appended before the
// oldest is dropped.
template <typename T, std::size_t Window>
class RollingWindow {
  public:
    static constexpr std::size_t room = Window + 1;

    std::size_t size() const { return size_; }
    T operator[](std::size_t i) const { return items_[(head_ + i) % room]; }  // 0 is the oldest

    // At most one value beyond the window may be pushed before trim().
    void push_back(T value) {
        items_[(head_ + size_) % room] = value;
        ++size_;
    }

    // Drops the oldest value once the window holds one too many, and returns it.
    std::optional<T> trim() {
        if (size_ <= Window) {
            return std::nullopt;
        }
        T oldest = items_[head_];
        head_ = (head_ + 1) % room;
        --size_;
        return oldest;
    }

  private:
    std::array<T, room> items_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

struct MetricsSample {
    double pressure = 1.0;
    std::optional<double> pressure_z;
    double cum100 = 0;
    double cum20 = 0;
    double cum5 = 0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
};

// Level sizes are summed with saturation at the i64 limits instead of overflowing.
class MetricsTracker {
  public:
    MetricsSample sample(const std::vector<book::AggregatedLevel>& bids,
                         const std::vector<book::AggregatedLevel>& asks,
                         std::optional<double> best_bid);

    // Appends the value and keeps its window's running sum; the sum is never recomputed.
    template <std::size_t Window>
    static void push_window(RollingWindow<double, Window>& window, double& sum, double value) {
        window.push_back(value);
        sum += value;
        if (auto oldest = window.trim()) {
            sum -= *oldest;
        }
    }

  private:
    std::optional<double> last_best_bid_;
    RollingWindow<double, 20> pressure_window_;
    RollingWindow<double, 5> cum5_window_;
    RollingWindow<double, 20> cum20_window_;
    RollingWindow<double, 100> cum100_window_;
    double cum5_ = 0.0;
    double cum20_ = 0.0;
    double cum100_ = 0.0;
    RollingWindow<std::int8_t, 20> tick_window_;
};

}  // namespace ostrane::metrics
