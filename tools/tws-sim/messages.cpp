/*
 * Translates between TWS API messages and the simulator's own structs. Incoming bodies go through
 * parse_request, which picks a field layout by message id, and the handshake's version text goes
 * through parse_version_range. The other direction is a set of builders that each write one reply
 * and return it framed. Fields carry no names or tags, so their order is the format: one field too
 * many or too few shifts all that follow. Builders whose layout depends on the protocol version
 * take it as an argument, and nothing is kept between calls.
 */
#include "messages.hpp"

#include <charconv>

#include "tws/wire.hpp"

namespace ostrane::tws_sim {
namespace {

using tws::FieldReader;
using tws::MessageWriter;

// conId, symbol, secType, lastTradeDateOrContractMonth, strike, right, multiplier, exchange,
// primaryExch, currency, localSymbol, tradingClass.
ContractRef read_contract(FieldReader& reader) {
    // Consumes exactly twelve fields and leaves the reader on the one after tradingClass, where
    // the callers go on reading. The skipped fields have no use here but must still be stepped
    // over.
    ContractRef contract;
    reader.skip();  // conId
    contract.symbol = reader.next_string();
    contract.sec_type = reader.next_string();
    reader.skip(4);  // lastTradeDateOrContractMonth, strike, right, multiplier
    contract.exchange = reader.next_string();
    reader.skip();  // primaryExch
    contract.currency = reader.next_string();
    reader.skip(2);  // localSymbol, tradingClass
    return contract;
}

}  // namespace

// An id without a case still gets a usable label: 999 gives "message 999".
std::string request_name(int message_id) {
    switch (message_id) {
        case in::req_mkt_data:
            return "reqMktData";
        case in::cancel_mkt_data:
            return "cancelMktData";
        case in::req_ids:
            return "reqIds";
        case in::req_contract_details:
            return "reqContractDetails";
        case in::req_mkt_depth:
            return "reqMktDepth";
        case in::cancel_mkt_depth:
            return "cancelMktDepth";
        case in::start_api:
            return "startApi";
        case in::req_tick_by_tick:
            return "reqTickByTickData";
        case in::cancel_tick_by_tick:
            return "cancelTickByTickData";
        default:
            return "message " + std::to_string(message_id);
    }
}

// Reads the id first, then only the fields that request needs; anything after them stays unread.
// An id without a case returns a Request with just message_id set, so the caller has to decide
// what to do with it. Members a case doesn't assign keep their initial values.
Request parse_request(std::string_view body) {
    FieldReader reader(body);
    Request r;
    r.message_id = static_cast<int>(reader.next_int());
    switch (r.message_id) {
        case in::start_api:
            reader.skip();  // version
            r.req_id = reader.next_int();
            break;
        case in::req_mkt_depth:
            reader.skip();  // version
            r.req_id = reader.next_int();
            r.contract = read_contract(reader);
            r.rows = static_cast<int>(reader.next_int());
            r.smart_depth = reader.next_bool();
            break;
        case in::cancel_mkt_depth:
            reader.skip();
            r.req_id = reader.next_int();
            // The smart-depth flag is optional in a cancel: a body that ends after the request id
            // is accepted and leaves smart_depth as it was initialized.
            if (!reader.at_end()) {
                r.smart_depth = reader.next_bool();
            }
            break;
        case in::req_tick_by_tick:
            // The tick-by-tick requests have no version field, so the request id comes straight
            // after the message id; a skip here would lose it.
            r.req_id = reader.next_int();
            r.contract = read_contract(reader);
            r.tick_type = reader.next_string();
            break;
        case in::cancel_tick_by_tick:
            r.req_id = reader.next_int();
            break;
        case in::req_mkt_data: {
            reader.skip();
            r.req_id = reader.next_int();
            r.contract = read_contract(reader);
            // Only a BAG contract carries a leg list at this point: a count, then four fields per
            // leg. With a count of 2, eight fields are skipped; with 0, none. Reading the count
            // for another security type would swallow the delta-neutral flag.
            if (r.contract.sec_type == "BAG") {
                for (auto legs = reader.next_int(); legs > 0; --legs) {
                    reader.skip(4);  // conId, ratio, action, exchange
                }
            }
            // The flag is always present, but its three fields follow only when it is true.
            if (reader.next_bool()) {
                reader.skip(3);  // delta-neutral conId, delta, price
            }
            r.generic_ticks = reader.next_string();
            r.snapshot = reader.next_bool();
            break;
        }
        case in::cancel_mkt_data:
            reader.skip();
            r.req_id = reader.next_int();
            break;
        case in::req_contract_details:
            reader.skip();
            r.req_id = reader.next_int();
            r.contract = read_contract(reader);
            break;
        default:
            break;
    }
    return r;
}

// Accepts "v" plus a range or a single version, ignoring everything from the first space on.
// "v100..176 extra" gives min 100 and max 176, while "v150" gives 150 for both. Returns nullopt
// for text that is empty or lacks the "v".
std::optional<VersionRange> parse_version_range(std::string_view text) {
    text = text.substr(0, text.find(' '));
    if (text.empty() || text.front() != 'v') {
        return std::nullopt;
    }
    text.remove_prefix(1);
    const auto dots = text.find("..");
    const std::string_view low = text.substr(0, dots);
    const std::string_view high = dots == std::string_view::npos ? low : text.substr(dots + 2);
    VersionRange range;
    const auto a = std::from_chars(low.data(), low.data() + low.size(), range.min);
    const auto b = std::from_chars(high.data(), high.data() + high.size(), range.max);
    // from_chars stops quietly at the first non-digit, so the end pointers are checked too:
    // "v100x" is rejected although 100 parses. An empty bound as in "v100..", a number too large
    // for the type and a reversed range such as "v9..5" also fail.
    if (a.ec != std::errc() || a.ptr != low.data() + low.size() || b.ec != std::errc() ||
        b.ptr != high.data() + high.size() || range.min > range.max) {
        return std::nullopt;
    }
    return range;
}

// Unlike the other builders' messages, the handshake reply starts with the version itself, not a
// message id.
std::string server_hello(int version, std::string_view time_text) {
    MessageWriter w;
    w.field(version).field(time_text);
    return w.framed();
}

std::string managed_accounts(std::string_view accounts) {
    MessageWriter w;
    w.field(out::managed_accounts).field(1).field(accounts);
    return w.framed();
}

std::string next_valid_id(std::int64_t order_id) {
    MessageWriter w;
    w.field(out::next_valid_id).field(1).field(order_id);
    return w.framed();
}

// The layout changes twice with the version. At 150 the fields are message id, 2, id, code, text;
// at 170 an empty field is added at the end; from 194 the 2 is gone and time_ms comes last. Below
// 194 time_ms is not sent.
std::string error_message(int version, std::int64_t id, int code, std::string_view text,
                          std::int64_t time_ms) {
    MessageWriter w;
    w.field(out::err_msg);
    if (version < 194) {
        w.field(2);
    }
    w.field(id).field(code).field(text);
    if (version >= 166) {
        w.field("");  // advancedOrderRejectJson
    }
    if (version >= 194) {
        w.field(time_ms);
    }
    return w.framed();
}

// The last field is fixed at true, so each row is marked as smart depth whatever the request asked
// for.
std::string depth_row(std::int64_t req_id, std::int32_t position, std::string_view market_maker,
                      int operation, int side, double price, std::int64_t size) {
    MessageWriter w;
    w.field(out::update_mkt_depth_l2)
        .field(1)
        .field(req_id)
        .field(position)
        .field(market_maker)
        .field(operation)
        .field(side)
        .field(price)
        .field(size)
        .field(true);  // isSmartDepth
    return w.framed();
}

std::string tick_by_tick_trade(std::int64_t req_id, int tick_type, std::int64_t time, double price,
                               std::int64_t size, int attributes, std::string_view exchange,
                               std::string_view conditions) {
    MessageWriter w;
    // The request id directly follows the message id here, with no constant field between them as
    // in depth_row or tick_price.
    w.field(out::tick_by_tick)
        .field(req_id)
        .field(tick_type)
        .field(time)
        .field(price)
        .field(size)
        .field(attributes)
        .field(exchange)
        .field(conditions);
    return w.framed();
}

// Price and size travel in the same message, with the size right after the price it belongs to.
std::string tick_price(std::int64_t req_id, int tick_type, double price, std::int64_t size,
                       int attributes) {
    MessageWriter w;
    w.field(out::tick_price)
        .field(6)
        .field(req_id)
        .field(tick_type)
        .field(price)
        .field(size)
        .field(attributes);
    return w.framed();
}

std::string tick_size(std::int64_t req_id, int tick_type, std::int64_t size) {
    MessageWriter w;
    w.field(out::tick_size).field(6).field(req_id).field(tick_type).field(size);
    return w.framed();
}

std::string tick_string(std::int64_t req_id, int tick_type, std::string_view value) {
    MessageWriter w;
    w.field(out::tick_string).field(6).field(req_id).field(tick_type).field(value);
    return w.framed();
}

std::string tick_generic(std::int64_t req_id, int tick_type, double value) {
    MessageWriter w;
    w.field(out::tick_generic).field(6).field(req_id).field(tick_type).field(value);
    return w.framed();
}

std::string tick_req_params(std::int64_t req_id, double min_tick, std::string_view bbo_exchange,
                            int permissions) {
    MessageWriter w;
    w.field(out::tick_req_params)
        .field(req_id)
        .field(min_tick)
        .field(bbo_exchange)
        .field(permissions);
    return w.framed();
}

std::string market_data_type(std::int64_t req_id, int type) {
    MessageWriter w;
    w.field(out::market_data_type).field(1).field(req_id).field(type);
    return w.framed();
}

// Describes one US stock: type, exchange and currency are fixed, and the symbol doubles as
// localSymbol. The version decides which optional fields appear. For example, 163 gets the leading
// 8 and mdSizeMultiplier; 176 gets neither but ends with the three size fields; 186 also gets
// lastTradeDate and the closing 0.
std::string contract_data(int version, std::int64_t req_id, const ContractFacts& facts) {
    MessageWriter w;
    w.field(out::contract_data);
    if (version < 164) {
        w.field(8);
    }
    w.field(req_id).field(facts.symbol).field("STK").field("");  // lastTradeDateOrContractMonth
    if (version >= 182) {
        w.field("");  // lastTradeDate
    }
    w.field(0.0)    // strike
        .field("")  // right
        .field("SMART")
        .field("USD")
        .field(facts.symbol)  // localSymbol
        .field("NMS")         // marketName
        .field("NMS")         // tradingClass
        .field(facts.con_id)
        .field(facts.min_tick);
    // Sent only for 110 to 163; from 164 on, the three size fields near the end are sent instead.
    if (version >= 110 && version < 164) {
        w.field(1);  // mdSizeMultiplier
    }
    // The trading and liquid hours below are constant text for two fixed days and don't follow the
    // clock. The secIdList count is 0, so no entries may be written between it and aggGroup.
    w.field("")  // multiplier
        .field("ACTIVETIM,AD,ALERT,ALLOC,DAY,GTC,LIT,LMT,LOC,MIT,MKT,MOC,REL,STP,STPLMT,TRAIL")
        .field(facts.valid_exchanges)
        .field(1)  // priceMagnifier
        .field(0)  // underConId
        .field(facts.long_name)
        .field(facts.primary_exchange)
        .field("")  // contractMonth
        .field(facts.industry)
        .field(facts.category)
        .field("")  // subcategory
        .field("US/Eastern")
        .field("20250102:0400-20250102:2000;20250103:0400-20250103:2000")
        .field("20250102:0930-20250102:1600;20250103:0930-20250103:1600")
        .field("")    // evRule
        .field("")    // evMultiplier
        .field(0)     // secIdList count
        .field(1)     // aggGroup
        .field("")    // underSymbol
        .field("")    // underSecType
        .field("26")  // marketRuleIds
        .field("")    // realExpirationDate
        .field(facts.stock_type);
    if (version >= 164) {
        w.field(1).field(1).field(100);  // minSize, sizeIncrement, suggestedSizeIncrement
    }
    if (version >= 186) {
        // This is a count, and 0 means no reason entries follow it.
        w.field(0);  // ineligibility reasons
    }
    return w.framed();
}

// Tells the client that no more contract_data messages will come for this request id, so it
// belongs after the last of them.
std::string contract_data_end(std::int64_t req_id) {
    MessageWriter w;
    w.field(out::contract_data_end).field(1).field(req_id);
    return w.framed();
}

}  // namespace ostrane::tws_sim
