#include "msgpack/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>

namespace ostrane::msgpack {

namespace {

std::uint64_t load_big_endian(const std::uint8_t* p, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

std::int64_t sign_extend(std::uint64_t value, std::size_t width) {
    const unsigned shift = 64 - 8 * static_cast<unsigned>(width);
    return static_cast<std::int64_t>(value << shift) >> shift;
}

// The number of items that follow a container header: a map pair is two items.
std::uint64_t items_inside(const Item& item) {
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

bool Reader::fail(std::string text) {
    error_ = std::move(text);
    return false;
}

bool Reader::truncated(std::size_t start, std::string_view what) {
    return fail(fmt::format("unexpected end of input in {} at offset {}", what, start));
}

bool Reader::read(Item& item) {
    const std::size_t start = pos_;
    if (pos_ >= input_.size()) {
        return fail(fmt::format("unexpected end of input at offset {}", start));
    }
    const std::uint8_t lead = input_[pos_++];
    item = Item{};

    // Fixed-width fields that follow the lead byte.
    auto field = [&](std::size_t width, std::uint64_t& out) {
        if (input_.size() - pos_ < width) {
            return false;
        }
        out = load_big_endian(input_.data() + pos_, width);
        pos_ += width;
        return true;
    };
    auto payload = [&](Type type, std::uint64_t length) {
        item.type = type;
        if (input_.size() - pos_ < length) {
            return truncated(start, type_name(type));
        }
        item.bytes = input_.subspan(pos_, static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        return true;
    };
    auto sized_payload = [&](Type type, std::size_t length_width) {
        std::uint64_t length = 0;
        if (!field(length_width, length)) {
            return truncated(start, type_name(type));
        }
        return payload(type, length);
    };
    auto ext = [&](std::size_t length_width, std::uint64_t fixed_length) {
        std::uint64_t length = fixed_length;
        std::uint64_t ext_type = 0;
        if ((length_width > 0 && !field(length_width, length)) || !field(1, ext_type)) {
            return truncated(start, "ext");
        }
        item.ext_type = static_cast<std::int8_t>(ext_type);
        return payload(Type::ext, length);
    };
    auto container = [&](Type type, std::uint64_t count) {
        item.type = type;
        item.count = static_cast<std::uint32_t>(count);
        // Every item inside takes at least one byte: a larger claim cannot be complete.
        const std::uint64_t left = input_.size() - pos_;
        if (items_inside(item) > left) {
            return fail(fmt::format(
                "unexpected end of input: {} at offset {} claims {} entries, {} bytes follow",
                type_name(type), start, count, left));
        }
        return true;
    };
    auto sized_container = [&](Type type, std::size_t count_width) {
        std::uint64_t count = 0;
        if (!field(count_width, count)) {
            return truncated(start, type_name(type));
        }
        return container(type, count);
    };
    auto unsigned_integer = [&](std::size_t width) {
        item.type = Type::unsigned_integer;
        return field(width, item.u64) || truncated(start, type_name(item.type));
    };
    auto signed_integer = [&](std::size_t width) {
        item.type = Type::signed_integer;
        std::uint64_t raw = 0;
        if (!field(width, raw)) {
            return truncated(start, type_name(item.type));
        }
        item.i64 = sign_extend(raw, width);
        return true;
    };

    if (lead <= 0x7f) {
        item.type = Type::unsigned_integer;
        item.u64 = lead;
        return true;
    }
    if (lead >= 0xe0) {
        item.type = Type::signed_integer;
        item.i64 = static_cast<std::int8_t>(lead);
        return true;
    }
    if (lead <= 0x8f) {
        return container(Type::map, lead & 0x0fu);
    }
    if (lead <= 0x9f) {
        return container(Type::array, lead & 0x0fu);
    }
    if (lead <= 0xbf) {
        return payload(Type::str, lead & 0x1fu);
    }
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
            return sized_payload(Type::bin, 1);
        case 0xc5:
            return sized_payload(Type::bin, 2);
        case 0xc6:
            return sized_payload(Type::bin, 4);
        case 0xc7:
            return ext(1, 0);
        case 0xc8:
            return ext(2, 0);
        case 0xc9:
            return ext(4, 0);
        case 0xca: {
            item.type = Type::float32;
            std::uint64_t raw = 0;
            if (!field(4, raw)) {
                return truncated(start, type_name(item.type));
            }
            item.f64 = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
            return true;
        }
        case 0xcb: {
            item.type = Type::float64;
            std::uint64_t raw = 0;
            if (!field(8, raw)) {
                return truncated(start, type_name(item.type));
            }
            item.f64 = std::bit_cast<double>(raw);
            return true;
        }
        case 0xcc:
            return unsigned_integer(1);
        case 0xcd:
            return unsigned_integer(2);
        case 0xce:
            return unsigned_integer(4);
        case 0xcf:
            return unsigned_integer(8);
        case 0xd0:
            return signed_integer(1);
        case 0xd1:
            return signed_integer(2);
        case 0xd2:
            return signed_integer(4);
        case 0xd3:
            return signed_integer(8);
        case 0xd4:
            return ext(0, 1);
        case 0xd5:
            return ext(0, 2);
        case 0xd6:
            return ext(0, 4);
        case 0xd7:
            return ext(0, 8);
        case 0xd8:
            return ext(0, 16);
        case 0xd9:
            return sized_payload(Type::str, 1);
        case 0xda:
            return sized_payload(Type::str, 2);
        case 0xdb:
            return sized_payload(Type::str, 4);
        case 0xdc:
            return sized_container(Type::array, 2);
        case 0xdd:
            return sized_container(Type::array, 4);
        case 0xde:
            return sized_container(Type::map, 2);
        case 0xdf:
            return sized_container(Type::map, 4);
        default:
            // 0xc1 is the only byte the format leaves unused.
            return fail(fmt::format("invalid byte 0x{:02x} at offset {}", lead, start));
    }
}

bool Reader::skip(std::size_t level) {
    level = std::max<std::size_t>(level, 1);
    std::size_t start = pos_;
    Item item;
    if (!read(item)) {
        return false;
    }
    if (!item.is_container()) {
        return true;
    }
    auto too_deep = [&] {
        return fail(fmt::format("nesting deeper than {} levels at offset {}", max_depth, start));
    };
    if (level > max_depth) {
        return too_deep();
    }
    // Items still to read in each open container, outermost first.
    std::array<std::uint64_t, max_depth> remaining;
    std::size_t open = 0;
    remaining[open++] = items_inside(item);
    while (open > 0) {
        if (remaining[open - 1] == 0) {
            --open;
            continue;
        }
        --remaining[open - 1];
        start = pos_;
        if (!read(item)) {
            return false;
        }
        if (item.is_container()) {
            if (level + open > max_depth) {
                return too_deep();
            }
            remaining[open++] = items_inside(item);
        }
    }
    return true;
}

}  // namespace ostrane::msgpack
