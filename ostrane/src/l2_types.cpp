#include "l2_types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "msgpack/reader.hpp"

namespace ostrane::l2_types {

namespace {

using msgpack::Item;
using msgpack::Reader;
using msgpack::Type;

// Every key any kind or snapshot row takes. A key outside a kind's own list is ignored for
// that kind, whatever its value.
enum class Field : std::uint8_t {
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
    unknown,
};

constexpr std::size_t field_count = static_cast<std::size_t>(Field::unknown);

constexpr std::array<std::string_view, field_count> field_names = {
    "seq",      "type",     "symbol", "position",     "operation", "side",       "price",
    "size",     "exchange", "time",   "total_volume", "vwap",      "long_name",  "industry",
    "category", "bids",     "asks",   "message",      "limit_up",  "limit_down", "indicator",
};

// Indexed by the L2Message alternative.
constexpr std::array<std::string_view, 7> kind_names = {
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld",
};

// The smallest encoding of a usable snapshot row: an array header and five one-byte fields.
constexpr std::size_t smallest_row = 6;

std::string_view name_of(Field field) {
    return field_names[static_cast<std::size_t>(field)];
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Field match_field(std::string_view key) {
    auto among = [key](std::initializer_list<Field> fields) {
        for (Field field : fields) {
            if (key == name_of(field)) {
                return field;
            }
        }
        return Field::unknown;
    };
    using enum Field;
    switch (key.size()) {
        case 3:
            return among({seq});
        case 4:
            return among({type, side, size, time, bids, asks, vwap});
        case 5:
            return among({price});
        case 6:
            return among({symbol});
        case 7:
            return among({message});
        case 8:
            return among({position, exchange, industry, category, limit_up});
        case 9:
            return among({operation, long_name, indicator});
        case 10:
            return among({limit_down});
        case 12:
            return among({total_volume});
        default:
            return unknown;
    }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::uint8_t lead = text[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t smallest = 0;
        if ((lead & 0xe0) == 0xc0) {
            length = 2;
            code = lead & 0x1fu;
            smallest = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            code = lead & 0x0fu;
            smallest = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            code = lead & 0x07u;
            smallest = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((text[i + k] & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (text[i + k] & 0x3fu);
        }
        if (code < smallest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        i += length;
    }
    return true;
}

bool is_text(const Item& item) {
    return (item.type == Type::str || item.type == Type::bin) && valid_utf8(item.bytes);
}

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
    if (name.size() > 32 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
        return {};
    }
    return fmt::format(" \"{}\"", name);
}

// Where each known key's value starts, and how often the key occurred (capped at 2).
struct Slot {
    std::size_t offset = 0;
    std::uint8_t count = 0;
};
using Slots = std::array<Slot, field_count>;

class Decoder {
  public:
    explicit Decoder(std::span<const std::uint8_t> input) : input_(input) {}

    DecodeResult decode() {
        Reader reader(input_);
        Item top;
        if (!reader.read(top)) {
            return DecodeResult::failure(reader.error());
        }
        if (top.type != Type::map) {
            return DecodeResult::failure(fmt::format("expected a map at the top level, found {}",
                                                     msgpack::type_name(top.type)));
        }
        Slots slots{};
        std::uint64_t seq = 0;
        std::size_t kind = 0;
        if (!scan_map(reader, top.count, 2, slots) || !read_seq(slots, seq) ||
            !read_kind(slots, kind)) {
            return DecodeResult::failure(std::move(error_));
        }
        std::optional<L2Message> body = message(slots, kind);
        if (!body) {
            return DecodeResult::failure(std::move(error_));
        }
        return L2Envelope{seq, std::move(*body)};
    }

  private:
    std::optional<L2Message> message(const Slots& s, std::size_t kind) {
        using enum Field;
        switch (kind) {
            case 0: {
                Depth m;
                if (field(s, symbol, m.symbol) && field(s, position, m.position) &&
                    field(s, operation, m.operation) && field(s, side, m.side) &&
                    field(s, price, m.price) && field(s, size, m.size) &&
                    field(s, exchange, m.exchange, false)) {
                    return m;
                }
                break;
            }
            case 1: {
                Trade m;
                if (field(s, symbol, m.symbol) && field(s, time, m.time) &&
                    field(s, price, m.price) && field(s, size, m.size) &&
                    field(s, exchange, m.exchange, false)) {
                    return m;
                }
                break;
            }
            case 2: {
                RtVolume m;
                if (field(s, symbol, m.symbol) && field(s, total_volume, m.total_volume) &&
                    field(s, vwap, m.vwap)) {
                    return m;
                }
                break;
            }
            case 3: {
                ContractInfo m;
                if (field(s, symbol, m.symbol) && field(s, long_name, m.long_name) &&
                    field(s, industry, m.industry) && field(s, category, m.category)) {
                    return m;
                }
                break;
            }
            case 4: {
                Snapshot m;
                if (field(s, symbol, m.symbol) && rows(s, bids, m.bids) && rows(s, asks, m.asks)) {
                    return m;
                }
                break;
            }
            case 5: {
                DepthStatus m;
                if (field(s, symbol, m.symbol) && field(s, message, m.message)) {
                    return m;
                }
                break;
            }
            default: {
                Luld m;
                if (field(s, symbol, m.symbol) && field(s, limit_up, m.limit_up) &&
                    field(s, limit_down, m.limit_down) && field(s, indicator, m.indicator, false)) {
                    return m;
                }
                break;
            }
        }
        return std::nullopt;
    }

    // Records where each known key's value sits and checks every value is well formed.
    bool scan_map(Reader& reader, std::uint32_t pairs, std::size_t value_level, Slots& slots) {
        for (std::uint32_t i = 0; i < pairs; ++i) {
            const std::size_t key_offset = reader.offset();
            Item key;
            if (!reader.read(key)) {
                return fail(reader.error());
            }
            if (key.type != Type::str && key.type != Type::bin) {
                return fail(fmt::format("map key at offset {} is {}, expected str or bin",
                                        key_offset, msgpack::type_name(key.type)));
            }
            const Field field = match_field(as_chars(key.bytes));
            if (field != Field::unknown) {
                Slot& slot = slots[static_cast<std::size_t>(field)];
                if (slot.count == 0) {
                    slot.offset = reader.offset();
                }
                slot.count = static_cast<std::uint8_t>(std::min(slot.count + 1, 2));
            }
            if (!reader.skip(value_level)) {
                return fail(reader.error());
            }
        }
        return true;
    }

    // The field's value, once; `present` is false for an absent optional field. `after` is
    // where the value's header ends, where a container's elements begin.
    bool value(const Slots& slots, Field field, bool required, bool& present, Item& item,
               std::size_t* after = nullptr) {
        const Slot& slot = slots[static_cast<std::size_t>(field)];
        present = slot.count == 1;
        if (slot.count > 1) {
            return fail(fmt::format("duplicate field `{}`", name_of(field)));
        }
        if (slot.count == 0) {
            return !required || fail(fmt::format("missing field `{}`", name_of(field)));
        }
        Reader reader(input_, slot.offset);
        if (!reader.read(item)) {
            return fail(reader.error());
        }
        if (after != nullptr) {
            *after = reader.offset();
        }
        return true;
    }

    template <typename T>
    bool field(const Slots& slots, Field field, T& out, bool required = true) {
        bool present = false;
        Item item;
        if (!value(slots, field, required, present, item)) {
            return false;
        }
        return !present || convert(field, item, out);
    }

    bool invalid(Field field, std::string_view expected, const Item& found) {
        return fail(fmt::format("invalid value for `{}`: expected {}, found {}", name_of(field),
                                expected, describe(found)));
    }

    bool convert(Field field, const Item& item, std::string& out) {
        if (!is_text(item)) {
            return invalid(field, "text", item);
        }
        out.assign(as_chars(item.bytes));
        return true;
    }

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
        if ((item.type == Type::signed_integer && item.i64 >= low && item.i64 <= high) ||
            (item.type == Type::unsigned_integer && item.u64 <= static_cast<std::uint64_t>(high))) {
            out = static_cast<std::int32_t>(
                item.type == Type::signed_integer ? item.i64 : static_cast<std::int64_t>(item.u64));
            return true;
        }
        return invalid(field, "an integer in the i32 range", item);
    }

    bool read_seq(const Slots& slots, std::uint64_t& seq) {
        bool present = false;
        Item item;
        if (!value(slots, Field::seq, true, present, item)) {
            return false;
        }
        if (item.type == Type::unsigned_integer) {
            seq = item.u64;
            return true;
        }
        if (item.type == Type::signed_integer && item.i64 >= 0) {
            seq = static_cast<std::uint64_t>(item.i64);
            return true;
        }
        return invalid(Field::seq, "an integer in the u64 range", item);
    }

    // The kind by name, or by index given as an unsigned integer.
    bool read_kind(const Slots& slots, std::size_t& kind) {
        bool present = false;
        Item item;
        if (!value(slots, Field::type, true, present, item)) {
            return false;
        }
        if (item.type == Type::unsigned_integer) {
            if (item.u64 < kind_names.size()) {
                kind = static_cast<std::size_t>(item.u64);
                return true;
            }
            return fail(fmt::format("unknown message type index {}", item.u64));
        }
        if (item.type == Type::str || item.type == Type::bin) {
            const std::string_view name = as_chars(item.bytes);
            for (std::size_t k = 0; k < kind_names.size(); ++k) {
                if (name == kind_names[k]) {
                    kind = k;
                    return true;
                }
            }
            return fail(fmt::format("unknown message type{}", quoted_if_printable(name)));
        }
        return invalid(Field::type, "a message type name or index", item);
    }

    bool rows(const Slots& slots, Field side, std::vector<SnapshotEntry>& out) {
        bool present = false;
        Item list;
        std::size_t elements = 0;
        if (!value(slots, side, true, present, list, &elements)) {
            return false;
        }
        if (list.type != Type::array) {
            return invalid(side, "an array of rows", list);
        }
        Reader reader(input_, elements);
        out.reserve(std::min<std::size_t>(list.count, (input_.size() - elements) / smallest_row));
        for (std::uint32_t i = 0; i < list.count; ++i) {
            row_side_ = side;
            row_index_ = i;
            if (!row(reader, out.emplace_back())) {
                return false;
            }
        }
        row_side_ = Field::unknown;
        return true;
    }

    // One snapshot row: a map of its fields, or an array of exactly five in field order.
    bool row(Reader& reader, SnapshotEntry& entry) {
        using enum Field;
        Item item;
        if (!reader.read(item)) {
            return fail(reader.error());
        }
        if (item.type == Type::map) {
            Slots slots{};
            return scan_map(reader, item.count, 4, slots) &&
                   field(slots, position, entry.position) && field(slots, side, entry.side) &&
                   field(slots, price, entry.price) && field(slots, size, entry.size) &&
                   field(slots, exchange, entry.exchange, false);
        }
        if (item.type != Type::array || item.count != 5) {
            return fail(fmt::format("expected a map or an array of 5 fields, found {}",
                                    item.type == Type::array
                                        ? fmt::format("an array of {}", item.count)
                                        : std::string(msgpack::type_name(item.type))));
        }
        auto next = [&](Field field, auto& out) {
            Item element;
            if (!reader.read(element)) {
                return fail(reader.error());
            }
            return convert(field, element, out);
        };
        return next(position, entry.position) && next(side, entry.side) &&
               next(price, entry.price) && next(size, entry.size) && next(exchange, entry.exchange);
    }

    bool fail(std::string text) {
        if (row_side_ != Field::unknown) {
            error_ = fmt::format("in `{}`[{}]: {}", name_of(row_side_), row_index_, text);
        } else {
            error_ = std::move(text);
        }
        return false;
    }

    std::span<const std::uint8_t> input_;
    std::string error_;
    // The snapshot row being decoded, named in errors.
    Field row_side_ = Field::unknown;
    std::uint32_t row_index_ = 0;
};

}  // namespace

DecodeResult decode_envelope(std::span<const std::uint8_t> input) {
    return Decoder(input).decode();
}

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

book::DepthUpdate to_depth_update(Depth depth) {
    return {depth.position,
            side_from_text(depth.side),
            operation_from_code(depth.operation),
            depth.price,
            depth.size,
            std::move(depth.exchange)};
}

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

std::string to_depth_status(DepthStatus status) {
    return std::move(status.message);
}

luld::LuldUpdate to_luld_update(const Luld& band) {
    return {band.limit_up, band.limit_down};
}

}  // namespace ostrane::l2_types
