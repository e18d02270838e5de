/*
 * Checks the TWS wire format and the mapping behind it with tables of literal messages, without a
 * socket. The tables write '|' for the field terminator: body() gives the bare fields and frame()
 * adds the length header. Encoders are compared with whole frames, while decode_message() turns a
 * body and a server version into one Message. In a Message, Routed pairs a request id with its
 * event and the other kinds concern the connection. The last group covers the next step, from
 * decoded rows and trades to the feed's own book and trade types.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ibkr.hpp"
#include "tws/messages.hpp"
#include "tws/scripted_tws.hpp"
#include "tws/wire.hpp"

namespace ostrane::tws {
namespace {

using testing::body;
using testing::frame;

// Every request and cancel of the broker feed, byte for byte at server version 193.
TEST(TwsRequests, EncodeAsTheProtocolLaysThemOut) {
    const auto aapl = stock_contract("AAPL");
    struct Case {
        std::string encoded;
        std::string expected;
    };
    // The runs of empty fields are positions, not padding: a dropped one shifts what follows. Near
    // its end the depth request carries the row count 10 and the SMART flag 1. The tick-by-tick
    // messages, 97 and 98, have no version field, so their request id comes directly after the
    // message id.
    const Case cases[] = {
        {encode_start_api(1100), frame("71|2|1100||")},
        {encode_req_mkt_depth(1001, aapl, 10, true),
         frame("10|5|1001||AAPL|STK|||||SMART||USD|||10|1||")},
        {encode_cancel_mkt_depth(1001, true), frame("11|1|1001|1|")},
        {encode_req_tick_by_tick_all_last(1002, aapl),
         frame("97|1002||AAPL|STK|||||SMART||USD|||AllLast|0|0|")},
        {encode_cancel_tick_by_tick(1002), frame("98|1002|")},
        {encode_req_mkt_data(1003, aapl, "233"),
         frame("1|11|1003||AAPL|STK|||||SMART||USD|||0|233|0|0||")},
        {encode_cancel_mkt_data(1003), frame("2|1|1003|")},
        {encode_req_contract_details(1004, aapl),
         frame("9|8|1004||AAPL|STK|||||SMART||USD|||||||")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.encoded, c.expected);
    }
    // 17 bytes: four for "API" and its NUL, four for the big-endian length 9, and nine for the
    // version text. The explicit count is needed because the literal contains NULs.
    EXPECT_EQ(handshake_prefix(), std::string("API\0\0\0\0\x09v100..193", 17));
}

struct DecodeCase {
    const char* name;
    std::string fields;
    // The server version selects the field layout, so the same kind of message can need different
    // fields here.
    int version;
    Message expected;
};

TEST(TwsMessages, DecodeWhatTheBrokerFeedReads) {
    ContractDetails details;
    details.symbol = "AAPL";
    details.sec_type = "STK";
    details.exchange = "SMART";
    details.currency = "USD";
    details.con_id = 265598;
    details.long_name = "APPLE INC \xC3\xA9";
    details.primary_exchange = "NASDAQ";
    details.industry = "Technology";
    details.category = "Computers";
    details.subcategory = "Hardware";
    // Shared by both contract cases. Their heads differ by one field: at 193 a lastTradeDate,
    // 20250101, stands before the 0, and at 176 it is absent.
    const std::string details_tail =
        "SMART|USD|AAPL|NMS|NMS|265598|0.01||ACTIVETIM,AD|SMART,ARCA|1|0|APPLE INC \\u00e9|NASDAQ||"
        "Technology|Computers|Hardware|US/Eastern|0900-1600|0930-1600|||1|ISIN|US0378331005|"
        "|||26,26|||0.0001|0.0001|100|0|";
    // Message 13 has an exchange before the operation and a SMART flag at the end, message 12 has
    // neither. On the wire the operation precedes the side, so "0|1" is operation 0 on side 1. A
    // 99 counts as a trade with tick type 2 and is ignored with type 3. For errors, the id -1
    // gives a ConnectionMessage; with a request id, code 354 becomes a RequestError but 317 a
    // Notice.
    const DecodeCase cases[] = {
        {"plain depth row", "12|1|7|3|0|1|189.5|300|", 193,
         Routed{7, DepthRow{3, "", 0, 1, 189.5, 300, false}}},
        {"SMART depth row with exchange and fractional size", "13|1|7|0|ARCA|1|0|189.52|12.5|1|",
         193, Routed{7, DepthRow{0, "ARCA", 1, 0, 189.52, 12.5, true}}},
        {"AllLast trade", "99|8|2|1735895107|189.27|100|0|NASDAQ|@ F|", 193,
         Routed{8, TradeTick{1735895107, 189.27, 100, 0, "NASDAQ", "@ F"}}},
        {"bid/ask tick-by-tick is not a trade", "99|8|3|1735895107|1|2|3|4|0|", 193, Ignored{99}},
        {"volume size tick", "2|6|9|8|1234567|", 193, Routed{9, TickSize{8, 1234567}}},
        {"RTVolume string tick", "46|6|9|48|189.27;100;1735828200123;1234567;189.1032;true|", 193,
         Routed{9, TickString{48, "189.27;100;1735828200123;1234567;189.1032;true"}}},
        {"price tick", "1|6|9|4|189.27|100|1|", 193, Routed{9, TickPrice{4, 189.27, 100, 1}}},
        {"generic tick", "45|6|9|49|0|", 193, Routed{9, TickGeneric{49, 0}}},
        {"contract details at 193", "10|4|AAPL|STK||20250101|0||" + details_tail, 193,
         Routed{4, details}},
        {"contract details before lastTradeDate existed", "10|4|AAPL|STK||0||" + details_tail, 176,
         Routed{4, details}},
        {"contract details end", "52|1|4|", 193, Routed{4, ContractDetailsEnd{}}},
        {"refusal of a request", "4|2|5|354|Requested market data is not subscribed.||", 193,
         Routed{5, RequestError{354, "Requested market data is not subscribed."}}},
        {"depth reset", "4|2|5|317|Market depth data has been RESET.||", 193,
         Routed{5, Notice{317, "Market depth data has been RESET."}}},
        {"farm status", "4|2|-1|2104|Market data farm connection is OK:usfarm||", 193,
         ConnectionMessage{2104, "Market data farm connection is OK:usfarm"}},
        {"error without the JSON field of 166", "4|2|-1|326|in use|", 164,
         ConnectionMessage{326, "in use"}},
        {"next valid id", "9|1|17|", 193, NextValidId{17}},
        {"accounts", "15|1|DU1,DU2|", 193, ManagedAccounts{"DU1,DU2"}},
        {"unknown message", "49|1|2|whatever|", 193, Ignored{49}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_message(body(c.fields), c.version), c.expected) << c.name;
    }
}

TEST(TwsMessages, RejectFieldsThatDoNotParseOrAreMissing) {
    // The large request id exceeds 2147483647 and must be refused, not wrapped to another
    // request's id. In the last case the number reads well but lacks its terminator, so the
    // decoder could not tell 300 from the start of a longer number.
    const char* broken[] = {
        "12|1|7|3|0|",                   // short: price and size missing
        "12|1|7|x|0|1|189.5|300|",       // position not a number
        "13|1|7|0|ARCA|1|0|1.2.3|5|1|",  // price not a number
        "2|6|99999999999|8|1|",          // request id beyond 32 bits
        "not-a-number|",
        "12|1|7|3|0|1|189.5|300",  // last field not terminated
    };
    for (const char* fields : broken) {
        std::string text = body(fields);
        EXPECT_THROW(decode_message(text, 193), ProtocolError) << fields;
    }
}

TEST(TwsFrames, FrameBufferSplitsJoinsAndRefusesBadLengths) {
    // prepare(n) gives room for n bytes, commit(n) makes them count, and next() yields a complete
    // frame or nothing.
    FrameBuffer frames;
    std::string stream = frame("9|1|1|") + frame("15|1|DU1|");
    // Byte by byte: each frame comes out whole once its last byte is in.
    std::vector<std::string> seen;
    for (char c : stream) {
        *frames.prepare(1) = c;
        frames.commit(1);
        while (auto next = frames.next()) {
            seen.emplace_back(*next);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{body("9|1|1|"), body("15|1|DU1|")}));

    // One length is far too large, 16777216, and the other is zero. Both must be refused from the
    // four header bytes alone, before any body has arrived.
    for (std::string header : {std::string("\x01\x00\x00\x00", 4), std::string(4, '\0')}) {
        FrameBuffer bad;
        std::copy(header.begin(), header.end(), bad.prepare(4));
        bad.commit(4);
        EXPECT_THROW(bad.next(), ProtocolError);
    }
}

}  // namespace
}  // namespace ostrane::tws

namespace ostrane::ibkr {
namespace {

TEST(IbkrMapping, DepthRowsBecomeDepthUpdates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        tws::DepthRow row;
        book::DepthUpdate expected;
    };
    using book::DepthOperation;
    using book::Side;
    // Side 1 is the bid, and 0 and 2 both map to the ask. Operation 0 inserts, 2 deletes, and 1 as
    // well as the unknown 7 update. Sizes become whole numbers: 12.9 gives 12 and NaN gives 0.
    const Case cases[] = {
        {{4, "", 0, 1, 10.5, 300.0, false}, {4, Side::Bid, DepthOperation::Insert, 10.5, 300, ""}},
        {{2, "ARCA", 1, 0, 10.6, 5.0, true},
         {2, Side::Ask, DepthOperation::Update, 10.6, 5, "ARCA"}},
        {{1, "", 7, 1, 10.4, 1.0, false}, {1, Side::Bid, DepthOperation::Update, 10.4, 1, ""}},
        {{1, "", 2, 2, 10.4, 0.0, false}, {1, Side::Ask, DepthOperation::Delete, 10.4, 0, ""}},
        {{0, "", 0, 1, 10.4, 12.9, false}, {0, Side::Bid, DepthOperation::Insert, 10.4, 12, ""}},
        {{0, "", 0, 1, 10.4, nan, false}, {0, Side::Bid, DepthOperation::Insert, 10.4, 0, ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_depth_update(c.row), c.expected);
    }
}

TEST(IbkrMapping, SizesTruncateAndSaturate) {
    const double inf = std::numeric_limits<double>::infinity();
    // Converting an out-of-range double to an integer is undefined in C++, so the limits must be
    // tested first. 9223372036854775808.0 is 2^63, one above the int64 maximum. That maximum has
    // no exact double and rounds up to 2^63, so a plain "greater than" test would let this value
    // through.
    const std::pair<double, std::int64_t> cases[] = {
        {12.9, 12},
        {-12.9, -12},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e300, std::numeric_limits<std::int64_t>::max()},
        {inf, std::numeric_limits<std::int64_t>::max()},
        {-inf, std::numeric_limits<std::int64_t>::min()},
        {9223372036854775808.0, std::numeric_limits<std::int64_t>::max()},
    };
    for (auto [size, expected] : cases) {
        EXPECT_EQ(size_from_decimal(size), expected) << size;
    }
}

// 1735895107 lies 32707 seconds after midnight: 9 hours (32400), 5 minutes (300) and 7 seconds.
// The size 100.7 is cut to 100, as in the size test.
TEST(IbkrMapping, TradesCarryTheirUtcTimeOfDay) {
    // 2025-01-03 09:05:07 UTC and midnight of the same day.
    EXPECT_EQ(to_trade_update({1735895107, 189.27, 100.7, 3, "NASDAQ", "@"}),
              (TradeUpdate{"09:05:07", 189.27, 100, "NASDAQ"}));
    EXPECT_EQ(trade_time(1735862400), "00:00:00");
}

TEST(IbkrMapping, RtVolumeTextGivesItsFifthField) {
    // The text is split at semicolons and the fifth field must parse as a whole. Empty price and
    // size fields do no harm, and the fifth field may be the last. An empty or absent field, a
    // leading space or a word gives no value.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"189.27;100;1735828200123;999999;10.47;true", 10.47},
        {";;1735828200123;1234567;10.47;false", 10.47},
        {"1;2;3;4;10.47", 10.47},
        {"189.27;100;1735828200123;1234567;;true", std::nullopt},
        {"189.27;100;1735828200123;1234567", std::nullopt},
        {"189.27;100;1735828200123;1234567; 10.47;true", std::nullopt},
        {"189.27;100;1735828200123;1234567;ten;true", std::nullopt},
    };
    for (auto [text, expected] : cases) {
        EXPECT_EQ(rtvolume_vwap(text), expected) << text;
    }
}

}  // namespace
}  // namespace ostrane::ibkr
