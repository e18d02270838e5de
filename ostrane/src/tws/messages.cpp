/*
 * Translates between C++ values and the TWS wire format, keeping no state between calls. An
 * encoder writes its message id and fields in order through a MessageWriter, and the four requests
 * that name a contract share write_contract for that block. On the way in, decode_message reads
 * the message id and passes the same FieldReader to the helper for that message, which carries on
 * at the next field. Fields are told apart by position alone, so the order of the reads and writes
 * is the format itself: one too many or too few shifts everything after it.
 */
#include "tws/messages.hpp"

#include <fmt/format.h>

#include <limits>

#include "tws/wire.hpp"

namespace ostrane::tws {
namespace {

// Outgoing message ids and the versions sent with them.
constexpr int kReqMktData = 1;
constexpr int kCancelMktData = 2;
constexpr int kReqContractDetails = 9;
constexpr int kReqMktDepth = 10;
constexpr int kCancelMktDepth = 11;
constexpr int kStartApi = 71;
constexpr int kReqTickByTick = 97;
constexpr int kCancelTickByTick = 98;

// Incoming message ids.
constexpr int kTickPrice = 1;
constexpr int kTickSize = 2;
constexpr int kErrMsg = 4;
constexpr int kNextValidId = 9;
constexpr int kContractData = 10;
constexpr int kUpdateMktDepth = 12;
constexpr int kUpdateMktDepthL2 = 13;
constexpr int kManagedAccounts = 15;
constexpr int kTickGeneric = 45;
constexpr int kTickString = 46;
constexpr int kContractDataEnd = 52;
constexpr int kTickByTick = 99;

// Server versions where layouts change.
constexpr int kVersionLastTradeDate = 182;

// Tick-by-tick types that carry a trade.
constexpr int kTickByTickLast = 1;
constexpr int kTickByTickAllLast = 2;

// Appends twelve fields for any contract. An unset value still takes its place as an empty field,
// so the fields behind it keep their positions.
void write_contract(MessageWriter& out, const Contract& c) {
    if (c.con_id != 0) {
        out.field(c.con_id);
    } else {
        out.field("");
    }
    out.field(c.symbol).field(c.sec_type).field(c.last_trade_date_or_contract_month);
    if (c.strike != 0) {
        out.field(c.strike);
    } else {
        out.field("");
    }
    out.field(c.right)
        .field(c.multiplier)
        .field(c.exchange)
        .field(c.primary_exchange)
        .field(c.currency)
        .field(c.local_symbol)
        .field(c.trading_class);
}

// Narrows a wider integer to int and throws instead of wrapping: 2147483648 is refused, 2147483647
// passes. The error gives the zero-based index of the field just read, hence the minus one.
int next_int32(FieldReader& in) {
    auto value = in.next_int();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw ProtocolError(fmt::format("TWS field {} is out of range", in.fields_read() - 1));
    }
    return static_cast<int>(value);
}

Message decode_error(FieldReader& in) {
    in.skip();  // version
    int id = next_int32(in);
    int code = next_int32(in);
    std::string text = decode_unicode_escapes(in.next_view());
    // The id is tested before the code, so a negative id makes even a warning a ConnectionMessage.
    // Code 2104 with id -1 takes this path; with id 5 it becomes a Notice for request 5, while
    // code 200 with id 5 becomes a RequestError.
    if (id < 0) {
        return ConnectionMessage{code, std::move(text)};
    }
    if (is_informational(code)) {
        return Routed{id, Notice{code, std::move(text)}};
    }
    return Routed{id, RequestError{code, std::move(text)}};
}

// Handles both depth layouts. The longer one has the market maker between position and operation
// and the smart-depth flag at the end; for the shorter one those two members keep their defaults,
// empty and false.
Message decode_depth(FieldReader& in, bool with_market_maker) {
    in.skip();  // version
    int id = next_int32(in);
    DepthRow row;
    row.position = next_int32(in);
    if (with_market_maker) {
        row.market_maker = in.next_string();
    }
    row.operation = next_int32(in);
    row.side = next_int32(in);
    row.price = in.next_double();
    row.size = in.next_decimal();
    if (with_market_maker) {
        row.smart_depth = in.next_bool();
    }
    return Routed{id, std::move(row)};
}

// Unlike the depth and error messages, this one has no version field, so the request id comes
// directly after the message id.
Message decode_tick_by_tick(FieldReader& in) {
    int id = next_int32(in);
    int type = next_int32(in);
    std::int64_t time = in.next_int();
    // Other tick types are laid out differently after the time, so decoding stops here and the
    // remaining fields stay unread.
    if (type != kTickByTickLast && type != kTickByTickAllLast) {
        return Ignored{kTickByTick};
    }
    TradeTick tick;
    tick.time = time;
    tick.price = in.next_double();
    tick.size = in.next_decimal();
    tick.attributes = next_int32(in);
    tick.exchange = in.next_string();
    tick.special_conditions = in.next_string();
    return Routed{id, std::move(tick)};
}

// There is no version field to skip here either. Skipped fields still have to be counted exactly,
// since a kept value is found only by its distance from the previous one.
Message decode_contract_data(FieldReader& in, int server_version) {
    int id = next_int32(in);
    ContractDetails d;
    d.symbol = in.next_string();
    d.sec_type = in.next_string();
    in.skip();  // lastTradeDateOrContractMonth
    // Servers from 182 on send one more date here. Counting the message id as field 0, exchange is
    // field 7 at version 181 and field 8 at version 182.
    if (server_version >= kVersionLastTradeDate) {
        in.skip();  // lastTradeDate
    }
    in.next_double();  // strike
    in.skip();         // right
    d.exchange = in.next_string();
    d.currency = in.next_string();
    in.skip(3);  // localSymbol, marketName, tradingClass
    d.con_id = in.next_int();
    in.next_double();  // minTick
    in.skip(5);        // multiplier, orderTypes, validExchanges, priceMagnifier, underConId
    d.long_name = decode_unicode_escapes(in.next_view());
    d.primary_exchange = in.next_string();
    in.skip();  // contractMonth
    d.industry = in.next_string();
    d.category = in.next_string();
    d.subcategory = in.next_string();
    // The rest (hours, rules, sec-id list, sizes) is not used.
    return Routed{id, std::move(d)};
}

}  // namespace

