#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// Appends MessagePack values to a byte string, each in its shortest form (floats always as
// float 64). Only what relay documents use.
namespace ostrane::msgpack {

// Writes values into memory the caller has already made room for, with no check per byte:
// for a hot path that sizes its output once. A value's head takes at most kMaxHead bytes; a
// string takes its text besides. Its calls are inlined: most values written are keys and
// small numbers of a few bytes, for which a call costs more than the writing.
class RawWriter {
  public:
    static constexpr std::size_t kMaxHead = 9;

    explicit RawWriter(char* at) noexcept : at_(at) {}
    char* position() const noexcept { return at_; }

    [[gnu::always_inline]] void map(std::uint32_t entries) noexcept {
        if (entries < 16) {
            byte(0x80 | entries);
        } else if (entries <= 0xffff) {
            byte(0xde);
            big_endian(entries, 2);
        } else {
            byte(0xdf);
            big_endian(entries, 4);
        }
    }

    [[gnu::always_inline]] void array(std::uint32_t entries) noexcept {
        if (entries < 16) {
            byte(0x90 | entries);
        } else if (entries <= 0xffff) {
            byte(0xdc);
            big_endian(entries, 2);
        } else {
            byte(0xdd);
            big_endian(entries, 4);
        }
    }

    // The head of a string of `size` bytes; its text follows.
    [[gnu::always_inline]] void str_head(std::size_t size) noexcept {
        if (size < 32) {
            byte(0xa0 | size);
        } else if (size <= 0xff) {
            byte(0xd9);
            big_endian(size, 1);
        } else if (size <= 0xffff) {
            byte(0xda);
            big_endian(size, 2);
        } else {
            byte(0xdb);
            big_endian(size, 4);
        }
    }

    [[gnu::always_inline]] void str(std::string_view text) noexcept {
        str_head(text.size());
        if (!text.empty()) {
            std::memcpy(at_, text.data(), text.size());
            at_ += text.size();
        }
    }

    [[gnu::always_inline]] void uint(std::uint64_t value) noexcept {
        if (value < 128) {
            byte(value);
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

    [[gnu::always_inline]] void integer(std::int64_t value) noexcept {
        if (value >= 0) {
            uint(static_cast<std::uint64_t>(value));
        } else if (value >= -32) {
            byte(static_cast<std::uint64_t>(value));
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

    [[gnu::always_inline]] void f64(double value) noexcept {
        byte(0xcb);
        big_endian(std::bit_cast<std::uint64_t>(value), 8);
    }

    [[gnu::always_inline]] void nil() noexcept { byte(0xc0); }

  private:
    [[gnu::always_inline]] void byte(std::uint64_t b) noexcept { *at_++ = static_cast<char>(b); }
    [[gnu::always_inline]] void big_endian(std::uint64_t value, int bytes) noexcept {
        for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
            byte(value >> shift);
        }
    }

    char* at_;
};

class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    void map(std::uint32_t entries);
    void array(std::uint32_t entries);
    void str(std::string_view text);
    void uint(std::uint64_t value);
    void integer(std::int64_t value);
    void f64(double value);
    void nil();
    void raw(std::string_view bytes) { out_.append(bytes); }

  private:
    // Encodes one value's head with `write` and appends it.
    template <class Write>
    void head(Write write) {
        char bytes[RawWriter::kMaxHead];
        RawWriter w(bytes);
        write(w);
        out_.append(bytes, w.position());
    }

    std::string& out_;
};

}  // namespace ostrane::msgpack
