#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

// The TWS API messages this program sends and reads, at the server versions the client
// accepts (164 to 193). Encoders return whole frames, ready for the socket; the decoder turns
// one frame body into a value. Neither touches a socket, so the test server and the fuzz
// target use them as they are.
namespace ostrane::tws {

// A contract as the requests carry it. A con_id or strike of 0 is sent as "not set".
struct Contract {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type = "STK";
    std::string last_trade_date_or_contract_month;
    double strike = 0;
    std::string right;
    std::string multiplier;
    std::string exchange = "SMART";
    std::string primary_exchange;
    std::string currency = "USD";
    std::string local_symbol;
    std::string trading_class;
};

// The stock contract every broker request of this program uses.
Contract stock_contract(std::string symbol);

std::string encode_start_api(int client_id);
std::string encode_req_mkt_depth(int req_id, const Contract& contract, int rows, bool smart_depth);
std::string encode_cancel_mkt_depth(int req_id, bool smart_depth);
std::string encode_req_tick_by_tick_all_last(int req_id, const Contract& contract);
std::string encode_cancel_tick_by_tick(int req_id);
// Generic tick 233 asks for RTVolume.
std::string encode_req_mkt_data(int req_id, const Contract& contract,
                                std::string_view generic_ticks);
std::string encode_cancel_mkt_data(int req_id);
std::string encode_req_contract_details(int req_id, const Contract& contract);

// What arrives for one request.

// A message from the server about the request that does not end it (farm and data-type
// warnings, depth reset).
struct Notice {
    int code = 0;
    std::string text;
    bool operator==(const Notice&) const = default;
};

// A refusal or failure of the request; the server sends nothing more for it, so its stream
// ends after this item.
struct RequestError {
    int code = 0;
    std::string text;
    // "TWS error {code}: {text}"
    std::string describe() const;
    bool operator==(const RequestError&) const = default;
};

// updateMktDepth (no market maker) and updateMktDepthL2 (market maker or, for SMART depth,
// the exchange code). side: 0 ask, 1 bid; operation: 0 insert, 1 update, 2 delete.
struct DepthRow {
    std::int32_t position = 0;
    std::string market_maker;
    int operation = 0;
    int side = 0;
    double price = 0;
    double size = 0;
    bool smart_depth = false;
    bool operator==(const DepthRow&) const = default;
};

// A tick-by-tick Last or AllLast trade; time in Unix seconds.
struct TradeTick {
    std::int64_t time = 0;
    double price = 0;
    double size = 0;
    int attributes = 0;
    std::string exchange;
    std::string special_conditions;
    bool operator==(const TradeTick&) const = default;
};

struct TickPrice {
    int tick_type = 0;
    double price = 0;
    double size = 0;
    int attributes = 0;
    bool operator==(const TickPrice&) const = default;
};

struct TickSize {
    int tick_type = 0;
    double size = 0;
    bool operator==(const TickSize&) const = default;
};

struct TickString {
    int tick_type = 0;
    std::string value;
    bool operator==(const TickString&) const = default;
};

struct TickGeneric {
    int tick_type = 0;
    double value = 0;
    bool operator==(const TickGeneric&) const = default;
};

// One contractData entry; only what the program shows is kept.
struct ContractDetails {
    std::string symbol;
    std::string sec_type;
    std::string exchange;
    std::string currency;
    std::int64_t con_id = 0;
    std::string long_name;
    std::string primary_exchange;
    std::string industry;
    std::string category;
    std::string subcategory;
    bool operator==(const ContractDetails&) const = default;
};

// contractDataEnd: the details request is complete.
struct ContractDetailsEnd {
    bool operator==(const ContractDetailsEnd&) const = default;
};

using Event = std::variant<Notice, RequestError, DepthRow, TradeTick, TickPrice, TickSize,
                           TickString, TickGeneric, ContractDetails, ContractDetailsEnd>;

// Messages that concern the connection rather than one request.
struct NextValidId {
    std::int64_t order_id = 0;
    bool operator==(const NextValidId&) const = default;
};
struct ManagedAccounts {
    std::string accounts;
    bool operator==(const ManagedAccounts&) const = default;
};
// errMsg with id -1 (or an id no request uses).
struct ConnectionMessage {
    int code = 0;
    std::string text;
    bool operator==(const ConnectionMessage&) const = default;
};
// Anything routed to one request by its id.
struct Routed {
    int req_id = 0;
    Event event;
    bool operator==(const Routed&) const = default;
};
// A message this program does not use; skipped whole.
struct Ignored {
    int message_id = 0;
    bool operator==(const Ignored&) const = default;
};

using Message = std::variant<Ignored, NextValidId, ManagedAccounts, ConnectionMessage, Routed>;

// Decodes one frame body sent by a server at `server_version`. Throws ProtocolError when a
// field the message needs is missing or does not parse.
Message decode_message(std::string_view body, int server_version);

// Error codes that inform about a request without ending it: the 2100 range of warnings,
// delayed or partial market data (10167, 10090), a competing session (10197) and the depth
// reset (317).
bool is_informational(int code);

// The depth reset: the book of that request must be emptied before new rows apply.
inline constexpr int kDepthReset = 317;
// The client id is already connected.
inline constexpr int kClientIdInUse = 326;

}  // namespace ostrane::tws
