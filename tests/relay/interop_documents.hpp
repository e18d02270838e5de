#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "book.hpp"
#include "l2_types.hpp"
#include "relay_protocol.hpp"
#include "result.hpp"
#include "runtime/channel.hpp"
#include "support/io_runner.hpp"

// What the tests against other implementations share: the documents a peer program sends,
// written to the file it reads, and the items they must put on the client's channels, found
// by routing each document as the client routes it.
namespace ostrane::testing {

// Room enough that neither the client nor the reference routing waits on a channel.
inline relay_protocol::Capacities roomy_capacities() {
    relay_protocol::Capacities room;
    room.depth = room.trades = room.rt_volume = room.company_info = room.depth_status = room.luld =
        100'000;
    return room;
}

inline Result<l2_types::L2Envelope> decode_document(const std::string& doc) {
    return l2_types::decode_envelope(
        std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
}

// Each record as its mode byte (how the peer sends it), a big-endian 32-bit length and the
// document.
inline void write_records(const std::filesystem::path& file,
                          const std::vector<std::pair<char, std::string>>& records) {
    std::ofstream out(file, std::ios::binary);
    for (const auto& [mode, bytes] : records) {
        const auto size = static_cast<std::uint32_t>(bytes.size());
        const char header[] = {mode, static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                               static_cast<char>(size >> 8), static_cast<char>(size)};
        out.write(header, sizeof header);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

// What the client must have put on its channels, in order.
struct ExpectedItems {
    std::vector<book::DepthUpdate> depth;
    std::vector<ibkr::TradeUpdate> trades;
    std::vector<ibkr::RtVolumeUpdate> rt_volume;
    std::vector<std::optional<ibkr::CompanyInfo>> company_info;
    std::vector<std::string> depth_status;
    std::vector<luld::LuldUpdate> luld;
};

// Routes documents with a client's own routing onto channels of its own, and keeps every item
// they carry.
class ReferenceRouting {
  public:
    using Dispatch = boost::asio::awaitable<relay_protocol::Routing> (*)(l2_types::L2Message,
                                                                         relay_protocol::Senders&);

    explicit ReferenceRouting(Dispatch dispatch)
        : dispatch_(dispatch), channels_(relay_protocol::make_channels(roomy_capacities())) {}

    void route(IoRunner& io, l2_types::L2Message body) {
        auto& [senders, receivers] = channels_;
        io.spawn(dispatch_one(dispatch_, std::move(body), senders)).get();
        drain_into(items_.depth, receivers.depth);
        drain_into(items_.trades, receivers.trades);
        drain_into(items_.rt_volume, receivers.rt_volume);
        drain_into(items_.company_info, receivers.company_info);
        drain_into(items_.depth_status, receivers.depth_status);
        drain_into(items_.luld, receivers.luld);
    }

    const ExpectedItems& items() const { return items_; }

  private:
    static boost::asio::awaitable<void> dispatch_one(Dispatch dispatch, l2_types::L2Message body,
                                                     relay_protocol::Senders& senders) {
        co_await dispatch(std::move(body), senders);
    }

    template <class T>
    static void drain_into(std::vector<T>& to, runtime::Receiver<T>& from) {
        while (auto item = from.try_receive()) {
            to.push_back(std::move(*item));
        }
    }

    Dispatch dispatch_;
    std::pair<relay_protocol::Senders, relay_protocol::Receivers> channels_;
    ExpectedItems items_;
};

}  // namespace ostrane::testing
