/*
 * Checks text against strict UTF-8 by decoding it one sequence at a time up to the first fault.
 * Both public checks share that decoder: one reduces the outcome to yes or no, the other words it
 * as an error with its position. Empty text passes.
 */
#include "utf8.hpp"

#include <fmt/format.h>

namespace ostrane {

namespace {

enum class Fault { none, invalid, incomplete };

struct Scan {
    Fault fault = Fault::none;
    std::size_t index = 0;
    std::size_t bytes = 1;  // of the invalid sequence, as far as it was read
};

Scan scan(std::span<const std::uint8_t> text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::uint8_t lead = text[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The top bits of the lead byte give the sequence length. Continuation bytes (0x80 to
        // 0xBF) and bytes from 0xF8 up match no pattern and yield 0.
        const std::size_t length = (lead >> 5) == 0x6    ? 2
                                   : (lead >> 4) == 0xe  ? 3
                                   : (lead >> 3) == 0x1e ? 4
                                                         : 0;
        if (length == 0) {
            return {Fault::invalid, i, 1};
        }
        if (text.size() - i < length) {
            return {Fault::incomplete, i, 1};
        }
        // Keeps the payload bits of the lead byte: the mask is 0x0F for a length of 3.
        std::uint32_t code = lead & (0x7fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            if ((text[i + k] & 0xc0) != 0x80) {
                // The k bytes before this one fitted, so E2 82 41 reports 2.
                return {Fault::invalid, i, k};
            }
            code = (code << 6) | (text[i + k] & 0x3fu);
        }
        // C0 80, for example, decodes to 0, which belongs in one byte.
        const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) ||
                              (length == 4 && code < 0x10000);
        if (overlong || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            return {Fault::invalid, i, 1};
        }
        i += length;
    }
    return {};
}

}  // namespace

bool valid_utf8(std::span<const std::uint8_t> text) {
    std::uint8_t any = 0;
    for (std::uint8_t byte : text) {
        any |= byte;
    }
    // ASCII, as nearly every relay text is, needs no decoding.
    return any < 0x80 || scan(text).fault == Fault::none;
}

Result<void> check_utf8(std::string_view text) {
    const Scan result = scan({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    switch (result.fault) {
        case Fault::none:
            return {};
        case Fault::incomplete:
            return fail(fmt::format("incomplete utf-8 byte sequence from index {}", result.index));
        case Fault::invalid:
            break;
    }
    return fail(fmt::format("invalid utf-8 sequence of {} bytes from index {}", result.bytes,
                            result.index));
}

}  // namespace ostrane
