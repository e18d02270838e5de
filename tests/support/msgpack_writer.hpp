/*
 * Encodes values as MessagePack by returning a byte vector for each item and joining the vectors.
 * Number helpers put a lead byte before a big-endian value, text helpers append raw bytes after a
 * length header, and containers write a count header followed by items that are already encoded.
 * The functions share no state and do not check that a header agrees with what is joined after it,
 * so a caller can also build malformed documents.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

// Builds MessagePack documents by hand for tests and benchmarks: each function returns the
// bytes of one item, so documents are written as nested calls and any encoding can be chosen
// explicitly, including ones a real encoder would never pick.
namespace ostrane::testing::mp {

using Bytes = std::vector<std::uint8_t>;

// Appends the low width bytes, highest first: 0x1234 with width 2 is shifted by 8 and then by 0,
// giving 12 34. Bits above the width are lost in the cast.
inline void put_big_endian(Bytes& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// For example, lead 0xcd with value 300 and width 2 gives cd 01 2c.
inline Bytes with_width(std::uint8_t lead, std::uint64_t value, int width) {
    Bytes out{lead};
    put_big_endian(out, value, width);
    return out;
}

inline Bytes nil() {
    return {0xc0};
}
inline Bytes boolean(bool value) {
    return {static_cast<std::uint8_t>(value ? 0xc3 : 0xc2)};
}

inline Bytes u8(std::uint8_t v) {
    return with_width(0xcc, v, 1);
}
inline Bytes u16(std::uint16_t v) {
    return with_width(0xcd, v, 2);
}
inline Bytes u32(std::uint32_t v) {
    return with_width(0xce, v, 4);
}
inline Bytes u64(std::uint64_t v) {
    return with_width(0xcf, v, 8);
}
// The signed writers go through the unsigned type of the same width, which keeps the two's
// complement bits: -1 here becomes d0 ff.
inline Bytes i8(std::int8_t v) {
    return with_width(0xd0, static_cast<std::uint8_t>(v), 1);
}
inline Bytes i16(std::int16_t v) {
    return with_width(0xd1, static_cast<std::uint16_t>(v), 2);
}
inline Bytes i32(std::int32_t v) {
    return with_width(0xd2, static_cast<std::uint32_t>(v), 4);
}
inline Bytes i64(std::int64_t v) {
    return with_width(0xd3, static_cast<std::uint64_t>(v), 8);
}
// Copies the IEEE 754 bits rather than converting the number, so 1.0f becomes ca 3f 80 00 00.
inline Bytes f32(float v) {
    return with_width(0xca, std::bit_cast<std::uint32_t>(v), 4);
}
inline Bytes f64(double v) {
    return with_width(0xcb, std::bit_cast<std::uint64_t>(v), 8);
}

// The shortest encoding, as a real encoder writes it.
inline Bytes integer(std::int64_t v) {
    // Non-negative values take the unsigned forms, so 200 becomes cc c8 and not a 16-bit signed
    // item.
    if (v >= 0) {
        if (v <= 0x7f) {
            return {static_cast<std::uint8_t>(v)};
        }
        if (v <= 0xff) {
            return u8(static_cast<std::uint8_t>(v));
        }
        if (v <= 0xffff) {
            return u16(static_cast<std::uint16_t>(v));
        }
        if (v <= 0xffffffff) {
            return u32(static_cast<std::uint32_t>(v));
        }
        return u64(static_cast<std::uint64_t>(v));
    }
    // From -32 to -1 the low byte is tag and value in one, e0 to ff; -33 is the first to need a
    // lead byte and becomes d0 df.
    if (v >= -32) {
        return {static_cast<std::uint8_t>(v)};
    }
    if (v >= INT8_MIN) {
        return i8(static_cast<std::int8_t>(v));
    }
    if (v >= INT16_MIN) {
        return i16(static_cast<std::int16_t>(v));
    }
    if (v >= INT32_MIN) {
        return i32(static_cast<std::int32_t>(v));
    }
    return i64(v);
}

// Takes the header by value and extends that copy; the payload is appended byte for byte, without
// a check that it is UTF-8.
inline Bytes with_payload(Bytes header, std::string_view payload) {
    header.insert(header.end(), payload.begin(), payload.end());
    return header;
}

inline Bytes str(std::string_view s) {
    // Up to 31 bytes the length fits in the low five bits of the lead byte: "abc" becomes a3 61 62
    // 63.
    if (s.size() <= 31) {
        return with_payload({static_cast<std::uint8_t>(0xa0 | s.size())}, s);
    }
    if (s.size() <= 0xff) {
        return with_payload(with_width(0xd9, s.size(), 1), s);
    }
    if (s.size() <= 0xffff) {
        return with_payload(with_width(0xda, s.size(), 2), s);
    }
    return with_payload(with_width(0xdb, s.size(), 4), s);
}
// Uses the four-byte length whatever the size, so an empty string becomes db 00 00 00 00.
inline Bytes str32(std::string_view s) {
    return with_payload(with_width(0xdb, s.size(), 4), s);
}

// Binary data has no form with the length inside the lead byte, so even an empty payload carries a
// length: c4 00.
inline Bytes bin(std::string_view s) {
    if (s.size() <= 0xff) {
        return with_payload(with_width(0xc4, s.size(), 1), s);
    }
    if (s.size() <= 0xffff) {
        return with_payload(with_width(0xc5, s.size(), 2), s);
    }
    return with_payload(with_width(0xc6, s.size(), 4), s);
}

// The count is of items, not bytes: 15 gives 9f and 16 gives dc 00 10. The caller must append that
// many items for a complete array.
inline Bytes array_header(std::uint32_t count) {
    if (count <= 15) {
        return {static_cast<std::uint8_t>(0x90 | count)};
    }
    if (count <= 0xffff) {
        return with_width(0xdc, count, 2);
    }
    return with_width(0xdd, count, 4);
}

// Counts pairs, so twice as many items must follow.
inline Bytes map_header(std::uint32_t pairs) {
    if (pairs <= 15) {
        return {static_cast<std::uint8_t>(0x80 | pairs)};
    }
    if (pairs <= 0xffff) {
        return with_width(0xde, pairs, 2);
    }
    return with_width(0xdf, pairs, 4);
}

// Joins the parts without a header, for documents assembled from separate headers and items.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

inline Bytes array(std::initializer_list<Bytes> items) {
    Bytes out = array_header(static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items) {
        out.insert(out.end(), item.begin(), item.end());
    }
    return out;
}

inline Bytes array(const std::vector<Bytes>& items) {
    Bytes out = array_header(static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items) {
        out.insert(out.end(), item.begin(), item.end());
    }
    return out;
}

// A map with str keys, in the order given (repeats allowed).
using Pairs = std::vector<std::pair<std::string_view, Bytes>>;

// Keys take the shortest str form and are never compared, so a repeated key is written and counted
// each time.
inline Bytes map(const Pairs& pairs) {
    Bytes out = map_header(static_cast<std::uint32_t>(pairs.size()));
    for (const auto& [key, value] : pairs) {
        Bytes k = str(key);
        out.insert(out.end(), k.begin(), k.end());
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

// A map whose keys are encoded items of any kind.
inline Bytes map_of_items(std::initializer_list<std::pair<Bytes, Bytes>> pairs) {
    Bytes out = map_header(static_cast<std::uint32_t>(pairs.size()));
    for (const auto& [key, value] : pairs) {
        out.insert(out.end(), key.begin(), key.end());
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

}  // namespace ostrane::testing::mp