// Only the symbol is filled in; the defaults make it a STK on SMART in USD, and the zero con_id
// and strike go out as empty fields.
Contract stock_contract(std::string symbol) {
    Contract contract;
    contract.symbol = std::move(symbol);
    return contract;
}

std::string encode_start_api(int client_id) {
    MessageWriter out;
    out.field(kStartApi).field(2).field(client_id).field("");
    return out.framed();
}

std::string encode_req_mkt_depth(int req_id, const Contract& contract, int rows, bool smart_depth) {
    MessageWriter out;
    out.field(kReqMktDepth).field(5).field(req_id);
    write_contract(out, contract);
    out.field(rows).field(smart_depth).field("");
    return out.framed();
}

// Takes the smart-depth flag as well as the id, so the caller has to remember both from the
// request.
std::string encode_cancel_mkt_depth(int req_id, bool smart_depth) {
    MessageWriter out;
    out.field(kCancelMktDepth).field(1).field(req_id).field(smart_depth);
    return out.framed();
}

// Neither this request nor its cancel sends a version after the message id. The contract is
// followed by the tick type, a count of 0 past ticks and false for ignoring sizes.
std::string encode_req_tick_by_tick_all_last(int req_id, const Contract& contract) {
    MessageWriter out;
    out.field(kReqTickByTick).field(req_id);
    write_contract(out, contract);
    out.field("AllLast").field(0).field(false);
    return out.framed();
}

std::string encode_cancel_tick_by_tick(int req_id) {
    MessageWriter out;
    out.field(kCancelTickByTick).field(req_id);
    return out.framed();
}

// generic_ticks is written as a single field, so several tick ids must already be joined by
// commas.
std::string encode_req_mkt_data(int req_id, const Contract& contract,
                                std::string_view generic_ticks) {
    MessageWriter out;
    out.field(kReqMktData).field(11).field(req_id);
    write_contract(out, contract);
    // No delta-neutral contract; streaming, not a snapshot; no options.
    out.field(false).field(generic_ticks).field(false).field(false).field("");
    return out.framed();
}

std::string encode_cancel_mkt_data(int req_id) {
    MessageWriter out;
    out.field(kCancelMktData).field(1).field(req_id);
    return out.framed();
}

std::string encode_req_contract_details(int req_id, const Contract& contract) {
    MessageWriter out;
    out.field(kReqContractDetails).field(8).field(req_id);
    write_contract(out, contract);
    // includeExpired, secIdType, secId, issuerId: not set.
    out.field("").field("").field("").field("");
    return out.framed();
}

std::string RequestError::describe() const {
    return fmt::format("TWS error {}: {}", code, text);
}

// Decides in decode_error between Notice and RequestError, and so whether the request's stream
// goes on. The range is half open: 2199 is informational, 2200 is not.
bool is_informational(int code) {
    return (code >= 2100 && code < 2200) || code == 10167 || code == 10090 || code == 10197 ||
           code == kDepthReset;
}

// The result holds its own strings, so body only has to live until the call returns.
Message decode_message(std::string_view body, int server_version) {
    FieldReader in(body);
    int id = next_int32(in);
    switch (id) {
        case kErrMsg:
            return decode_error(in);
        case kNextValidId:
            in.skip();
            // order_id is 64 bits wide, so the value is taken without the int range check.
            return NextValidId{in.next_int()};
        case kManagedAccounts:
            in.skip();
            return ManagedAccounts{in.next_string()};
        case kUpdateMktDepth:
            return decode_depth(in, false);
        case kUpdateMktDepthL2:
            return decode_depth(in, true);
        case kTickByTick:
            return decode_tick_by_tick(in);
        case kTickPrice: {
            in.skip();
            int req = next_int32(in);
            TickPrice tick;
            tick.tick_type = next_int32(in);
            tick.price = in.next_double();
            tick.size = in.next_decimal();
            tick.attributes = next_int32(in);
            return Routed{req, tick};
        }
        case kTickSize: {
            in.skip();
            int req = next_int32(in);
            TickSize tick;
            tick.tick_type = next_int32(in);
            tick.size = in.next_decimal();
            return Routed{req, tick};
        }
        case kTickString: {
            in.skip();
            int req = next_int32(in);
            TickString tick;
            tick.tick_type = next_int32(in);
            tick.value = in.next_string();
            return Routed{req, std::move(tick)};
        }
        case kTickGeneric: {
            in.skip();
            int req = next_int32(in);
            TickGeneric tick;
            tick.tick_type = next_int32(in);
            tick.value = in.next_double();
            return Routed{req, tick};
        }
        case kContractData:
            return decode_contract_data(in, server_version);
        case kContractDataEnd: {
            in.skip();
            return Routed{next_int32(in), ContractDetailsEnd{}};
        }
        default:
            // An unknown id is no error: the rest of the body is left unread and the id is
            // reported back.
            return Ignored{id};
    }
}

}  // namespace ostrane::tws
