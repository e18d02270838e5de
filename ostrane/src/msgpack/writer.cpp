#include "msgpack/writer.hpp"

#include <bit>

namespace ostrane::msgpack {

void Writer::big_endian(std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        byte(static_cast<std::uint8_t>(value >> shift));
    }
}

void Writer::map(std::uint32_t entries) {
    if (entries < 16) {
        byte(static_cast<std::uint8_t>(0x80 | entries));
    } else if (entries <= 0xffff) {
        byte(0xde);
        big_endian(entries, 2);
    } else {
        byte(0xdf);
        big_endian(entries, 4);
    }
}

void Writer::array(std::uint32_t entries) {
    if (entries < 16) {
        byte(static_cast<std::uint8_t>(0x90 | entries));
    } else if (entries <= 0xffff) {
        byte(0xdc);
        big_endian(entries, 2);
    } else {
        byte(0xdd);
        big_endian(entries, 4);
    }
}

void Writer::str(std::string_view text) {
    const auto n = text.size();
    if (n < 32) {
        byte(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
        byte(0xd9);
        big_endian(n, 1);
    } else if (n <= 0xffff) {
        byte(0xda);
        big_endian(n, 2);
    } else {
        byte(0xdb);
        big_endian(n, 4);
    }
    out_.append(text);
}

void Writer::uint(std::uint64_t value) {
    if (value < 128) {
        byte(static_cast<std::uint8_t>(value));
    } else if (value <= 0xff) {
        byte(0xcc);
        big_endian(value, 1);
    } else if (value <= 0xffff) {
        byte(0xcd);
        big_endian(value, 2);
    } else if (value <= 0xffffffff) {
        byte(0xce);
        big_endian(value, 4);
    } else {
        byte(0xcf);
        big_endian(value, 8);
    }
}

void Writer::integer(std::int64_t value) {
    if (value >= 0) {
        uint(static_cast<std::uint64_t>(value));
    } else if (value >= -32) {
        byte(static_cast<std::uint8_t>(value));
    } else if (value >= INT8_MIN) {
        byte(0xd0);
        big_endian(static_cast<std::uint64_t>(value), 1);
    } else if (value >= INT16_MIN) {
        byte(0xd1);
        big_endian(static_cast<std::uint64_t>(value), 2);
    } else if (value >= INT32_MIN) {
        byte(0xd2);
        big_endian(static_cast<std::uint64_t>(value), 4);
    } else {
        byte(0xd3);
        big_endian(static_cast<std::uint64_t>(value), 8);
    }
}

void Writer::f64(double value) {
    byte(0xcb);
    big_endian(std::bit_cast<std::uint64_t>(value), 8);
}

void Writer::nil() {
    byte(0xc0);
}

}  // namespace ostrane::msgpack
