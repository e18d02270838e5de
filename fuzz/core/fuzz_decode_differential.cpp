// Our reader and decoder against msgpack-c on the same bytes:
// - the reader and msgpack-c agree on whether the first document is complete and well formed,
//   and on where it ends;
// - whatever the decoder accepts, msgpack-c parses to a map holding the same values under the
//   keys the decoder took.

#include <msgpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "l2_types.hpp"
#include "msgpack/reader.hpp"

namespace {

using namespace ostrane;

// msgpack-c's fixed parse stack: deeper documents are refused by it, not by the format.
constexpr std::size_t msgpack_c_max_depth = 32;

// Traps rather than asserts, so it works in builds with NDEBUG too and the fuzzer records the
// input as a crash.
void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// When walk() stops early, complete stays false and length stays 0, while depth and overclaimed
// still tell how far it got and why it stopped.
struct Walk {
    bool complete = false;     // the first document is whole and well formed
    std::size_t length = 0;    // its length when complete
    std::size_t depth = 0;     // the deepest container level reached
    bool overclaimed = false;  // it stopped at a container claiming more than follows
};

// The first document item by item, the way a streaming parser meets it.
Walk walk(std::span<const std::uint8_t> input) {
    Walk out;
    msgpack::Reader reader(input);
    std::vector<std::uint64_t> open;  // items still to come in each open container
    // The document itself is the one item expected at first. For the bytes 92 01 91 02, an array
    // of 1 and an inner array of 2, the outer header sets pending to 2 and the inner one sets it
    // to 1 with two levels open. Both are then popped, so the depth is 2 and the length 4. Keeping
    // the levels in a vector instead of recursing spares the native stack.
    std::uint64_t pending = 1;
    while (pending > 0 || !open.empty()) {
        // This level is used up, so go on with what its parent still expects, which may be nothing
        // as well.
        if (pending == 0) {
            pending = open.back();
            open.pop_back();
            continue;
        }
        --pending;
        const std::size_t start = reader.offset();
        msgpack::Item item;
        if (!reader.read(item)) {
            // At the end of the input there is no lead byte, and 0 lies outside the ranges below.
            // Those ranges are the MessagePack lead bytes for maps and arrays, in their short form
            // and their 16- and 32-bit forms.
            const std::uint8_t lead = start < input.size() ? input[start] : 0;
            out.overclaimed = (lead >= 0x80 && lead <= 0x9f) || (lead >= 0xdc && lead <= 0xdf);
            return out;
        }
        if (item.is_container()) {
            open.push_back(pending);
            // A map entry is two items, a key and a value. The count is widened before doubling:
            // 4294967295 entries make 8589934590 items, which 32 bits cannot hold.
            pending = item.type == msgpack::Type::map ? 2 * std::uint64_t{item.count} : item.count;
            out.depth = std::max(out.depth, open.size());
            // Past the reader's own limit the document counts as incomplete, which is what skip()
            // has to report for it as well.
            if (out.depth > msgpack::Reader::max_depth) {
                return out;
            }
        }
    }
    out.complete = true;
    out.length = reader.offset();
    return out;
}

// Gives an empty view for anything that is not str or bin, so a caller that must tell an empty
// text from another type also asks is_text().
std::string_view bytes_of(const msgpack_object& o) {
    if (o.type == MSGPACK_OBJECT_STR) {
        return {o.via.str.ptr, o.via.str.size};
    }
    if (o.type == MSGPACK_OBJECT_BIN) {
        return {o.via.bin.ptr, o.via.bin.size};
    }
    return {};
}

bool is_text(const msgpack_object& o) {
    return o.type == MSGPACK_OBJECT_STR || o.type == MSGPACK_OBJECT_BIN;
}

// The value under the key; the decoder refuses repeated keys it takes, so there is one.
const msgpack_object* find(const msgpack_object& map, std::string_view key) {
    const msgpack_object* found = nullptr;
    // Runs through the whole map even after a match, because a second one has to trip the check.
    // Keys that are not text are passed over.
    for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
        const auto& kv = map.via.map.ptr[i];
        if (is_text(kv.key) && bytes_of(kv.key) == key) {
            check(found == nullptr);
            found = &kv.val;
        }
    }
    return found;
}

