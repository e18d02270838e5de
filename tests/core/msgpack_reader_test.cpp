/*
 * Checks the MessagePack Reader through its two ways of moving forward: read(), which decodes one
 * scalar or one container header into an Item, and skip(), which passes over a whole item with its
 * children. Tables and hand-built bytes cover what read() decodes. The later tests run skip() on
 * cut, invalid and deeply nested input and then compare error() or offset(). The number given to
 * skip() is the nesting level the item starts at, 1 for a top-level item.
 */
#include "msgpack/reader.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/msgpack_writer.hpp"

namespace ostrane::msgpack {
namespace {

namespace mp = testing::mp;

// Fields a row leaves out keep zero or empty defaults and are compared all the same, so negative
// fixint -1 also demands that u64 stays 0. A new field needs its own comparison in the loop.
struct FormatCase {
    const char* name;
    mp::Bytes bytes;
    Type type;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    double f64 = 0;
    std::string payload;  // str, bin, ext
    std::uint32_t count = 0;
    std::size_t header = 0;  // bytes a container header takes; 0 means the whole input
};

// Each format family decodes to its value and consumes exactly its own bytes.
TEST(MsgpackReader, ReadsEveryFormat) {
    // The lengths pass the limits of the shorter headers: 40 is over the 31 bytes of a fixstr, 300
    // over the 255 of an 8-bit length, 70000 over the 65535 of a 16-bit one.
    const std::string s40(40, 's');
    const std::string s300(300, 't');
    const std::string s70000(70000, 'u');
    const mp::Bytes two = mp::cat({mp::integer(1), mp::integer(2)});
    const FormatCase cases[] = {
        {"positive fixint", {0x05}, Type::unsigned_integer, 5},
        {"positive fixint max", {0x7f}, Type::unsigned_integer, 127},
        {"negative fixint -1", {0xff}, Type::signed_integer, 0, -1},
        {"negative fixint -32", {0xe0}, Type::signed_integer, 0, -32},
        {"uint 8", mp::u8(200), Type::unsigned_integer, 200},
        {"uint 16", mp::u16(65535), Type::unsigned_integer, 65535},
        {"uint 32", mp::u32(4000000000u), Type::unsigned_integer, 4000000000u},
        {"uint 64", mp::u64(std::numeric_limits<std::uint64_t>::max()), Type::unsigned_integer,
         std::numeric_limits<std::uint64_t>::max()},
        {"int 8", mp::i8(-128), Type::signed_integer, 0, -128},
        {"int 8 positive", mp::i8(5), Type::signed_integer, 0, 5},
        {"int 16", mp::i16(-30000), Type::signed_integer, 0, -30000},
        {"int 32", mp::i32(-2000000000), Type::signed_integer, 0, -2000000000},
        {"int 64", mp::i64(std::numeric_limits<std::int64_t>::min()), Type::signed_integer, 0,
         std::numeric_limits<std::int64_t>::min()},
        {"float 32", mp::f32(1.5f), Type::float32, 0, 0, 1.5},
        {"float 64", mp::f64(-2.25), Type::float64, 0, 0, -2.25},
        {"nil", mp::nil(), Type::nil},
        {"fixstr", mp::str("abc"), Type::str, 0, 0, 0, "abc"},
        {"empty fixstr", mp::str(""), Type::str, 0, 0, 0, ""},
        {"str 8", mp::str(s40), Type::str, 0, 0, 0, s40},
        {"str 16", mp::str(s300), Type::str, 0, 0, 0, s300},
        {"str 32", mp::str(s70000), Type::str, 0, 0, 0, s70000},
        {"bin 8", mp::bin("xy"), Type::bin, 0, 0, 0, "xy"},
        {"bin 16", mp::bin(s300), Type::bin, 0, 0, 0, s300},
        {"bin 32", mp::bin(s70000), Type::bin, 0, 0, 0, s70000},
        {"fixext 1", {0xd4, 0xff, 'a'}, Type::ext, 0, 0, 0, "a"},
        {"fixext 16", mp::cat({{0xd8, 0x01}, mp::Bytes(16, 'b')}), Type::ext, 0, 0, 0,
         std::string(16, 'b')},
        {"ext 8", {0xc7, 0x02, 0x05, 'h', 'i'}, Type::ext, 0, 0, 0, "hi"},
        {"ext 16", {0xc8, 0x00, 0x01, 0x05, 'z'}, Type::ext, 0, 0, 0, "z"},
        {"ext 32", {0xc9, 0x00, 0x00, 0x00, 0x00, 0x05}, Type::ext, 0, 0, 0, ""},
        {"fixarray", mp::array({mp::integer(1), mp::integer(2)}), Type::array, 0, 0, 0, "", 2, 1},
        {"array 16", mp::cat({{0xdc, 0x00, 0x02}, two}), Type::array, 0, 0, 0, "", 2, 3},
        {"array 32", mp::cat({{0xdd, 0, 0, 0, 2}, two}), Type::array, 0, 0, 0, "", 2, 5},
        {"fixmap", mp::cat({{0x81}, two}), Type::map, 0, 0, 0, "", 1, 1},
        {"map 16", mp::cat({{0xde, 0x00, 0x01}, two}), Type::map, 0, 0, 0, "", 1, 3},
        {"map 32", mp::cat({{0xdf, 0, 0, 0, 1}, two}), Type::map, 0, 0, 0, "", 1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader reader(c.bytes);
        Item item;
        ASSERT_TRUE(reader.read(item)) << reader.error();
        EXPECT_EQ(item.type, c.type);
        EXPECT_EQ(item.u64, c.u64);
        EXPECT_EQ(item.i64, c.i64);
        EXPECT_EQ(item.f64, c.f64);
        EXPECT_EQ(std::string(item.bytes.begin(), item.bytes.end()), c.payload);
        EXPECT_EQ(item.count, c.count);
        // For a container, read() stops after the header: the array 16 row consumes 0xdc and two
        // count bytes, so the offset is 3 with both integers still ahead.
        EXPECT_EQ(reader.offset(), c.header != 0 ? c.header : c.bytes.size());
    }
}

TEST(MsgpackReader, ReadsBooleansAndExtType) {
    Item item;
    // True comes first, so the second read has to overwrite boolean in the reused Item; the other
    // order could pass on a leftover false.
    const mp::Bytes both{0xc3, 0xc2};
    Reader booleans(both);
    ASSERT_TRUE(booleans.read(item));
    EXPECT_EQ(item.type, Type::boolean);
    EXPECT_TRUE(item.boolean);
    ASSERT_TRUE(booleans.read(item));
    EXPECT_FALSE(item.boolean);

    // The type byte is signed: 0xff has to come out as -1, not 255.
    const mp::Bytes ext{0xd4, 0xff, 'a'};
    Reader reader(ext);
    ASSERT_TRUE(reader.read(item));
    EXPECT_EQ(item.ext_type, -1);
}

// One document holding every format: every proper prefix of it is truncated, and only the
// whole of it is read through.
TEST(MsgpackReader, EveryPrefixOfADocumentIsTruncated) {
    // Helpers such as u8(1), i64(-8) and str32 put a small value in a wide format that the
    // shortest encoding would not use. The raw lists are a 4-byte fixext and an ext 8.
    const mp::Bytes document = mp::map({
        {"ints", mp::array({mp::integer(5), mp::integer(-3), mp::u8(1), mp::u16(2), mp::u32(3),
                            mp::u64(4), mp::i8(-5), mp::i16(-6), mp::i32(-7), mp::i64(-8)})},
        {"floats", mp::array({mp::f32(1.5f), mp::f64(2.5)})},
        {"texts", mp::array({mp::str("a"),
                             mp::str(std::string(40, 'b')),
                             mp::str32("c"),
                             mp::bin("d"),
                             {0xd6, 0x01, 1, 2, 3, 4},
                             {0xc7, 0x01, 0x02, 'e'}})},
        {"other", mp::array({mp::nil(), mp::boolean(true), mp::map({}), mp::array({})})},
    });
    for (std::size_t length = 0; length < document.size(); ++length) {
        // The span shortens the length but not the memory behind it, so a reader that ignored the
        // length would find valid bytes and succeed. Length 0 covers empty input.
        Reader reader(std::span(document.data(), length));
        EXPECT_FALSE(reader.skip(1)) << "prefix of " << length << " bytes";
        EXPECT_NE(reader.error().find("unexpected end of input"), std::string::npos)
            << reader.error();
    }
    mp::Bytes with_trailer = document;
    // MessagePack never uses 0xc1, so reading even one byte past the document would turn the
    // skip() below into a failure.
    with_trailer.push_back(0xc1);
    Reader reader(with_trailer);
    ASSERT_TRUE(reader.skip(1)) << reader.error();
    EXPECT_EQ(reader.offset(), document.size());
}

// Lengths and counts claimed by a header are checked against what is left before use.
TEST(MsgpackReader, RejectsClaimsBeyondTheInput) {
    // The remaining bytes cannot meet what the header claims. Three pairs, for example, need 6
    // items of at least one byte each, yet 4 bytes follow 0x83.
    const struct {
        const char* name;
        mp::Bytes bytes;
    } cases[] = {
        {"array 32 of 4 billion", {0xdd, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02}},
        {"map 32 of 4 billion", {0xdf, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02}},
        {"map of 3 pairs in 4 bytes", {0x83, 0x01, 0x02, 0x03, 0x04}},
        {"str 32 of 4 GiB", {0xdb, 0xff, 0xff, 0xff, 0xff, 'a'}},
        {"bin 32 of 4 GiB", {0xc6, 0xff, 0xff, 0xff, 0xff, 'a'}},
        {"ext 32 of 4 GiB", {0xc9, 0xff, 0xff, 0xff, 0xff, 0x01, 'a'}},
        {"fixext 16 short", {0xd8, 0x01, 'a'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader reader(c.bytes);
        EXPECT_FALSE(reader.skip(1));
        EXPECT_NE(reader.error().find("unexpected end of input"), std::string::npos)
            << reader.error();
    }
}

TEST(MsgpackReader, RejectsTheUnusedByteWhereverItIs) {
    const mp::Bytes top{0xc1};
    Reader at_top(top);
    EXPECT_FALSE(at_top.skip(1));
    EXPECT_EQ(at_top.error(), "invalid byte 0xc1 at offset 0");

    // The bytes are 92 01 92 c0 c1, so the bad one sits at 4, counted from the start of the input
    // and not from the inner array.
    const mp::Bytes nested = mp::cat({{0x92, 0x01}, mp::array({mp::nil(), {0xc1}})});
    Reader inside(nested);
    EXPECT_FALSE(inside.skip(1));
    EXPECT_EQ(inside.error(), "invalid byte 0xc1 at offset 4");
}

// Uses one byte per level: 0x91 opens an array of one element and the final 0x90 is an empty
// array, so 3 levels give 91 91 90. levels must be at least 1, because back() needs an element.
mp::Bytes nested_arrays(std::size_t levels) {
    mp::Bytes out(levels, 0x91);
    out.back() = 0x90;
    return out;
}

TEST(MsgpackReader, NestingIsLimitedTo1024Levels) {
    const mp::Bytes allowed = nested_arrays(1024);
    const mp::Bytes too_deep = nested_arrays(1025);
    const mp::Bytes hostile = nested_arrays(1'000'000);

    Reader deepest_allowed(allowed);
    EXPECT_TRUE(deepest_allowed.skip(1)) << deepest_allowed.error();

    Reader one_too_deep(too_deep);
    EXPECT_FALSE(one_too_deep.skip(1));
    // The outermost array is level 1 at offset 0, so the byte at offset n opens level n + 1, and
    // offset 1024 is the first past the limit.
    EXPECT_EQ(one_too_deep.error(), "nesting deeper than 1024 levels at offset 1024");

    // The starting level counts: the same item one level further in is too deep.
    Reader from_level_two(allowed);
    EXPECT_FALSE(from_level_two.skip(2));

    // Hostile depth is refused without exhausting the stack.
    Reader refused(hostile);
    EXPECT_FALSE(refused.skip(1));
}

}  // namespace
}  // namespace ostrane::msgpack
