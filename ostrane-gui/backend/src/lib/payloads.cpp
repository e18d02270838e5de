/*
 * Builds the JSON objects that are emitted to the page, one function per event, from values the
 * caller has already gathered. Prices pass through number(), so one that is not finite becomes
 * null, and a missing optional becomes null too; a key therefore stays in place whatever its
 * value. The exception is heatmap, which is left out when the snapshot has none. Nothing here
 * keeps state or takes a lock.
 */
#include "payloads.hpp"

#include <cmath>

namespace ostrane::gui::payloads {

Json number(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// A missing value and one that is not finite look the same to the page: both arrive as null.
Json optional_number(std::optional<double> value) {
    return value ? number(*value) : Json(nullptr);
}

namespace {

Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Keeps the order of the levels it is given, and an empty side gives an empty array, not null.
// Each exchange becomes a two-element array of name and size.
Json levels(const std::vector<book::AggregatedLevel>& side) {
    Json out = Json::array();
    for (const auto& level : side) {
        Json exchanges = Json::array();
        for (const auto& [exchange, size] : level.exchanges) {
            exchanges.push_back(Json::array({exchange, size}));
        }
        Json item = Json::object();
        item["price"] = number(level.price);
        item["total_size"] = level.total_size;
        item["exchanges"] = std::move(exchanges);
        out.push_back(std::move(item));
    }
    return out;
}

// [price, total size] per level: the heatmap runs at the publication rate over many levels,
// and the exchange breakdown would only cost the page parsing.
Json price_sizes(const std::vector<book::AggregatedLevel>& side) {
    Json out = Json::array();
    for (const auto& level : side) {
        out.push_back(Json::array({number(level.price), level.total_size}));
    }
    return out;
}

}  // namespace

Json connection_status(bool connected, const std::optional<std::string>& symbol,
                       std::int32_t ibkr_rows, const std::optional<std::string>& protocol) {
    Json out = Json::object();
    out["connected"] = connected;
    out["symbol"] = optional_text(symbol);
    out["ibkr_rows"] = ibkr_rows;
    out["protocol"] = optional_text(protocol);
    return out;
}

Json depth_update(const DepthSnapshot& book, const metrics::MetricsSample& metrics,
                  double total_volume, double vwap) {
    // Exists only when both sides have a price: a bid of 10.00 and an ask of 10.25 give 0.25, a
    // one-sided book gives null. The difference is not clamped, so a crossed book gives a negative
    // spread.
    std::optional<double> spread;
    if (book.best_bid && book.best_ask) {
        spread = *book.best_ask - *book.best_bid;
    }
    Json out = Json::object();
    out["bids"] = levels(book.bids);
    out["asks"] = levels(book.asks);
    out["spread"] = optional_number(spread);
    out["best_bid"] = optional_number(book.best_bid);
    out["best_ask"] = optional_number(book.best_ask);
    out["update_count"] = book.update_count;
    out["pressure"] = number(metrics.pressure);
    out["pressure_z"] = optional_number(metrics.pressure_z);
    out["cum100"] = number(metrics.cum100);
    out["cum20"] = number(metrics.cum20);
    out["cum5"] = number(metrics.cum5);
    out["upticks"] = metrics.upticks;
    out["downticks"] = metrics.downticks;
    out["total_volume"] = number(total_volume);
    out["vwap"] = number(vwap);
    // Without a heatmap the key is absent, not null, so the page has to test for its presence.
    if (book.heatmap) {
        Json heatmap = Json::object();
        heatmap["bids"] = price_sizes(book.heatmap->bids);
        heatmap["asks"] = price_sizes(book.heatmap->asks);
        out["heatmap"] = std::move(heatmap);
    }
    return out;
}

Json trade_update(const ibkr::TradeUpdate& trade) {
    Json out = Json::object();
    out["time"] = trade.time;
    out["price"] = number(trade.price);
    out["size"] = trade.size;
    out["exchange"] = trade.exchange;
    return out;
}

Json luld_update(const std::string& symbol, const luld::LuldUpdate& band) {
    Json out = Json::object();
    out["symbol"] = symbol;
    out["limit_up"] = number(band.limit_up);
    out["limit_down"] = number(band.limit_down);
    // The key is written for the page but takes nothing from the band.
    out["indicator"] = nullptr;
    return out;
}

Json company_info(const CompanyInfoPayload& info) {
    Json out = Json::object();
    out["long_name"] = info.long_name;
    out["industry"] = info.industry;
    out["category"] = info.category;
    return out;
}

Json luld_connection_status(bool connected) {
    Json out = Json::object();
    out["connected"] = connected;
    return out;
}

Json recording_status(bool active, const std::optional<std::string>& path, std::uint64_t records,
                      std::uint64_t dropped) {
    Json out = Json::object();
    out["active"] = active;
    out["path"] = path ? Json(*path) : Json(nullptr);
    out["records"] = records;
    out["dropped"] = dropped;
    return out;
}

}  // namespace ostrane::gui::payloads