void same_text(const msgpack_object* o, const std::string& value) {
    // A missing key fails here; fields that may be absent go through same_optional_text().
    check(o != nullptr && is_text(*o) && bytes_of(*o) == value);
}

// An optional text: absent means empty.
void same_optional_text(const msgpack_object* o, const std::string& value) {
    if (o == nullptr) {
        check(value.empty());
    } else {
        same_text(o, value);
    }
}

void same_number(const msgpack_object* o, double value) {
    check(o != nullptr);
    double theirs = 0;
    switch (o->type) {
        case MSGPACK_OBJECT_POSITIVE_INTEGER:
            theirs = static_cast<double>(o->via.u64);
            break;
        case MSGPACK_OBJECT_NEGATIVE_INTEGER:
            theirs = static_cast<double>(o->via.i64);
            break;
        // msgpack-c stores both float widths as a double in f64, so one read covers them.
        case MSGPACK_OBJECT_FLOAT32:
        case MSGPACK_OBJECT_FLOAT64:
            theirs = o->via.f64;
            break;
        default:
            check(false);
    }
    // Comparing the bytes tells 0.0 from -0.0, which == would not. A NaN only has to meet another
    // NaN, whatever its bits.
    check(std::isnan(value) ? std::isnan(theirs) : std::memcmp(&theirs, &value, sizeof value) == 0);
}

void same_integer(const msgpack_object* o, std::int64_t value) {
    check(o != nullptr);
    // msgpack-c files integers by sign and not by wire format: a non-negative value sent in a
    // signed format still arrives as a positive integer in u64.
    if (value >= 0) {
        check(o->type == MSGPACK_OBJECT_POSITIVE_INTEGER &&
              o->via.u64 == static_cast<std::uint64_t>(value));
    } else {
        check(o->type == MSGPACK_OBJECT_NEGATIVE_INTEGER && o->via.i64 == value);
    }
}

void same_row(const msgpack_object& o, const l2_types::SnapshotEntry& row) {
    // A row comes in one of two shapes: an array of exactly five fields in fixed order, or a map
    // with named keys. Only the map may leave out the exchange.
    if (o.type == MSGPACK_OBJECT_ARRAY) {
        check(o.via.array.size == 5);
        const msgpack_object* fields = o.via.array.ptr;
        same_integer(&fields[0], row.position);
        same_text(&fields[1], row.side);
        same_number(&fields[2], row.price);
        same_integer(&fields[3], row.size);
        same_text(&fields[4], row.exchange);
        return;
    }
    check(o.type == MSGPACK_OBJECT_MAP);
    same_integer(find(o, "position"), row.position);
    same_text(find(o, "side"), row.side);
    same_number(find(o, "price"), row.price);
    same_integer(find(o, "size"), row.size);
    same_optional_text(find(o, "exchange"), row.exchange);
}

void same_rows(const msgpack_object* o, const std::vector<l2_types::SnapshotEntry>& rows) {
    // The sizes must match before the rows are compared pairwise, so a dropped, added or reordered
    // row is caught.
    check(o != nullptr && o->type == MSGPACK_OBJECT_ARRAY && o->via.array.size == rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        same_row(o->via.array.ptr[i], rows[i]);
    }
}

// Indexed by the variant index of the envelope's body, so the order here has to follow the order
// of its alternatives.
constexpr const char* kind_names[] = {"depth",    "trade",        "rt_volume", "contract_info",
                                      "snapshot", "depth_status", "luld"};

