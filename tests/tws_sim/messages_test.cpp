/*
 * Checks the simulator's side of the TWS messages without a socket: reading what clients send and
 * building what the server answers. Requests are written field by field with the client library's
 * own MessageWriter and go through parse_request() as bare bodies. Answers come back as complete
 * frames, so unframed() strips the length header before the fields are compared. Layouts depend on
 * the negotiated version, which is why the builders take it as their first argument.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tws-sim/messages.hpp"
#include "tws/wire.hpp"

namespace ostrane::tws_sim {
namespace {

// Builds a client message the way a TWS API client writes it.
std::string body(std::initializer_list<std::string_view> fields) {
    tws::MessageWriter w;
    for (auto f : fields) {
        w.field(f);
    }
    // The body without its length header, which is the form parse_request() takes.
    return w.body();
}

TEST(TwsSimMessages, ReadsTheRequestsAClientSends) {
    struct Case {
        std::string name;
        std::string body;
        // In order: message id, request id, contract, rows, SMART flag, tick type, generic ticks,
        // snapshot. For startApi the request id slot holds the client id.
        Request expected;
    };
    // A client may write unused contract fields as "0" or "0.0" instead of leaving them empty, as
    // the tick-by-tick case does. In the delta neutral case the "1" announces three extra fields
    // (7, 0.5, 1.0), which push the generic ticks and the snapshot flag to the right. An unknown
    // message keeps its id and leaves the rest at defaults instead of throwing.
    const std::vector<Case> cases = {
        {"startApi",
         body({"71", "2", "1100", ""}),
         {in::start_api, 1100, {}, 0, false, "", "", false}},
        {"reqMktDepth",
         body({"10", "5", "1001", "", "AAPL", "STK", "", "", "", "", "SMART", "", "USD", "", "",
               "10", "1", ""}),
         {in::req_mkt_depth, 1001, {"AAPL", "STK", "SMART", "USD"}, 10, true, "", "", false}},
        {"cancelMktDepth",
         body({"11", "1", "1001", "1"}),
         {in::cancel_mkt_depth, 1001, {}, 0, true, "", "", false}},
        {"reqTickByTickData",
         body({"97", "1002", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD", "", "",
               "AllLast", "0", "0"}),
         {in::req_tick_by_tick,
          1002,
          {"AAPL", "STK", "SMART", "USD"},
          0,
          false,
          "AllLast",
          "",
          false}},
        {"cancelTickByTickData",
         body({"98", "1002"}),
         {in::cancel_tick_by_tick, 1002, {}, 0, false, "", "", false}},
        {"reqMktData",
         body({"1",     "11", "1003", "", "AAPL", "STK", "",    "",  "",  "",
               "SMART", "",   "USD",  "", "",     "0",   "233", "0", "0", ""}),
         {in::req_mkt_data, 1003, {"AAPL", "STK", "SMART", "USD"}, 0, false, "", "233", false}},
        {"reqMktData delta neutral",
         body({"1",   "11", "1003", "",  "AAPL", "STK", "",    "",        "",  "",  "SMART", "",
               "USD", "",   "",     "1", "7",    "0.5", "1.0", "100,233", "1", "0", ""}),
         {in::req_mkt_data, 1003, {"AAPL", "STK", "SMART", "USD"}, 0, false, "", "100,233", true}},
        {"cancelMktData",
         body({"2", "1", "1003"}),
         {in::cancel_mkt_data, 1003, {}, 0, false, "", "", false}},
        {"reqContractDetails",
         body({"9", "8", "1004", "", "AAPL", "STK", "", "", "", "", "SMART", "", "USD", "", "", "",
               "", "", ""}),
         {in::req_contract_details,
          1004,
          {"AAPL", "STK", "SMART", "USD"},
          0,
          false,
          "",
          "",
          false}},
        {"unknown", body({"49", "1"}), {49, 0, {}, 0, false, "", "", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Request r = parse_request(c.body);
        // Comparing field by field makes a failure name the field that differs.
        EXPECT_EQ(r.message_id, c.expected.message_id);
        EXPECT_EQ(r.req_id, c.expected.req_id);
        EXPECT_EQ(r.contract.symbol, c.expected.contract.symbol);
        EXPECT_EQ(r.contract.sec_type, c.expected.contract.sec_type);
        EXPECT_EQ(r.contract.exchange, c.expected.contract.exchange);
        EXPECT_EQ(r.contract.currency, c.expected.contract.currency);
        EXPECT_EQ(r.rows, c.expected.rows);
        EXPECT_EQ(r.smart_depth, c.expected.smart_depth);
        EXPECT_EQ(r.tick_type, c.expected.tick_type);
        EXPECT_EQ(r.generic_ticks, c.expected.generic_ticks);
        EXPECT_EQ(r.snapshot, c.expected.snapshot);
    }
}

TEST(TwsSimMessages, RefusesRequestsThatEndEarlyOrDoNotParse) {
    // The cases end inside the contract, have a request id that is no number, and have a message
    // id that is no number. An octal escape takes at most three digits, so the last string is '1',
    // '0', NUL, '5': message 10 followed by a field without its terminator.
    for (const std::string& bad : {body({"10", "5", "1001", "", "AAPL"}), body({"97", "x"}),
                                   body({"x"}), std::string("10\0005", 4)}) {
        EXPECT_THROW(parse_request(bad), tws::ProtocolError) << bad;
    }
}

TEST(TwsSimMessages, VersionRange) {
    struct Case {
        std::string text;
        std::optional<std::pair<int, int>> range;
    };
    // A single version stands for a range of one, so v176 gives 176 to 176. Text after a space is
    // ignored. A reversed range, a missing "v", a missing upper end or a stray letter gives
    // nothing.
    const std::vector<Case> cases = {
        {"v100..193", std::pair{100, 193}}, {"v100..193 +PACEAPI", std::pair{100, 193}},
        {"v176", std::pair{176, 176}},      {"v193..100", std::nullopt},
        {"100..193", std::nullopt},         {"v100..", std::nullopt},
        {"v1x..193", std::nullopt},         {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = parse_version_range(c.text);
        // Fatal on a mismatch, since the checks below dereference both optionals.
        ASSERT_EQ(r.has_value(), c.range.has_value()) << c.text;
        if (r) {
            EXPECT_EQ(r->min, c.range->first) << c.text;
            EXPECT_EQ(r->max, c.range->second) << c.text;
        }
    }
}

// Takes its argument by value because take_frame() removes the frame from the string. An empty
// remainder shows that the builder wrote exactly one frame.
std::string unframed(std::string framed) {
    auto frame = tws::take_frame(framed);
    EXPECT_TRUE(frame && framed.empty());
    return frame.value_or("");
}

TEST(TwsSimMessages, ErrMsgLayoutFollowsTheVersion) {
    // The same error in three layouts: 193 ends with an extra empty field, 165 does not have it,
    // and 194 drops the version field after the message id and appends the last argument, here 5.
    EXPECT_EQ(unframed(error_message(193, -1, 326, "t")), body({"4", "2", "-1", "326", "t", ""}));
    EXPECT_EQ(unframed(error_message(165, 7, 317, "t")), body({"4", "2", "7", "317", "t"}));
    EXPECT_EQ(unframed(error_message(194, 7, 2104, "t", 5)),
              body({"4", "7", "2104", "t", "", "5"}));
}

// The three fields a viewer shows sit at fixed places from 182 on, one earlier before.
TEST(TwsSimMessages, ContractDataPlacesNameIndustryAndCategory) {
    ContractFacts facts;
    facts.symbol = "AAPL";
    facts.long_name = "Apple Inc.";
    facts.industry = "Technology";
    facts.category = "Computers";
    facts.stock_type = "COMMON";
    // Each entry holds the version, the index of the long name and the total field count. 176 has
    // two fields fewer than 193: one before the name, which moves it from 20 to 19, and one after
    // the secIdList count.
    for (const auto& [version, first, fields] :
         std::vector<std::tuple<int, std::size_t, std::size_t>>{{193, 20, 42}, {176, 19, 40}}) {
        const std::string frame = unframed(contract_data(version, 1004, facts));
        std::vector<std::string> f;
        tws::FieldReader reader(frame);
        while (!reader.at_end()) {
            f.push_back(reader.next_string());
        }
        // Fatal, because the indexes below reach up to first + 11, which is 31 at version 193.
        ASSERT_EQ(f.size(), fields) << version;
        EXPECT_EQ(f[0], "10");
        EXPECT_EQ(f[1], "1004");
        EXPECT_EQ(f[2], "AAPL");
        EXPECT_EQ(f[first], "Apple Inc.") << version;
        EXPECT_EQ(f[first + 3], "Technology") << version;
        EXPECT_EQ(f[first + 4], "Computers") << version;
        EXPECT_EQ(f[first + 11], "0") << version << ": the secIdList count";
    }
}

}  // namespace
}  // namespace ostrane::tws_sim
