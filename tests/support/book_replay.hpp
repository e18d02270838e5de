#pragma once

#include <variant>

#include "book.hpp"
#include "l2_types.hpp"

namespace ostrane::testing {

// Applies the rows a relay message carries to a book, as a viewer would: a depth update, or
// every entry of a snapshot. Other kinds leave the book alone.
inline void apply_rows(book::L2Book& book, const l2_types::L2Message& body) {
    if (const auto* depth = std::get_if<l2_types::Depth>(&body)) {
        book.apply(l2_types::to_depth_update(*depth));
    } else if (const auto* snapshot = std::get_if<l2_types::Snapshot>(&body)) {
        for (const auto* side : {&snapshot->bids, &snapshot->asks}) {
            for (const auto& entry : *side) {
                book.apply(l2_types::to_depth_update(entry));
            }
        }
    }
}

}  // namespace ostrane::testing