void same_envelope(const msgpack_object& map, const l2_types::L2Envelope& envelope) {
    check(map.type == MSGPACK_OBJECT_MAP);
    const msgpack_object* seq = find(map, "seq");
    check(seq != nullptr && seq->type == MSGPACK_OBJECT_POSITIVE_INTEGER &&
          seq->via.u64 == envelope.seq);
    const msgpack_object* type = find(map, "type");
    const std::size_t kind = envelope.body.index();
    // The type may be sent as a number or by name: 1 and "trade" both stand for the second
    // alternative. For a type that is not text, bytes_of() gives an empty view, which equals none
    // of the names.
    check(type != nullptr &&
          ((type->type == MSGPACK_OBJECT_POSITIVE_INTEGER && type->via.u64 == kind) ||
           bytes_of(*type) == kind_names[kind]));

    // The last branch takes whatever alternative the others do not name, so a new message kind
    // needs a branch of its own ahead of it.
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            same_text(find(map, "symbol"), m.symbol);
            if constexpr (std::is_same_v<T, l2_types::Depth>) {
                same_integer(find(map, "position"), m.position);
                same_integer(find(map, "operation"), m.operation);
                same_text(find(map, "side"), m.side);
                same_number(find(map, "price"), m.price);
                same_integer(find(map, "size"), m.size);
                same_optional_text(find(map, "exchange"), m.exchange);
            } else if constexpr (std::is_same_v<T, l2_types::Trade>) {
                same_text(find(map, "time"), m.time);
                same_number(find(map, "price"), m.price);
                same_integer(find(map, "size"), m.size);
                same_optional_text(find(map, "exchange"), m.exchange);
            } else if constexpr (std::is_same_v<T, l2_types::RtVolume>) {
                same_number(find(map, "total_volume"), m.total_volume);
                same_number(find(map, "vwap"), m.vwap);
            } else if constexpr (std::is_same_v<T, l2_types::ContractInfo>) {
                same_text(find(map, "long_name"), m.long_name);
                same_text(find(map, "industry"), m.industry);
                same_text(find(map, "category"), m.category);
            } else if constexpr (std::is_same_v<T, l2_types::Snapshot>) {
                same_rows(find(map, "bids"), m.bids);
                same_rows(find(map, "asks"), m.asks);
            } else if constexpr (std::is_same_v<T, l2_types::DepthStatus>) {
                same_text(find(map, "message"), m.message);
            } else {
                same_number(find(map, "limit_up"), m.limit_up);
                same_number(find(map, "limit_down"), m.limit_down);
                const msgpack_object* indicator = find(map, "indicator");
                if (m.indicator) {
                    same_text(indicator, *m.indicator);
                } else {
                    // A missing key and an explicit nil both count as no indicator.
                    check(indicator == nullptr || indicator->type == MSGPACK_OBJECT_NIL);
                }
            }
        },
        envelope.body);
}

}  // namespace

// Checks the same bytes in widening circles: walk() against skip(), the decoder against walk(),
// then msgpack-c against both. The decoded values are compared last, once both sides agree that
// the document is whole.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const Walk ours = walk(input);
    // A fresh reader, so skipping the document in one call is tested independently of reading it
    // item by item.
    msgpack::Reader skipper(input);
    const bool skipped = skipper.skip(1);
    check(skipped == ours.complete);
    check(!skipped || skipper.offset() == ours.length);

    const auto decoded = l2_types::decode_envelope(input);
    // Holds in one direction only: a well-formed document need not be an envelope, but an accepted
    // envelope must be a whole document.
    check(!decoded || ours.complete);

    // msgpack-c sets aside room for a container's claimed entries before it looks for them:
    // a document we stopped at such a claim is not handed to it.
    if (ours.overclaimed) {
        return 0;
    }
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    std::size_t offset = 0;
    const auto status =
        msgpack_unpack_next(&result, reinterpret_cast<const char*>(data), size, &offset);
    // Bytes after the first document are no failure: for c0 c0 the status says extra bytes and the
    // offset is 1, the same length walk() finds.
    const bool theirs = status == MSGPACK_UNPACK_SUCCESS || status == MSGPACK_UNPACK_EXTRA_BYTES;
    // Beyond its fixed stack msgpack-c has to refuse, even if our reader accepts the document, so
    // there is no parsed tree to compare values with.
    if (ours.depth > msgpack_c_max_depth) {
        check(!theirs);
    } else {
        check(theirs == ours.complete);
        check(!theirs || offset == ours.length);
        if (decoded) {
            // Must come before the destroy below, which frees the parsed objects it reads.
            same_envelope(result.data, *decoded);
        }
    }
    msgpack_unpacked_destroy(&result);
    return 0;
}
