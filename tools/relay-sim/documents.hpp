#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "market.hpp"

// The relay's wire form of market messages: one MessagePack map per document, with str keys,
// holding `seq`, `type` and the message's fields side by side.
namespace ostrane::relay_sim {

struct EncodeOptions {
    // Writes every second snapshot row as the 5-element array form instead of a map.
    bool snapshot_array_rows = false;
};

std::string_view type_name(MessageKind kind);

// Replaces the content of `out` with the encoded document.
void encode_document(const Market& market, const Message& message, std::uint64_t seq,
                     const EncodeOptions& options, std::string& out);

// Replaces the content of `out` with a depth_status document of exactly `size` bytes, its
// message padded with "x". False when `size` is too small for one.
bool encode_status_of_size(std::string_view symbol, std::uint64_t seq, std::size_t size,
                           std::string& out);

// How many different kinds of damage encode_malformed knows.
inline constexpr std::uint64_t kMalformedVariants = 6;

// Replaces the content of `out` with a document every reader must refuse: truncated, not a
// map, without `seq`, of an unknown type, with a fractional size, or with a position beyond
// the 32-bit range, chosen by `variant` modulo kMalformedVariants.
void encode_malformed(std::string_view symbol, std::uint64_t seq, std::uint64_t variant,
                      std::string& out);

}  // namespace ostrane::relay_sim
