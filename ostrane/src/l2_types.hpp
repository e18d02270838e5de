#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "book.hpp"
#include "ibkr_items.hpp"
#include "luld.hpp"
#include "result.hpp"

// The relay's documents: one MessagePack map per envelope, decoded strictly, and their
// conversion to the internal items.
namespace ostrane::l2_types {

struct SnapshotEntry {
    std::int32_t position = 0;
    std::string side;
    double price = 0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const SnapshotEntry&) const = default;
};

struct Depth {
    std::string symbol;
    std::int32_t position = 0;
    std::int32_t operation = 0;
    std::string side;
    double price = 0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const Depth&) const = default;
};

struct Trade {
    std::string symbol;
    std::string time;
    double price = 0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const Trade&) const = default;
};

struct RtVolume {
    std::string symbol;
    double total_volume = 0;
    double vwap = 0;

    bool operator==(const RtVolume&) const = default;
};

struct ContractInfo {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;

    bool operator==(const ContractInfo&) const = default;
};

struct Snapshot {
    std::string symbol;
    std::vector<SnapshotEntry> bids;
    std::vector<SnapshotEntry> asks;

    bool operator==(const Snapshot&) const = default;
};

struct DepthStatus {
    std::string symbol;
    std::string message;

    bool operator==(const DepthStatus&) const = default;
};

struct Luld {
    std::string symbol;
    double limit_up = 0;
    double limit_down = 0;
    std::optional<std::string> indicator;

    bool operator==(const Luld&) const = default;
};

// The alternative index is the kind's index on the wire ("type" given as a number).
using L2Message = std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus, Luld>;

struct L2Envelope {
    std::uint64_t seq = 0;
    L2Message body;

    bool operator==(const L2Envelope&) const = default;
};

// Decodes the first MessagePack document of the input; bytes after it are ignored. Texts
// (str, or bin holding UTF-8) must be valid UTF-8. The error says why the document was
// refused.
Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> input);

// "bid", byte for byte, is the bid side; any other text is the ask side.
book::Side side_from_text(std::string_view side);
// 0 inserts, 2 deletes, every other code updates.
book::DepthOperation operation_from_code(std::int32_t operation);

book::DepthUpdate to_depth_update(Depth depth);
book::DepthUpdate to_depth_update(SnapshotEntry entry);  // always an insert
ibkr::TradeUpdate to_trade_update(Trade trade);
ibkr::RtVolumeUpdate to_rt_volume_update(const RtVolume& volume);
ibkr::CompanyInfo to_company_info(ContractInfo info);
std::string to_depth_status(DepthStatus status);
luld::LuldUpdate to_luld_update(const Luld& band);

}  // namespace ostrane::l2_types
