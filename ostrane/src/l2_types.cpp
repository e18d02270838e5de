/*
 * Turns one MessagePack map from the relay into a typed envelope, then turns the typed messages
 * into the items of the order book, the tape and the LULD band. Decoding first walks the keys up
 * to `type` to learn the kind, then rewinds and reads the map from its first key, writing each
 * value through a pointer into the message being filled. Field numbers tie the steps together:
 * they index the name table, the key hash slots and the value targets, and they are the bit
 * positions in the masks that find duplicate and missing fields. The first problem stops the
 * decode, and its text replaces the whole envelope. The conversions at the end work on a decoded
 * message alone and drop its symbol.
 */
#include "l2_types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "msgpack/reader.hpp"
#include "utf8.hpp"

namespace ostrane::l2_types {

namespace {

using msgpack::Item;
using msgpack::Reader;
using msgpack::Type;

// Every key any kind or snapshot row takes. A key outside a kind's own list is ignored for
// that kind, whatever its value.
enum class Field : std::uint8_t {
    // The order matters twice. It must match field_names, and it decides which field an error
    // names when several are missing, since the lowest number is reported first.
    seq,
    type,
    symbol,
    position,
    operation,
    side,
    price,
    size,
    exchange,
    time,
    total_volume,
    vwap,
    long_name,
    industry,
    category,
    bids,
    asks,
    message,
    limit_up,
    limit_down,
    indicator,
    // Not a field but the mark for a key that matches no name. It must stay last, because its
    // number is used as the count of real fields.
    unknown,
};

// Must not exceed 32, as each field takes one bit of a 32-bit mask.
constexpr std::size_t field_count = static_cast<std::size_t>(Field::unknown);

// Entry n is the wire name of Field number n. The compile-time check below proves that the hash
// slots are distinct, not that this order follows the enum, so a swap of two names would go
// unnoticed there. Names need 3 to 16 bytes to be found by match_field.
constexpr std::array<std::string_view, field_count> field_names = {
    "seq",      "type",     "symbol", "position",     "operation", "side",       "price",
    "size",     "exchange", "time",   "total_volume", "vwap",      "long_name",  "industry",
    "category", "bids",     "asks",   "message",      "limit_up",  "limit_down", "indicator",
};

// Taken from the variant, so a new alternative also needs a name at the same index in kind_names
// and its own case in Decoder::bind.
constexpr std::size_t kind_count = std::variant_size_v<L2Message>;

// The smallest encoding of a usable snapshot row: an array header and five one-byte fields.
constexpr std::size_t smallest_row = 6;

// Not to be called with Field::unknown, whose number is one past the end of the table.
std::string_view name_of(Field field) {
    return field_names[static_cast<std::size_t>(field)];
}

// The view borrows the bytes and checks nothing. Text that goes into a message is checked by
// is_text first and then copied.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Copies through memcpy because a key can start at any offset of the input, where a direct read
// through a wider pointer could be misaligned.
template <typename T>
T load(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Equality of two texts of the same length, 3 to 16 bytes, as two overlapping word loads:
// no call for the few bytes of a key.
inline bool same_short_text(const char* a, const char* b, std::size_t n) {
    // Two loads of 8 bytes cover 8 to 16 bytes without a gap. For the 12 bytes of "total_volume"
    // they take bytes 0 to 7 and 4 to 11, and the overlap is merely compared twice. At 17 bytes
    // the middle one would be missed, hence the upper limit.
    if (n >= 8) {
        return load<std::uint64_t>(a) == load<std::uint64_t>(b) &&
               load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
    }
    if (n >= 4) {
        return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
               load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
    }
    // Only length 3 gets here: "seq" is compared as bytes 0 and 1 together, then byte 2.
    return load<std::uint16_t>(a) == load<std::uint16_t>(b) && a[n - 1] == b[n - 1];
}

// Indexed by the L2Message alternative.
constexpr std::array<std::string_view, kind_count> kind_names = {
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld",
};

// The sizes are compared first, so the word loads stay inside both texts and an empty or very
// short name never reaches them. The index returned is the one Decoder::bind switches on.
std::optional<std::size_t> kind_named(std::span<const std::uint8_t> name) {
    for (std::size_t kind = 0; kind < kind_count; ++kind) {
        if (name.size() == kind_names[kind].size() &&
            same_short_text(reinterpret_cast<const char*>(name.data()), kind_names[kind].data(),
                            name.size())) {
            return kind;
        }
    }
    return std::nullopt;
}

// Field::unknown would give bit 21, which belongs to no field. Callers therefore turn an unknown
// key into an empty mask instead of calling this.
constexpr std::uint32_t bit(Field field) {
    return 1u << static_cast<unsigned>(field);
}

// Keys are told apart by length, first and third byte: this hash gives every field its own
// slot, so a key is compared against one name at most.
constexpr std::size_t key_hash(std::size_t length, char first, char third) {
    // For "seq" this is 3 * 2 + 115 * 11 + 113 = 1384, and the low six bits give slot 40. "size"
    // and "side" share length and first letter, but the third letter puts them in slots 51 and 29.
    return (length * 2 + static_cast<std::uint8_t>(first) * 11 + static_cast<std::uint8_t>(third)) &
           63;
}

// Filled at compile time from field_names. Slots no name hashes to stay unknown, so most foreign
// keys can be refused without comparing text. If two names hashed to one slot, the later would
// overwrite the earlier.
constexpr std::array<Field, 64> key_slots = [] {
    std::array<Field, 64> slots{};
    slots.fill(Field::unknown);
    for (std::size_t f = 0; f < field_count; ++f) {
        const std::string_view name = field_names[f];
        slots[key_hash(name.size(), name[0], name[2])] = static_cast<Field>(f);
    }
    return slots;
}();

// Looks every name up again after the table is built. A name whose slot was overwritten finds
// another field there, which makes the assertion below stop the build; the hash then needs other
// factors.
constexpr bool key_slots_distinct() {
    for (std::size_t f = 0; f < field_count; ++f) {
        const std::string_view name = field_names[f];
        if (key_slots[key_hash(name.size(), name[0], name[2])] != static_cast<Field>(f)) {
            return false;
        }
    }
    return true;
}
static_assert(key_slots_distinct(), "two field names share a key slot");

inline Field match_field(std::span<const std::uint8_t> bytes) {
    // The hash reads the third byte, so shorter keys must leave before it.
    if (bytes.size() < 3 || bytes.size() > 16) {
        return Field::unknown;
    }
    const char* k = reinterpret_cast<const char*>(bytes.data());
    const Field candidate = key_slots[key_hash(bytes.size(), k[0], k[2])];
    // The slot only proposes a candidate, as foreign keys can hash to a used slot. Equal length is
    // tested before the text so that the loads cannot run past the table's name.
    if (candidate == Field::unknown || bytes.size() != name_of(candidate).size() ||
        !same_short_text(k, name_of(candidate).data(), bytes.size())) {
        return Field::unknown;
    }
    return candidate;
}

// MessagePack's bin type is accepted beside str, so a sender that packs its texts as raw bytes is
// understood as long as they are valid UTF-8.
bool is_text(const Item& item) {
    return (item.type == Type::str || item.type == Type::bin) && valid_utf8(item.bytes);
}

// Integers are shown with their value, since they are often refused for range and not for type.
// Invalid UTF-8 is mentioned because the type alone would look acceptable in the error.
std::string describe(const Item& item) {
    switch (item.type) {
        case Type::unsigned_integer:
            return fmt::format("unsigned integer {}", item.u64);
        case Type::signed_integer:
            return fmt::format("signed integer {}", item.i64);
        case Type::str:
        case Type::bin:
            if (!valid_utf8(item.bytes)) {
                return fmt::format("{} holding invalid UTF-8", msgpack::type_name(item.type));
            }
            return std::string(msgpack::type_name(item.type));
        default:
            return std::string(msgpack::type_name(item.type));
    }
}

// A name from the input goes into the error text only when it is short printable ASCII.
std::string quoted_if_printable(std::string_view name) {
    // Bytes from 0x80 up fail the test whether char is signed or not: as signed they are negative,
    // as unsigned they exceed 0x7e. The error then names no type at all, only that it is unknown.
    if (name.size() > 32 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
        return {};
    }
    return fmt::format(" \"{}\"", name);
}

// Where the value of each field of the kind being decoded goes.
using Target = std::variant<std::monostate, std::string*, std::optional<std::string>*, double*,
                            std::int64_t*, std::int32_t*, std::vector<SnapshotEntry>*>;

// Values at the top level sit at level 2 (the document is level 1); inside a snapshot row
// (document, list, row) at level 4.
constexpr std::size_t top_values = 2;
constexpr std::size_t row_values = 4;

// The body as kind T, reusing the alternative it already holds when that is T.
template <typename T>
T& become(L2Message& body) {
    // A held alternative is returned with its contents, not cleared. Text conversion appends, so
    // the body must come in freshly made, as decode_envelope provides it.
    if (auto* held = std::get_if<T>(&body)) {
        return *held;
    }
    return body.emplace<T>();
}

// One pass over the document: a short look ahead finds the kind (`type` is usually the
// second key), then every value is read once, straight into the message's fields, and
// everything else is checked for form and skipped.
class Decoder {
  public:
    // One instance serves one document: the masks, targets and row position are not reset between
    // calls to decode.
    explicit Decoder(std::span<const std::uint8_t> input) : reader_(input) {}

    // Fills the envelope; false with error() set when the document is refused.
    bool decode(L2Envelope& envelope) {
        Item top;
        if (!reader_.read(top)) {
            return broken();
        }
        if (top.type != Type::map) {
            return fail(fmt::format("expected a map at the top level, found {}",
                                    msgpack::type_name(top.type)));
        }
        // Remembered so that the second pass can read the keys in front of `type` too, such as a
        // leading `seq`, which find_kind skipped.
        const std::size_t first_key = reader_.offset();
        std::size_t kind = 0;
        if (!find_kind(top.count, kind)) {
            return false;
        }
        reader_.seek(first_key);
        // From here the targets point into envelope.body. The envelope must not be moved, nor its
        // body replaced, until read_fields is done.
        bind(kind, envelope.body);
        return read_fields(top.count, envelope.seq);
    }

    // Returned as a mutable reference so that the caller can move the text out.
    std::string& error() { return error_; }

  private:
    // Registers where a field's value goes. The pointer's type picks the convert overload later,
    // so the member's own type sets which wire types and ranges are accepted. An optional field
    // that is absent leaves its member at its default.
    template <typename T>
    void want(Field field, T* target, bool required = true) {
        targets_[static_cast<std::size_t>(field)] = target;
        wanted_ |= bit(field);
        if (required) {
            required_ |= bit(field);
        }
    }

    // The case numbers are the alternative indices of L2Message and must change together with it.
    void bind(std::size_t kind, L2Message& body) {
        using enum Field;
        switch (kind) {
            case 0: {
                auto& m = become<Depth>(body);
                want(symbol, &m.symbol);
                want(position, &m.position);
                want(operation, &m.operation);
                want(side, &m.side);
                want(price, &m.price);
                want(size, &m.size);
                // May be absent, leaving an empty string, but an explicit nil is refused because a
                // plain string target takes only text.
                want(exchange, &m.exchange, false);
                break;
            }
            case 1: {
                auto& m = become<Trade>(body);
                want(symbol, &m.symbol);
                want(time, &m.time);
                want(price, &m.price);
                want(size, &m.size);
                want(exchange, &m.exchange, false);
                break;
            }
            case 2: {
                auto& m = become<RtVolume>(body);
                want(symbol, &m.symbol);
                want(total_volume, &m.total_volume);
                want(vwap, &m.vwap);
                break;
            }
            case 3: {
                auto& m = become<ContractInfo>(body);
                want(symbol, &m.symbol);
                want(long_name, &m.long_name);
                want(industry, &m.industry);
                want(category, &m.category);
                break;
            }
            case 4: {
                auto& m = become<Snapshot>(body);
                want(symbol, &m.symbol);
                want(bids, &m.bids);
                want(asks, &m.asks);
                break;
            }
            case 5: {
                auto& m = become<DepthStatus>(body);
                want(symbol, &m.symbol);
                want(message, &m.message);
                break;
            }
            // Index 6. Greater numbers cannot arrive, as kind_of refuses them and kind_named does
            // not return them.
            default: {
                auto& m = become<Luld>(body);
                want(symbol, &m.symbol);
                want(limit_up, &m.limit_up);
                want(limit_down, &m.limit_down);
                want(indicator, &m.indicator, false);
                break;
            }
        }
    }

    // The fast path takes short str keys. When it declines, read_other_key reads the same key
    // again, which relies on the reader not having advanced.
    bool read_key(Field& field) {
        std::span<const std::uint8_t> text;
        if (reader_.read_short_str(text)) {
            field = match_field(text);
            return true;
        }
        return read_other_key(field);
    }

    // Long str and bin keys, and the error for keys of any other type.
    [[gnu::noinline]] bool read_other_key(Field& field) {
        const std::size_t offset = reader_.offset();
        Item key;
        if (!reader_.read(key)) {
            return broken();
        }
        if (key.type != Type::str && key.type != Type::bin) {
            return fail(fmt::format("map key at offset {} is {}, expected str or bin", offset,
                                    msgpack::type_name(key.type)));
        }
        // Key bytes are not checked as UTF-8; a key that matches no name is simply unknown and its
        // value is skipped.
        field = match_field(key.bytes);
        return true;
    }

    // The kind, from the first `type` key; a second one is caught by read_fields.
    bool find_kind(std::uint32_t pairs, std::size_t& kind) {
        for (std::uint32_t i = 0; i < pairs; ++i) {
            Field field = Field::unknown;
            if (!read_key(field)) {
                return false;
            }
            // Returning here leaves the rest of the map unread. When there is no `type` key, the
            // whole map is walked before the field is reported missing, ahead of a missing `seq`.
            if (field == Field::type) {
                Item value;
                return (reader_.read(value) || broken()) && kind_of(value, kind);
            }
            if (!reader_.skip(top_values)) {
                return broken();
            }
        }
        return missing(Field::type);
    }

    // The kind by name, or by index given as an unsigned integer.
    bool kind_of(const Item& value, std::size_t& kind) {
        // With seven kinds, 2 selects the volume message and 7 is refused. An item the reader
        // reports as a signed integer is not taken as an index and ends in the type error below.
        if (value.type == Type::unsigned_integer) {
            if (value.u64 < kind_count) {
                kind = static_cast<std::size_t>(value.u64);
                return true;
            }
            return fail(fmt::format("unknown message type index {}", value.u64));
        }
        if (value.type == Type::str || value.type == Type::bin) {
            const std::optional<std::size_t> named = kind_named(value.bytes);
            if (named) {
                kind = *named;
                return true;
            }
            return fail(
                fmt::format("unknown message type{}", quoted_if_printable(as_chars(value.bytes))));
        }
        return invalid(Field::type, "a message type name or index", value);
    }

    bool read_fields(std::uint32_t pairs, std::uint64_t& seq) {
        // The two envelope fields are added by hand because bind registers only the fields of the
        // body.
        const std::uint32_t taken = wanted_ | bit(Field::seq) | bit(Field::type);
        std::uint32_t seen = 0;
        for (std::uint32_t i = 0; i < pairs; ++i) {
            Field field = Field::unknown;
            if (!read_key(field)) {
                return false;
            }
            const std::uint32_t b = field == Field::unknown ? 0 : bit(field);
            // Unknown keys and known keys of other kinds take this path before the duplicate test.
            // A `price` in a volume message is thus skipped, even if it appears twice.
            if ((b & taken) == 0) {
                if (!reader_.skip(top_values)) {
                    return broken();
                }
                continue;
            }
            if ((b & seen) != 0) {
                return duplicate(field);
            }
            seen |= b;
            if (field == Field::type) {
                // Already read by find_kind.
                if (!reader_.skip(top_values)) {
                    return broken();
                }
                continue;
            }
            Item value;
            if (!reader_.read(value)) {
                return broken();
            }
            const bool ok = field == Field::seq ? read_seq(value, seq) : assign(field, value);
            if (!ok) {
                return false;
            }
        }
        // `type` need not be listed, since find_kind has already failed on a document without it.
        return first_missing(seen, required_ | bit(Field::seq));
    }

    // Reached only for fields that bind registered, so the target is set. The monostate branch
    // exists because the visitor must compile for every alternative, and that one cannot be
    // dereferenced.
    bool assign(Field field, const Item& value) {
        return std::visit(
            [&](auto target) {
                if constexpr (std::is_same_v<decltype(target), std::monostate>) {
                    return true;
                } else {
                    return convert(field, value, *target);
                }
            },
            targets_[static_cast<std::size_t>(field)]);
    }

    bool first_missing(std::uint32_t seen, std::uint32_t required) {
        const std::uint32_t absent = required & ~seen;
        if (absent == 0) {
            return true;
        }
        // The lowest set bit is the first absent field in enum order. With price (6) and size (7)
        // absent the mask is 11000000 in binary, six trailing zeros, so `price` is named.
        return missing(static_cast<Field>(std::countr_zero(absent)));
    }

    bool read_seq(const Item& value, std::uint64_t& seq) {
        if (value.type == Type::unsigned_integer) {
            seq = value.u64;
            return true;
        }
        // A non-negative number may also be sent in one of the format's signed encodings, so the
        // sign is tested and not the type alone.
        if (value.type == Type::signed_integer && value.i64 >= 0) {
            seq = static_cast<std::uint64_t>(value.i64);
            return true;
        }
        return invalid(Field::seq, "an integer in the u64 range", value);
    }

    bool convert(Field field, const Item& item, std::string& out) {
        if (!is_text(item)) {
            return invalid(field, "text", item);
        }
        // The target is freshly made and empty: appending skips assign's general path.
        out.append(as_chars(item.bytes));
        return true;
    }

    // Nil and an absent key both end as no value, while an empty text is kept as a present but
    // empty string.
    bool convert(Field field, const Item& item, std::optional<std::string>& out) {
        if (item.type == Type::nil) {
            out.reset();
            return true;
        }
        if (!is_text(item)) {
            return invalid(field, "text or nil", item);
        }
        out.emplace(as_chars(item.bytes));
        return true;
    }

    bool convert(Field field, const Item& item, double& out) {
        switch (item.type) {
            case Type::unsigned_integer:
                // Whole numbers are accepted for prices and volumes, so 101 works like 101.0.
                // Beyond 2^53 a double cannot hold every integer, and the value is rounded.
                out = static_cast<double>(item.u64);
                return true;
            case Type::signed_integer:
                out = static_cast<double>(item.i64);
                return true;
            case Type::float32:
            case Type::float64:
                out = item.f64;
                return true;
            default:
                return invalid(field, "a number", item);
        }
    }

    bool convert(Field field, const Item& item, std::int64_t& out) {
        if (item.type == Type::signed_integer) {
            out = item.i64;
            return true;
        }
        // The limit is compared as unsigned before the cast, so 9223372036854775808 is refused and
        // cannot turn negative.
        if (item.type == Type::unsigned_integer &&
            item.u64 <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(item.u64);
            return true;
        }
        return invalid(field, "an integer in the i64 range", item);
    }

    bool convert(Field field, const Item& item, std::int32_t& out) {
        constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
        // Both integer types are range checked before narrowing: 2147483647 passes and 2147483648
        // is an error, not a wrapped position.
        if (item.type == Type::signed_integer && item.i64 >= low && item.i64 <= high) {
            out = static_cast<std::int32_t>(item.i64);
            return true;
        }
        if (item.type == Type::unsigned_integer && item.u64 <= static_cast<std::uint64_t>(high)) {
            out = static_cast<std::int32_t>(item.u64);
            return true;
        }
        return invalid(field, "an integer in the i32 range", item);
    }

    // A snapshot side: its rows follow the array header just read.
    bool convert(Field field, const Item& list, std::vector<SnapshotEntry>& out) {
        if (list.type != Type::array) {
            return invalid(field, "an array of rows", list);
        }
        // The count comes from the input and cannot be trusted for an allocation. A header
        // announcing a million rows with 60 bytes left reserves room for 10, and the loop then
        // fails on the first row it cannot read.
        out.reserve(std::min<std::size_t>(list.count, reader_.remaining() / smallest_row));
        // Set only after the list's own type check, so that a wrong type is reported for the field
        // itself and not for a row in it.
        row_side_ = field;
        for (std::uint32_t i = 0; i < list.count; ++i) {
            row_index_ = i;
            // The row is filled in place; the reference is used up before the next emplace_back
            // could move the elements.
            if (!row(out.emplace_back())) {
                return false;
            }
        }
        // Cleared so that errors in later top-level fields are not reported as if they were in a
        // row. After a failure it may stay set, because decoding ends there.
        row_side_ = Field::unknown;
        return true;
    }

    // One snapshot row: a map of its fields, or an array of exactly five in field order.
    bool row(SnapshotEntry& entry) {
        using enum Field;
        Item item;
        if (!reader_.read(item)) {
            return broken();
        }
        if (item.type == Type::map) {
            return row_fields(item.count, entry);
        }
        // The array form has no names to tell fields apart, so the count must be exact and the
        // exchange is mandatory. In the map form the exchange may be left out.
        if (item.type != Type::array || item.count != 5) {
            return fail(fmt::format("expected a map or an array of 5 fields, found {}",
                                    item.type == Type::array
                                        ? fmt::format("an array of {}", item.count)
                                        : std::string(msgpack::type_name(item.type))));
        }
        // Reads one element and converts it by the type of its destination. The && chain below
        // runs left to right and stops at the first failure, so its order is the wire order of the
        // row.
        auto next = [&](Field field, auto& out) {
            Item element;
            return (reader_.read(element) || broken()) && convert(field, element, out);
        };
        return next(position, entry.position) && next(side, entry.side) &&
               next(price, entry.price) && next(size, entry.size) && next(exchange, entry.exchange);
    }

    bool row_fields(std::uint32_t pairs, SnapshotEntry& entry) {
        using enum Field;
        // These masks are local because the members wanted_ and required_ still describe the
        // snapshot around the row.
        constexpr std::uint32_t required = bit(position) | bit(side) | bit(price) | bit(size);
        constexpr std::uint32_t wanted = required | bit(exchange);
        std::uint32_t seen = 0;
        for (std::uint32_t i = 0; i < pairs; ++i) {
            Field field = unknown;
            if (!read_key(field)) {
                return false;
            }
            const std::uint32_t b = field == unknown ? 0 : bit(field);
            // The same order of tests as in read_fields: foreign keys are skipped and may repeat,
            // while a repeated row field is an error. A key such as `symbol` counts as foreign
            // inside a row.
            if ((b & wanted) == 0) {
                if (!reader_.skip(row_values)) {
                    return broken();
                }
                continue;
            }
            if ((b & seen) != 0) {
                return duplicate(field);
            }
            seen |= b;
            Item value;
            if (!reader_.read(value)) {
                return broken();
            }
            bool ok = false;
            switch (field) {
                case position:
                    ok = convert(field, value, entry.position);
                    break;
                case side:
                    ok = convert(field, value, entry.side);
                    break;
                case price:
                    ok = convert(field, value, entry.price);
                    break;
                case size:
                    ok = convert(field, value, entry.size);
                    break;
                default:
                    ok = convert(field, value, entry.exchange);
                    break;
            }
            if (!ok) {
                return false;
            }
        }
        return first_missing(seen, required);
    }

    [[gnu::cold, gnu::noinline]] bool invalid(Field field, std::string_view expected,
                                              const Item& found) {
        return fail(fmt::format("invalid value for `{}`: expected {}, found {}", name_of(field),
                                expected, describe(found)));
    }

    [[gnu::cold, gnu::noinline]] bool missing(Field field) {
        return fail(fmt::format("missing field `{}`", name_of(field)));
    }

    [[gnu::cold, gnu::noinline]] bool duplicate(Field field) {
        return fail(fmt::format("duplicate field `{}`", name_of(field)));
    }

    // Truncated or malformed input: the reader's own text.
    [[gnu::cold, gnu::noinline]] bool broken() { return fail(reader_.error()); }

    // Always returns false, so a caller can record the error and leave in one statement. Inside a
    // row the text gains its place, for example "in `bids`[2]: missing field `price`" for the
    // third row, as the index starts at 0.
    [[gnu::cold, gnu::noinline]] bool fail(std::string text) {
        if (row_side_ != Field::unknown) {
            error_ = fmt::format("in `{}`[{}]: {}", name_of(row_side_), row_index_, text);
        } else {
            error_ = std::move(text);
        }
        return false;
    }

    // Shared by both passes and by the nested row decoding, so each value must be read or skipped
    // completely before the next key is read.
    Reader reader_;
    std::array<Target, field_count> targets_;  // only wanted fields are ever read
    std::uint32_t wanted_ = 0;
    std::uint32_t required_ = 0;
    std::string error_;
    // The snapshot row being decoded, named in errors.
    Field row_side_ = Field::unknown;
    std::uint32_t row_index_ = 0;
};

}  // namespace

// The decoder holds pointers into this result while it runs, so the envelope has to stay where it
// is until decode returns. On failure the assignment discards whatever had been filled in.
Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> input) {
    // Built in place: the one returned object is constructed in the caller's storage.
    Result<L2Envelope> result{L2Envelope{}};
    Decoder decoder(input);
    if (!decoder.decode(*result)) {
        result = fail(std::move(decoder.error()));
    }
    return result;
}

// The decoder requires a side to be text but not a particular word, so "BID" or an empty string
// passes decoding and becomes Ask here.
book::Side side_from_text(std::string_view side) {
    return side == "bid" ? book::Side::Bid : book::Side::Ask;
}

book::DepthOperation operation_from_code(std::int32_t operation) {
    switch (operation) {
        case 0:
            return book::DepthOperation::Insert;
        case 2:
            return book::DepthOperation::Delete;
        default:
            return book::DepthOperation::Update;
    }
}

// Taken by value so that a caller can move the message in and the exchange string travels on
// without a copy.
book::DepthUpdate to_depth_update(Depth depth) {
    return {depth.position,
            side_from_text(depth.side),
            operation_from_code(depth.operation),
            depth.price,
            depth.size,
            std::move(depth.exchange)};
}

// A snapshot row has no operation code. Each row becomes an insert at its own position.
book::DepthUpdate to_depth_update(SnapshotEntry entry) {
    return {entry.position, side_from_text(entry.side), book::DepthOperation::Insert, entry.price,
            entry.size,     std::move(entry.exchange)};
}

ibkr::TradeUpdate to_trade_update(Trade trade) {
    return {std::move(trade.time), trade.price, trade.size, std::move(trade.exchange)};
}

ibkr::RtVolumeUpdate to_rt_volume_update(const RtVolume& volume) {
    return {volume.total_volume, volume.vwap};
}

ibkr::CompanyInfo to_company_info(ContractInfo info) {
    return {std::move(info.long_name), std::move(info.industry), std::move(info.category)};
}

// The explicit move is needed: returning a member of a parameter would otherwise copy the string,
// as only whole local objects are moved implicitly.
std::string to_depth_status(DepthStatus status) {
    return std::move(status.message);
}

// Only the two band limits are carried over; the indicator stays behind with the symbol.
luld::LuldUpdate to_luld_update(const Luld& band) {
    return {band.limit_up, band.limit_down};
}

}  // namespace ostrane::l2_types
