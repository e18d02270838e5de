#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

// Strict UTF-8, as every text from a peer must be: no overlong forms, no surrogates, nothing
// above U+10FFFF.
namespace ostrane {

bool valid_utf8(std::span<const std::uint8_t> text);

// Fails on the first malformed sequence, described the way the relay's own servers word it
// ("invalid utf-8 sequence of 1 bytes from index 3").
Result<void> check_utf8(std::string_view text);

}  // namespace ostrane
