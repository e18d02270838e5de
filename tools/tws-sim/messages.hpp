#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The TWS API messages the test server reads and writes, at the text protocol versions. Every
// writer returns one framed message, ready for the socket.
namespace ostrane::tws_sim {

// Message ids, client to server.
namespace in {
inline constexpr int req_mkt_data = 1;
inline constexpr int cancel_mkt_data = 2;
inline constexpr int req_ids = 8;
inline constexpr int req_contract_details = 9;
inline constexpr int req_mkt_depth = 10;
inline constexpr int cancel_mkt_depth = 11;
inline constexpr int start_api = 71;
inline constexpr int req_tick_by_tick = 97;
inline constexpr int cancel_tick_by_tick = 98;
}  // namespace in

// Message ids, server to client.
namespace out {
inline constexpr int tick_price = 1;
inline constexpr int tick_size = 2;
inline constexpr int err_msg = 4;
inline constexpr int next_valid_id = 9;
inline constexpr int contract_data = 10;
inline constexpr int update_mkt_depth_l2 = 13;
inline constexpr int managed_accounts = 15;
inline constexpr int tick_generic = 45;
inline constexpr int tick_string = 46;
inline constexpr int contract_data_end = 52;
inline constexpr int market_data_type = 58;
inline constexpr int tick_req_params = 81;
inline constexpr int tick_by_tick = 99;
}  // namespace out

// The contract fields a request names; the rest of the contract block is read and dropped.
struct ContractRef {
    std::string symbol;
    std::string sec_type;
    std::string exchange;
    std::string currency;
};

// One message from the client, with the fields the server acts on.
struct Request {
    int message_id = 0;
    std::int64_t req_id = 0;  // the client id for startApi
    ContractRef contract;
    int rows = 0;               // reqMktDepth
    bool smart_depth = false;   // reqMktDepth, cancelMktDepth
    std::string tick_type;      // reqTickByTickData: "AllLast", "Last", ...
    std::string generic_ticks;  // reqMktData
    bool snapshot = false;      // reqMktData
};

// The name TWS gives a message id, for logs ("reqMktDepth"); "message N" when unknown.
std::string request_name(int message_id);

// Reads one client message. Unknown ids keep only their id. Throws tws::ProtocolError when a
// field is missing or does not parse.
Request parse_request(std::string_view body);

// The version range of the client's first bytes: "v100..193", "v100" or "v100..193 +PACEAPI".
struct VersionRange {
    int min = 0;
    int max = 0;
};
std::optional<VersionRange> parse_version_range(std::string_view text);

std::string server_hello(int version, std::string_view time_text);
std::string managed_accounts(std::string_view accounts);
std::string next_valid_id(std::int64_t order_id);
// errMsg; `version` is the session's, which decides the layout (194 drops the version field
// and adds the time).
std::string error_message(int version, std::int64_t id, int code, std::string_view text,
                          std::int64_t time_ms = 0);

std::string depth_row(std::int64_t req_id, std::int32_t position, std::string_view market_maker,
                      int operation, int side, double price, std::int64_t size);
std::string tick_by_tick_trade(std::int64_t req_id, int tick_type, std::int64_t time, double price,
                               std::int64_t size, int attributes, std::string_view exchange,
                               std::string_view conditions);
std::string tick_price(std::int64_t req_id, int tick_type, double price, std::int64_t size,
                       int attributes);
std::string tick_size(std::int64_t req_id, int tick_type, std::int64_t size);
std::string tick_string(std::int64_t req_id, int tick_type, std::string_view value);
std::string tick_generic(std::int64_t req_id, int tick_type, double value);
std::string tick_req_params(std::int64_t req_id, double min_tick, std::string_view bbo_exchange,
                            int permissions);
std::string market_data_type(std::int64_t req_id, int type);

struct ContractFacts {
    std::string symbol;
    std::int64_t con_id = 0;
    double min_tick = 0.01;
    std::string valid_exchanges;
    std::string long_name;
    std::string primary_exchange;
    std::string industry;
    std::string category;
    std::string stock_type;
};
std::string contract_data(int version, std::int64_t req_id, const ContractFacts& facts);
std::string contract_data_end(std::int64_t req_id);

}  // namespace ostrane::tws_sim
