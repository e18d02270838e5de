#pragma once

#include <cstdint>
#include <string>

// Items the broker feed and the relay clients share. Apart from the broker operations in
// ibkr.hpp, so the market data core can use them without the async runtime.
namespace ostrane::ibkr {

// One print of the time-and-sales tape.
struct TradeUpdate {
    std::string time;  // display text, passed through as received
    double price = 0;
    std::int64_t size = 0;
    std::string exchange;  // may be empty

    bool operator==(const TradeUpdate&) const = default;
};

// The session's running volume figures.
struct RtVolumeUpdate {
    double total_volume = 0;
    double vwap = 0;

    bool operator==(const RtVolumeUpdate&) const = default;
};

// Descriptive data of the instrument. Its channel carries std::optional<CompanyInfo>: an
// empty item means none is available.
struct CompanyInfo {
    std::string long_name;
    std::string industry;
    std::string category;

    bool operator==(const CompanyInfo&) const = default;
};

}  // namespace ostrane::ibkr
