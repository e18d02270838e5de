/*
 * Decodes MessagePack by dispatching on an item's lead byte and advancing pos_ past the header and
 * any scalar or payload. The helpers check the remaining bytes before they consume any, and set
 * the item's type first so that an error can name it. A failure returns false with its text in
 * error_, and pos_ may then stand partway through the item. Skipping a nested value repeats the
 * same read with an explicit stack of counts.
 */
#include "msgpack/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace ostrane::msgpack {

namespace {

// Copies through memcpy because a field may start at any address, where a direct cast and read
// could be misaligned. The value comes out in host byte order.
template <typename T>
T load(const std::uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Big-endian fields of 1, 2, 4 or 8 bytes, each a single load.
template <std::size_t Width>
std::uint64_t load_big_endian(const std::uint8_t* p) {
    if constexpr (Width == 1) {
        return p[0];
    } else if constexpr (Width == 2) {
        // The swap gives the right value on a little-endian host: bytes 01 02 load as 0x0201 and
        // become 0x0102, which is 258.
        return __builtin_bswap16(load<std::uint16_t>(p));
    } else if constexpr (Width == 4) {
        return __builtin_bswap32(load<std::uint32_t>(p));
    } else {
        static_assert(Width == 8);
        return __builtin_bswap64(load<std::uint64_t>(p));
    }
}

// The number of items that follow a container header: a map pair is two items.
std::uint64_t items_inside(const Item& item) {
    // Widened before doubling, so a claim of 4294967295 pairs gives 8589934590 items instead of
    // wrapping in 32 bits.
    return item.type == Type::map ? 2 * std::uint64_t{item.count} : item.count;
}

}  // namespace

std::string_view type_name(Type type) {
    switch (type) {
        case Type::nil:
            return "nil";
        case Type::boolean:
            return "bool";
        case Type::unsigned_integer:
            return "unsigned integer";
        case Type::signed_integer:
            return "signed integer";
        case Type::float32:
            return "float 32";
        case Type::float64:
            return "float 64";
        case Type::str:
            return "str";
        case Type::bin:
            return "bin";
        case Type::ext:
            return "ext";
        case Type::array:
            return "array";
        case Type::map:
            return "map";
    }
    return "unknown";
}

// Returns false so that a caller can report and leave in one return statement.
bool Reader::fail(std::string text) {
    error_ = std::move(text);
    return false;
}

bool Reader::truncated(std::size_t start, Type type) {
    // Here not even a lead byte was present, so the type is unknown and left out of the text. That
    // is why read_any can pass nil.
    if (start >= input_.size()) {
        return fail(fmt::format("unexpected end of input at offset {}", start));
    }
    return fail(fmt::format("unexpected end of input in {} at offset {}", type_name(type), start));
}

bool Reader::overclaimed(std::size_t start, const Item& item) {
    // For a map the reported count is in pairs, although the check that failed counted two items
    // for each.
    return fail(
        fmt::format("unexpected end of input: {} at offset {} claims {} entries, {} bytes follow",
                    type_name(item.type), start, item.count, input_.size() - pos_));
}

bool Reader::invalid_byte(std::size_t start) {
    return fail(fmt::format("invalid byte 0x{:02x} at offset {}", input_[start], start));
}

bool Reader::too_deep(std::size_t start) {
    return fail(fmt::format("nesting deeper than {} levels at offset {}", max_depth, start));
}

// The field of Width bytes after the lead byte at `start`.
template <std::size_t Width>
bool Reader::field(std::size_t start, Item& item, std::uint64_t& value) {
    // pos_ never passes the end, so the subtraction cannot wrap; adding Width to pos_ is avoided
    // for the same reason.
    if (input_.size() - pos_ < Width) {
        return truncated(start, item.type);
    }
    value = load_big_endian<Width>(input_.data() + pos_);
    pos_ += Width;
    return true;
}

bool Reader::payload(std::size_t start, Item& item, std::uint64_t length) {
    if (input_.size() - pos_ < length) {
        return truncated(start, item.type);
    }
    // A view, not a copy: it is valid only as long as the input buffer. A length of zero gives an
    // empty view.
    item.bytes = input_.subspan(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return true;
}

template <std::size_t Width>
bool Reader::sized_payload(std::size_t start, Item& item, Type type) {
    item.type = type;
    std::uint64_t length = 0;
    // The length is used only if its field was read whole.
    return field<Width>(start, item, length) && payload(start, item, length);
}

// ext: a length of LengthWidth bytes (or, for fixext, a fixed length), a type byte, the data.
template <std::size_t LengthWidth>
bool Reader::ext(std::size_t start, Item& item, std::uint64_t fixed_length) {
    item.type = Type::ext;
    // With LengthWidth 0 the fixed length stands and no length field is read; otherwise the field
    // overwrites it.
    std::uint64_t length = fixed_length;
    if constexpr (LengthWidth > 0) {
        if (!field<LengthWidth>(start, item, length)) {
            return false;
        }
    }
    std::uint64_t ext_type = 0;
    if (!field<1>(start, item, ext_type)) {
        return false;
    }
    // The type byte is signed, so 0xff becomes -1.
    item.ext_type = static_cast<std::int8_t>(ext_type);
    return payload(start, item, length);
}

bool Reader::container(std::size_t start, Item& item, Type type, std::uint64_t count) {
    item.type = type;
    // Nothing is lost in the cast, since counts come from four bits of the lead byte or a field of
    // at most four bytes.
    item.count = static_cast<std::uint32_t>(count);
    // Every item inside takes at least one byte: a larger claim cannot be complete.
    if (items_inside(item) > input_.size() - pos_) {
        return overclaimed(start, item);
    }
    return true;
}

template <std::size_t Width>
bool Reader::sized_container(std::size_t start, Item& item, Type type) {
    item.type = type;
    std::uint64_t count = 0;
    return field<Width>(start, item, count) && container(start, item, type, count);
}

template <std::size_t Width>
bool Reader::unsigned_integer(std::size_t start, Item& item) {
    item.type = Type::unsigned_integer;
    return field<Width>(start, item, item.u64);
}

template <std::size_t Width>
bool Reader::signed_integer(std::size_t start, Item& item) {
    item.type = Type::signed_integer;
    std::uint64_t raw = 0;
    if (!field<Width>(start, item, raw)) {
        return false;
    }
    // Moves the field's sign bit to bit 63, then shifts back arithmetically to extend it. For one
    // byte 0xfe the shift is 56 and the result is -2; for eight bytes it is 0.
    constexpr unsigned shift = 64 - 8 * Width;
    item.i64 = static_cast<std::int64_t>(raw << shift) >> shift;
    return true;
}

bool Reader::read_any(Item& item) {
    const std::size_t start = pos_;
    // Clears whatever the caller's item held from an earlier read, so unused fields are at their
    // defaults.
    item = Item{};
    if (pos_ >= input_.size()) {
        return truncated(start, Type::nil);
    }
    // The lead byte is consumed here, so the helpers see pos_ just after it and use start only for
    // error offsets.
    const std::uint8_t lead = input_[pos_++];
    if (lead <= 0x7f) {
        item.type = Type::unsigned_integer;
        item.u64 = lead;
        return true;
    }
    // Negative fixint: the byte is its own two's complement value, from 0xe0 for -32 to 0xff for
    // -1. With this range gone, the tests below need only upper bounds.
    if (lead >= 0xe0) {
        item.type = Type::signed_integer;
        item.i64 = static_cast<std::int8_t>(lead);
        return true;
    }
    if (lead <= 0x8f) {
        // The low four bits are the count: 0x82 opens a map of two pairs, which needs at least
        // four more bytes.
        return container(start, item, Type::map, lead & 0x0fu);
    }
    if (lead <= 0x9f) {
        return container(start, item, Type::array, lead & 0x0fu);
    }
    if (lead <= 0xbf) {
        item.type = Type::str;
        // The low five bits are the length, so 0xa3 is followed by three bytes of text.
        return payload(start, item, lead & 0x1fu);
    }
    std::uint64_t raw = 0;
    switch (lead) {
        case 0xc0:
            item.type = Type::nil;
            return true;
        case 0xc2:
        case 0xc3:
            item.type = Type::boolean;
            item.boolean = lead == 0xc3;
            return true;
        case 0xc4:
            return sized_payload<1>(start, item, Type::bin);
        case 0xc5:
            return sized_payload<2>(start, item, Type::bin);
        case 0xc6:
            return sized_payload<4>(start, item, Type::bin);
        case 0xc7:
            return ext<1>(start, item, 0);
        case 0xc8:
            return ext<2>(start, item, 0);
        case 0xc9:
            return ext<4>(start, item, 0);
        case 0xca:
            item.type = Type::float32;
            if (!field<4>(start, item, raw)) {
                return false;
            }
            // The bits must be read as a float before widening: 0x3fc00000 gives 1.5, while the
            // same bits placed in a double would not.
            item.f64 = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
            return true;
        case 0xcb:
            item.type = Type::float64;
            if (!field<8>(start, item, raw)) {
                return false;
            }
            item.f64 = std::bit_cast<double>(raw);
            return true;
        case 0xcc:
            return unsigned_integer<1>(start, item);
        case 0xcd:
            return unsigned_integer<2>(start, item);
        case 0xce:
            return unsigned_integer<4>(start, item);
        case 0xcf:
            return unsigned_integer<8>(start, item);
        case 0xd0:
            return signed_integer<1>(start, item);
        case 0xd1:
            return signed_integer<2>(start, item);
        case 0xd2:
            return signed_integer<4>(start, item);
        case 0xd3:
            return signed_integer<8>(start, item);
        case 0xd4:
            // The fixext forms carry no length field; the lead byte alone settles the data size,
            // here one byte after the type byte.
            return ext<0>(start, item, 1);
        case 0xd5:
            return ext<0>(start, item, 2);
        case 0xd6:
            return ext<0>(start, item, 4);
        case 0xd7:
            return ext<0>(start, item, 8);
        case 0xd8:
            return ext<0>(start, item, 16);
        case 0xd9:
            return sized_payload<1>(start, item, Type::str);
        case 0xda:
            return sized_payload<2>(start, item, Type::str);
        case 0xdb:
            return sized_payload<4>(start, item, Type::str);
        case 0xdc:
            return sized_container<2>(start, item, Type::array);
        case 0xdd:
            return sized_container<4>(start, item, Type::array);
        case 0xde:
            return sized_container<2>(start, item, Type::map);
        case 0xdf:
            return sized_container<4>(start, item, Type::map);
        default:
            // 0xc1 is the only byte the format leaves unused.
            return invalid_byte(start);
    }
}

bool Reader::skip(std::size_t level) {
    // Level 0 is treated as 1, which also keeps the stack index below in range.
    level = std::max<std::size_t>(level, 1);
    std::size_t start = pos_;
    Item item;
    if (!read(item)) {
        return false;
    }
    if (!item.is_container()) {
        return true;
    }
    if (level > max_depth) {
        return too_deep(start);
    }
    // Items still to read in each open container, outermost first.
    std::array<std::uint64_t, max_depth> remaining;
    std::size_t open = 0;
    // Entries are written when a container opens, so the array needs no initial values.
    remaining[open++] = items_inside(item);
    while (open > 0) {
        // This container is complete, so work resumes in its parent. An empty container is closed
        // here on the next pass.
        if (remaining[open - 1] == 0) {
            --open;
            continue;
        }
        // Counted off before the read, so a nested container is already paid for in its parent
        // when its own count is pushed.
        --remaining[open - 1];
        start = pos_;
        if (!read(item)) {
            return false;
        }
        if (item.is_container()) {
            // A container found with `open` others around it sits at level + open: inside a level
            // 1 document the first is at level 2. Since level is at least 1, passing this check
            // also leaves a free slot in `remaining`.
            if (level + open > max_depth) {
                return too_deep(start);
            }
            remaining[open++] = items_inside(item);
        }
    }
    return true;
}

}  // namespace ostrane::msgpack
