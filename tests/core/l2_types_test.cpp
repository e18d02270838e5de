/*
 * Checks that decode_envelope turns MessagePack bytes into the expected L2Envelope or gives a
 * telling error, and that the conversion functions turn decoded messages into book, ibkr and luld
 * items. The field builders return key and value pairs for one good message, and the small editing
 * helpers change a copy of them before mp::map encodes it. Two tables, one of accepted and one of
 * refused documents, are then run through the decoder. The builders and the expected messages
 * describe the same values twice, so a change to one has to be made in the other as well.
 */
#include "l2_types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "support/msgpack_writer.hpp"

namespace ostrane::l2_types {
namespace {

namespace mp = testing::mp;
using mp::Bytes;
using mp::Pairs;

// Both ends of the i64 range are accepted as a `size`, while 1ull << 63, one above i64_max, is
// refused.
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Values are already encoded, so a test can swap in bytes of another type. The order matters in
// two cases: `exchange` comes last, so cutting the final byte breaks its text, and reversing the
// list puts `type` and `seq` at the end.
Pairs depth_fields() {
    return {
        {"seq", mp::integer(7)},      {"type", mp::str("depth")},    {"symbol", mp::str("AAPL")},
        {"position", mp::integer(3)}, {"operation", mp::integer(1)}, {"side", mp::str("bid")},
        {"price", mp::f64(101.25)},   {"size", mp::integer(200)},    {"exchange", mp::str("NSDQ")}};
}

// What depth_fields decodes to. `seq` and `type` are left out because the envelope carries the
// first and the variant's alternative stands for the second.
Depth depth_message() {
    return {"AAPL", 3, 1, "bid", 101.25, 200, "NSDQ"};
}

// Uses seq 8, where depth uses 7 and luld 9, and the same number appears in each expected
// envelope.
Pairs trade_fields() {
    return {{"seq", mp::integer(8)},      {"type", mp::str("trade")},
            {"symbol", mp::str("AAPL")},  {"time", mp::str("09:30:00.125")},
            {"price", mp::f64(101.5)},    {"size", mp::integer(100)},
            {"exchange", mp::str("ARCA")}};
}

Trade trade_message() {
    return {"AAPL", "09:30:00.125", 101.5, 100, "ARCA"};
}

// Leaves out `indicator`, which is optional, so that the tests can add it as text, nil or an
// integer with plus and get no duplicate.
Pairs luld_fields() {
    return {{"seq", mp::integer(9)},
            {"type", mp::str("luld")},
            {"symbol", mp::str("AAPL")},
            {"limit_up", mp::f64(110.5)},
            {"limit_down", mp::f64(90.25)}};
}

// Writes a row in its map form with all five keys, `exchange` included even when the text is
// empty. Rows in array form, or with keys left out, are built by hand in the cases.
Bytes snapshot_row(std::int64_t position, std::string_view side, double price, std::int64_t size,
                   std::string_view exchange) {
    return mp::map({{"position", mp::integer(position)},
                    {"side", mp::str(side)},
                    {"price", mp::f64(price)},
                    {"size", mp::integer(size)},
                    {"exchange", mp::str(exchange)}});
}

// The sides come in as finished bytes and are not checked here, which lets a case pass something
// that is not an array of rows, such as mp::map({}). A side given as {0x90} is an empty array.
Pairs snapshot_fields(Bytes bids, Bytes asks) {
    return {{"seq", mp::integer(1)},
            {"type", mp::str("snapshot")},
            {"symbol", mp::str("AAPL")},
            {"bids", std::move(bids)},
            {"asks", std::move(asks)}};
}

// The fields with `key` given the value: replaced where present, appended otherwise.
Pairs with(Pairs fields, std::string_view key, Bytes value) {
    // Only the first entry with the key is replaced, and it keeps its place, so the field order
    // stays that of the builder.
    auto it = std::find_if(fields.begin(), fields.end(), [&](auto& f) { return f.first == key; });
    if (it != fields.end()) {
        it->second = std::move(value);
    } else {
        fields.emplace_back(key, std::move(value));
    }
    return fields;
}

// Removes every entry with the key. A key that is not present leaves the fields as they were, so a
// misspelt one would make a case test the unaltered message.
Pairs without(Pairs fields, std::string_view key) {
    std::erase_if(fields, [&](auto& f) { return f.first == key; });
    return fields;
}

// Appends without looking for the key, unlike with, so a key that is already there ends up in the
// map twice. The duplicate field cases depend on this.
Pairs plus(Pairs fields, std::string_view key, Bytes value) {
    fields.emplace_back(key, std::move(value));
    return fields;
}

// The same map with every key written as bin.
Bytes with_bin_keys(const Pairs& fields) {
    // The header states the number of pairs and must come before them. It is built by hand because
    // the keys need the bin encoding, while the values are copied in as they are, already encoded.
    Bytes out = mp::map_header(static_cast<std::uint32_t>(fields.size()));
    for (const auto& [key, value] : fields) {
        out = mp::cat({out, mp::bin(key), value});
    }
    return out;
}

// Each 0x91 opens an array of one element, which is the next byte, and the closing 0x90 is an
// empty array: three levels are 91 91 90. `levels` must be at least 1, since back() needs a byte
// to write to. The map around the value counts as a level too, so 1023 arrays reach the limit of
// 1024 and 1024 arrays exceed it.
Bytes nested_arrays(std::size_t levels) {
    Bytes out(levels, 0x91);
    out.back() = 0x90;
    return out;
}

// T has to be one of the message types L2Message can hold; its alternative is what body.index()
// reports later.
template <typename T>
L2Envelope envelope(std::uint64_t seq, T message) {
    return {seq, L2Message(std::move(message))};
}

// One document that must decode, with the whole envelope it must give. The name appears in the
// failure output through SCOPED_TRACE.
struct Accepted {
    const char* name;
    Bytes bytes;
    L2Envelope expected;
};

TEST(DecodeEnvelope, AcceptsWhatTheGrammarAllows) {
    // A depth message may lack `exchange`, which then decodes as empty text. That differs from a
    // nil `exchange`, which is refused.
    Depth without_exchange = depth_message();
    without_exchange.exchange = "";
    Depth integer_price = depth_message();
    integer_price.price = 101.0;
    // 1.5 is exact in float 32, so widening it to double gives the same value and the comparison
    // can be exact.
    Depth float32_price = depth_message();
    float32_price.price = 1.5;
    // The matching case encodes the position as int 64 and the size as uint 64. A number is
    // therefore judged by its value and not by the width or signedness of its encoding.
    Depth extreme = depth_message();
    extreme.position = std::numeric_limits<std::int32_t>::min();
    extreme.operation = -1;
    extreme.size = i64_max;
    // Covers three encodings of negative numbers: the single byte 0xff for -1, int 64 for the
    // lowest size, and int 8 for a price of -3, which becomes -3.0.
    Depth negative = depth_message();
    negative.position = -1;
    negative.size = i64_min;
    negative.price = -3.0;
    Depth unicode = depth_message();
    unicode.symbol = "Zürich ✓ 𝄞";
    // With the order reversed, the message's own fields arrive before `type`, so the decoder
    // cannot count on knowing the kind when it meets them.
    Pairs reversed = depth_fields();
    std::reverse(reversed.begin(), reversed.end());
    // Expected both when `indicator` is absent and when it is nil; the two are not told apart
    // after decoding.
    Luld luld_none{"AAPL", 110.5, 90.25, std::nullopt};
    Luld luld_text = luld_none;
    luld_text.indicator = "A";
    // The second bid has an empty exchange because its encoded map leaves that key out; the map
    // also holds an unknown key and lists its keys in another order. The ask is encoded as an
    // array, where the place gives the meaning: position, side, price, size, exchange.
    Snapshot mixed_rows{"AAPL",
                        {{1, "bid", 10.0, 100, "NSDQ"}, {2, "bid", 9.99, 50, ""}},
                        {{1, "ask", 10.01, 75, "ARCA"}}};

    // Keys that the message kind does not use may hold any well-formed value and may even repeat:
    // `ts` occurs twice in a depth message and `side` twice in a trade. `type` may be a name or an
    // unsigned index, so 1 selects trade and 5 depth_status. Decoding stops at the end of the
    // top-level map, which is why the trailing byte 0xc1 does no harm there, though it is refused
    // inside the document.
    const Accepted cases[] = {
        {"canonical depth", mp::map(depth_fields()), envelope(7, depth_message())},
        {"depth without exchange", mp::map(without(depth_fields(), "exchange")),
         envelope(7, without_exchange)},
        {"integer price", mp::map(with(depth_fields(), "price", mp::integer(101))),
         envelope(7, integer_price)},
        {"float 32 price", mp::map(with(depth_fields(), "price", mp::f32(1.5f))),
         envelope(7, float32_price)},
        {"integer bounds",
         mp::map(with(with(with(depth_fields(), "position", mp::i64(INT32_MIN)), "operation",
                           mp::integer(-1)),
                      "size", mp::u64(i64_max))),
         envelope(7, extreme)},
        {"negative integers",
         mp::map(with(with(with(depth_fields(), "position", {0xff}), "size", mp::i64(i64_min)),
                      "price", mp::i8(-3))),
         envelope(7, negative)},
        {"keys in any order", mp::map(reversed), envelope(7, depth_message())},
        {"bin keys", with_bin_keys(depth_fields()), envelope(7, depth_message())},
        {"bin text holding UTF-8", mp::map(with(depth_fields(), "symbol", mp::bin("AAPL"))),
         envelope(7, depth_message())},
        {"multi-byte UTF-8", mp::map(with(depth_fields(), "symbol", mp::str("Zürich ✓ 𝄞"))),
         envelope(7, unicode)},
        {"unknown key with any value",
         mp::map(plus(plus(depth_fields(), "ts", mp::map({{"a", mp::array({mp::nil()})}})), "ts",
                      {0xd6, 0x01, 0, 0, 0, 0})),
         envelope(7, depth_message())},
        {"other kinds' keys are ignored whatever their value",
         mp::map(plus(plus(plus(trade_fields(), "position", mp::str("x")), "side", mp::nil()),
                      "side", mp::f64(1.0))),
         envelope(8, trade_message())},
        {"unknown key nested 1024 deep", mp::map(plus(depth_fields(), "deep", nested_arrays(1023))),
         envelope(7, depth_message())},
        {"seq as uint 64 max",
         mp::map(with(depth_fields(), "seq", mp::u64(std::numeric_limits<std::uint64_t>::max()))),
         envelope(std::numeric_limits<std::uint64_t>::max(), depth_message())},
        {"seq as a non-negative signed integer", mp::map(with(depth_fields(), "seq", mp::i64(5))),
         envelope(5, depth_message())},
        {"seq 0", mp::map(with(depth_fields(), "seq", mp::u8(0))), envelope(0, depth_message())},
        {"type as index", mp::map(with(trade_fields(), "type", mp::integer(1))),
         envelope(8, trade_message())},
        {"type as uint 64 index", mp::map(with(trade_fields(), "type", mp::u64(1))),
         envelope(8, trade_message())},
        {"type as bin", mp::map(with(trade_fields(), "type", mp::bin("trade"))),
         envelope(8, trade_message())},
        {"luld without indicator", mp::map(luld_fields()), envelope(9, luld_none)},
        {"luld with nil indicator", mp::map(plus(luld_fields(), "indicator", mp::nil())),
         envelope(9, luld_none)},
        {"luld with text indicator", mp::map(plus(luld_fields(), "indicator", mp::str("A"))),
         envelope(9, luld_text)},
        {"luld with integer limits",
         mp::map(
             with(with(luld_fields(), "limit_up", mp::u16(110)), "limit_down", mp::integer(90))),
         envelope(9, Luld{"AAPL", 110.0, 90.0, std::nullopt})},
        {"rt_volume",
         mp::map({{"seq", mp::integer(2)},
                  {"type", mp::str("rt_volume")},
                  {"symbol", mp::str("AAPL")},
                  {"total_volume", mp::u32(1234567)},
                  {"vwap", mp::f64(101.125)}}),
         envelope(2, RtVolume{"AAPL", 1234567.0, 101.125})},
        {"contract_info",
         mp::map({{"seq", mp::integer(3)},
                  {"type", mp::str("contract_info")},
                  {"symbol", mp::str("AAPL")},
                  {"long_name", mp::str("Apple Inc")},
                  {"industry", mp::str("Technology")},
                  {"category", mp::bin("Computers")}}),
         envelope(3, ContractInfo{"AAPL", "Apple Inc", "Technology", "Computers"})},
        {"depth_status",
         mp::map({{"seq", mp::integer(4)},
                  {"type", mp::integer(5)},
                  {"symbol", mp::str("AAPL")},
                  {"message", mp::str("depth feed delayed")}}),
         envelope(4, DepthStatus{"AAPL", "depth feed delayed"})},
        {"snapshot with empty sides", mp::map(snapshot_fields(mp::array({}), mp::array({}))),
         envelope(1, Snapshot{"AAPL", {}, {}})},
        {"snapshot rows as maps and arrays",
         mp::map(
             snapshot_fields(mp::array({snapshot_row(1, "bid", 10.0, 100, "NSDQ"),
                                        mp::map({{"size", mp::integer(50)},
                                                 {"note", mp::str("ignored")},
                                                 {"price", mp::f64(9.99)},
                                                 {"side", mp::str("bid")},
                                                 {"position", mp::integer(2)}})}),
                             mp::array({mp::array({mp::integer(1), mp::str("ask"), mp::f64(10.01),
                                                   mp::integer(75), mp::bin("ARCA")})}))),
         envelope(1, mixed_rows)},
        {"bytes after the document", mp::cat({mp::map(depth_fields()), {0xc1, 0x00}}),
         envelope(7, depth_message())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_envelope(c.bytes);
        // Has to be an ASSERT, because the lines below read the decoded value, which exists only
        // on success. It leaves the whole test, so the cases after a failing one are not run.
        ASSERT_TRUE(decoded) << decoded.error();
        // The sequence number and the kind are checked on their own first, so that a failure shows
        // which part differs; the full comparison after them only yields true or false.
        EXPECT_EQ(decoded->seq, c.expected.seq);
        EXPECT_EQ(decoded->body.index(), c.expected.body.index());
        EXPECT_TRUE(*decoded == c.expected);
    }
}

// One document that must be refused. The match is by substring, so a case can give the full text
// where the wording matters, or only a stable piece such as "invalid UTF-8" where it does not.
struct Refused {
    const char* name;
    Bytes bytes;
    std::string error;  // a part of the error text
};

TEST(DecodeEnvelope, RefusesWhatTheGrammarDoesNot) {
    // Dropping the last byte of this leaves the `exchange` text one byte short of the length it
    // declares.
    const Bytes depth = mp::map(depth_fields());
    // Many cases sit just past a limit: -2147483649 is one below i32, 1u << 31 one above it.
    // Integer fields refuse floats even when whole, such as 100.0, though a price accepts
    // integers. A type index must be encoded as unsigned, so int 8 holding 1 fails. Errors inside
    // a snapshot start with the side and the row's index counted from 0: `asks`[1] is the second
    // row, after a good first one. An array row needs exactly five fields, since it has no keys to
    // show which is missing.
    const Refused cases[] = {
        {"empty input", {}, "unexpected end of input at offset 0"},
        {"truncated document", Bytes(depth.begin(), depth.end() - 1), "unexpected end of input"},
        {"top-level array",
         mp::array({mp::integer(7), mp::str("depth"), mp::str("AAPL"), mp::integer(3)}),
         "expected a map at the top level, found array"},
        {"top-level str", mp::str("depth"), "expected a map at the top level, found str"},
        {"integer key", mp::map_of_items({{mp::integer(1), mp::integer(2)}}),
         "map key at offset 1 is unsigned integer, expected str or bin"},
        {"malformed value under an unknown key", mp::map(plus(depth_fields(), "ts", {0xc1})),
         "invalid byte 0xc1"},
        {"unknown key nested 1025 deep", mp::map(plus(depth_fields(), "deep", nested_arrays(1024))),
         "nesting deeper than 1024 levels"},
        {"missing seq", mp::map(without(depth_fields(), "seq")), "missing field `seq`"},
        {"negative seq", mp::map(with(depth_fields(), "seq", mp::integer(-1))),
         "invalid value for `seq`: expected an integer in the u64 range, found signed integer -1"},
        {"float seq", mp::map(with(depth_fields(), "seq", mp::f64(7.0))),
         "invalid value for `seq`"},
        {"text seq", mp::map(with(depth_fields(), "seq", mp::str("7"))), "invalid value for `seq`"},
        {"second seq", mp::map(plus(depth_fields(), "seq", mp::integer(8))),
         "duplicate field `seq`"},
        {"missing type", mp::map(without(depth_fields(), "type")), "missing field `type`"},
        {"unknown type", mp::map(with(depth_fields(), "type", mp::str("quote"))),
         "unknown message type \"quote\""},
        {"type in another case", mp::map(with(depth_fields(), "type", mp::str("Depth"))),
         "unknown message type \"Depth\""},
        {"type index out of range", mp::map(with(depth_fields(), "type", mp::integer(7))),
         "unknown message type index 7"},
        {"type index as a signed integer", mp::map(with(depth_fields(), "type", mp::i8(1))),
         "invalid value for `type`"},
        {"type nil", mp::map(with(depth_fields(), "type", mp::nil())), "invalid value for `type`"},
        {"second type", mp::map(plus(depth_fields(), "type", mp::str("depth"))),
         "duplicate field `type`"},
        {"missing symbol", mp::map(without(depth_fields(), "symbol")), "missing field `symbol`"},
        {"missing position", mp::map(without(depth_fields(), "position")),
         "missing field `position`"},
        {"second price", mp::map(plus(depth_fields(), "price", mp::f64(1.0))),
         "duplicate field `price`"},
        {"second optional exchange", mp::map(plus(depth_fields(), "exchange", mp::str("X"))),
         "duplicate field `exchange`"},
        {"size as a float", mp::map(with(depth_fields(), "size", mp::f64(100.0))),
         "invalid value for `size`: expected an integer in the i64 range, found float 64"},
        {"size above i64", mp::map(with(depth_fields(), "size", mp::u64(1ull << 63))),
         "invalid value for `size`"},
        {"position above i32", mp::map(with(depth_fields(), "position", mp::u32(3000000000u))),
         "invalid value for `position`: expected an integer in the i32 range, found unsigned "
         "integer 3000000000"},
        {"position below i32", mp::map(with(depth_fields(), "position", mp::i64(-2147483649))),
         "invalid value for `position`"},
        {"operation just above i32", mp::map(with(depth_fields(), "operation", mp::u32(1u << 31))),
         "invalid value for `operation`"},
        {"position as a float", mp::map(with(depth_fields(), "position", mp::f32(3.0f))),
         "invalid value for `position`"},
        {"price as text", mp::map(with(depth_fields(), "price", mp::str("101.25"))),
         "invalid value for `price`: expected a number, found str"},
        {"price nil", mp::map(with(depth_fields(), "price", mp::nil())),
         "invalid value for `price`"},
        {"side as an integer", mp::map(with(depth_fields(), "side", mp::integer(0))),
         "invalid value for `side`: expected text"},
        {"exchange nil", mp::map(with(depth_fields(), "exchange", mp::nil())),
         "invalid value for `exchange`"},
        {"str not UTF-8", mp::map(with(depth_fields(), "symbol", mp::str("\xc3\x28"))),
         "invalid value for `symbol`: expected text, found str holding invalid UTF-8"},
        {"bin not UTF-8", mp::map(with(depth_fields(), "exchange", mp::bin("\xff"))),
         "found bin holding invalid UTF-8"},
        {"overlong UTF-8", mp::map(with(depth_fields(), "side", mp::str("\xc0\xaf"))),
         "invalid UTF-8"},
        {"UTF-8 surrogate", mp::map(with(depth_fields(), "side", mp::str("\xed\xa0\x80"))),
         "invalid UTF-8"},
        {"UTF-8 cut short", mp::map(with(depth_fields(), "side", mp::str("a\xe2\x82"))),
         "invalid UTF-8"},
        {"trade without time", mp::map(without(trade_fields(), "time")), "missing field `time`"},
        {"luld indicator as an integer", mp::map(plus(luld_fields(), "indicator", mp::integer(1))),
         "invalid value for `indicator`: expected text or nil"},
        {"rt_volume vwap as text",
         mp::map({{"seq", mp::integer(2)},
                  {"type", mp::str("rt_volume")},
                  {"symbol", mp::str("AAPL")},
                  {"total_volume", mp::integer(1)},
                  {"vwap", mp::str("1.0")}}),
         "invalid value for `vwap`"},
        {"contract_info without category",
         mp::map({{"seq", mp::integer(3)},
                  {"type", mp::str("contract_info")},
                  {"symbol", mp::str("AAPL")},
                  {"long_name", mp::str("Apple Inc")},
                  {"industry", mp::str("Technology")}}),
         "missing field `category`"},
        {"depth_status without message",
         mp::map({{"seq", mp::integer(4)},
                  {"type", mp::str("depth_status")},
                  {"symbol", mp::str("AAPL")}}),
         "missing field `message`"},
        {"snapshot without asks", mp::map(without(snapshot_fields({0x90}, {0x90}), "asks")),
         "missing field `asks`"},
        {"snapshot bids as a map", mp::map(snapshot_fields(mp::map({}), {0x90})),
         "invalid value for `bids`: expected an array of rows, found map"},
        {"snapshot row as text", mp::map(snapshot_fields(mp::array({mp::str("row")}), {0x90})),
         "in `bids`[0]: expected a map or an array of 5 fields, found str"},
        {"snapshot row array of 4",
         mp::map(snapshot_fields({0x90}, mp::array({snapshot_row(1, "ask", 1, 1, ""),
                                                    mp::array({mp::integer(1), mp::str("ask"),
                                                               mp::f64(1), mp::integer(1)})}))),
         "in `asks`[1]: expected a map or an array of 5 fields, found an array of 4"},
        {"snapshot row array of 6",
         mp::map(snapshot_fields(mp::array({mp::array({mp::integer(1), mp::str("bid"), mp::f64(1),
                                                       mp::integer(1), mp::str(""), mp::nil()})}),
                                 {0x90})),
         "found an array of 6"},
        {"snapshot row array with a float size",
         mp::map(snapshot_fields(mp::array({mp::array({mp::integer(1), mp::str("bid"), mp::f64(1),
                                                       mp::f64(1), mp::str("")})}),
                                 {0x90})),
         "in `bids`[0]: invalid value for `size`"},
        {"snapshot row map without price",
         mp::map(snapshot_fields(mp::array({mp::map({{"position", mp::integer(1)},
                                                     {"side", mp::str("bid")},
                                                     {"size", mp::integer(1)}})}),
                                 {0x90})),
         "in `bids`[0]: missing field `price`"},
        {"snapshot row map with a second side",
         mp::map(snapshot_fields(mp::array({mp::map({{"position", mp::integer(1)},
                                                     {"side", mp::str("bid")},
                                                     {"side", mp::str("ask")},
                                                     {"price", mp::f64(1)},
                                                     {"size", mp::integer(1)}})}),
                                 {0x90})),
         "in `bids`[0]: duplicate field `side`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_envelope(c.bytes);
        // A document that decodes stops the test here, since error() may be read only after a
        // failure.
        ASSERT_FALSE(decoded);
        EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
    }
}

TEST(DecodeEnvelope, UnknownTypeNamesAreQuotedOnlyWhenPrintable) {
    // The newline makes the name unprintable, so the error leaves it out instead of quoting it.
    auto decoded = decode_envelope(mp::map(with(depth_fields(), "type", mp::str("de\npth"))));
    ASSERT_FALSE(decoded);
    // Compares the whole text, because a substring search for "unknown message type" would also
    // match an error that quotes the name.
    EXPECT_EQ(decoded.error(), "unknown message type");
}

TEST(Conversion, SideIsBidOnlyForTheExactText) {
    // The match is case-sensitive and does not trim, so "BID" and "bid " both give Ask, as do
    // empty and unknown texts. No input is refused at this step.
    const std::pair<const char*, book::Side> cases[] = {
        {"bid", book::Side::Bid}, {"BID", book::Side::Ask}, {"Bid", book::Side::Ask},
        {"", book::Side::Ask},    {"ask", book::Side::Ask}, {"bid ", book::Side::Ask},
    };
    for (const auto& [text, side] : cases) {
        EXPECT_EQ(side_from_text(text), side) << '"' << text << '"';
    }
}

TEST(Conversion, OperationCodes) {
    // Only 0 and 2 have a meaning of their own; the remaining codes, negative and unknown ones
    // included, become Update. The decoder accepts any i32 as `operation`, so such codes do reach
    // this function.
    const std::pair<std::int32_t, book::DepthOperation> cases[] = {
        {0, book::DepthOperation::Insert},  {2, book::DepthOperation::Delete},
        {1, book::DepthOperation::Update},  {3, book::DepthOperation::Update},
        {-1, book::DepthOperation::Update}, {7, book::DepthOperation::Update},
    };
    for (const auto& [code, operation] : cases) {
        EXPECT_EQ(operation_from_code(code), operation) << code;
    }
}

TEST(Conversion, MessagesBecomeItems) {
    // The symbol is dropped, the text "bid" becomes Side::Bid and code 2 becomes Delete. The
    // expected value needs its outer parentheses, because the preprocessor would otherwise split
    // the macro's arguments at the commas inside the braces.
    EXPECT_EQ(
        to_depth_update(Depth{"AAPL", 4, 2, "bid", 10.5, 300, "NSDQ"}),
        (book::DepthUpdate{4, book::Side::Bid, book::DepthOperation::Delete, 10.5, 300, "NSDQ"}));
    // A snapshot row is an insert, whatever it holds.
    EXPECT_EQ(to_depth_update(SnapshotEntry{9, "ask", 10.6, 0, ""}),
              (book::DepthUpdate{9, book::Side::Ask, book::DepthOperation::Insert, 10.6, 0, ""}));
    // The time stays as text and is not parsed; here too only the symbol is lost.
    EXPECT_EQ(to_trade_update(trade_message()),
              (ibkr::TradeUpdate{"09:30:00.125", 101.5, 100, "ARCA"}));
    EXPECT_EQ(to_rt_volume_update(RtVolume{"AAPL", 1000.0, 101.25}),
              (ibkr::RtVolumeUpdate{1000.0, 101.25}));
    EXPECT_EQ(to_company_info(ContractInfo{"AAPL", "Apple Inc", "Technology", "Computers"}),
              (ibkr::CompanyInfo{"Apple Inc", "Technology", "Computers"}));
    EXPECT_EQ(to_depth_status(DepthStatus{"AAPL", "delayed"}), "delayed");
    // The indicator "A" is dropped along with the symbol, so only the two limits reach the update.
    EXPECT_EQ(to_luld_update(Luld{"AAPL", 110.5, 90.25, "A"}), (luld::LuldUpdate{110.5, 90.25}));
}

}  // namespace
}  // namespace ostrane::l2_types
