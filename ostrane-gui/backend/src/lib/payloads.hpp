#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "book.hpp"
#include "ibkr_items.hpp"
#include "luld.hpp"
#include "metrics.hpp"
#include "shell.hpp"

// The JSON payload of every backend event, keys in the order the page reads them. Numbers
// that are not finite are written as null.
namespace ostrane::gui::payloads {

Json number(double value);
Json optional_number(std::optional<double> value);

Json connection_status(bool connected, const std::optional<std::string>& symbol,
                       std::int32_t ibkr_rows, const std::optional<std::string>& protocol);

// Both sides of the book, best first, deeper than the display depth; the chart's heatmap needs
// only the price and total size of each level.
struct HeatmapSides {
    std::vector<book::AggregatedLevel> bids;
    std::vector<book::AggregatedLevel> asks;
};

struct DepthSnapshot {
    std::vector<book::AggregatedLevel> bids;
    std::vector<book::AggregatedLevel> asks;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::uint64_t update_count = 0;
    // Only while the page shows its chart; the payload then ends with a `heatmap` key.
    std::optional<HeatmapSides> heatmap;
};

Json depth_update(const DepthSnapshot& book, const metrics::MetricsSample& metrics,
                  double total_volume, double vwap);
Json trade_update(const ibkr::TradeUpdate& trade);
Json luld_update(const std::string& symbol, const luld::LuldUpdate& band);
Json company_info(const CompanyInfoPayload& info);
Json luld_connection_status(bool connected);
// "recording-status"; the path is that of the running recording, or of the one just stopped.
Json recording_status(bool active, const std::optional<std::string>& path, std::uint64_t records,
                      std::uint64_t dropped);

}  // namespace ostrane::gui::payloads
