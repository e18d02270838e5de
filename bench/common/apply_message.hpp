#pragma once

#include <utility>
#include <variant>

#include "book.hpp"
#include "l2_types.hpp"

namespace ostrane::bench {

// What a relay client and the depth pump do with a decoded message, without the channel in
// between: depth changes and snapshot rows (bids, then asks) go into the book; other kinds
// leave it alone.
inline void apply_message(l2_types::L2Message& message, book::L2Book& book) {
    if (auto* depth = std::get_if<l2_types::Depth>(&message)) {
        book.apply(l2_types::to_depth_update(std::move(*depth)));
    } else if (auto* snapshot = std::get_if<l2_types::Snapshot>(&message)) {
        for (auto* side : {&snapshot->bids, &snapshot->asks}) {
            for (auto& entry : *side) {
                book.apply(l2_types::to_depth_update(std::move(entry)));
            }
        }
    }
}

}  // namespace ostrane::bench
