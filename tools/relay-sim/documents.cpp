/*
 * Turns a market message into one MessagePack document, clearing the caller's string and then
 * appending to it through a Writer. The common start of a document goes through header, whose map
 * count has to match the pairs written after it, because MessagePack states the count before the
 * content. Prices arrive as integer units and leave as doubles. Two further encoders make special
 * input: a depth_status document of an exact byte length, and documents broken in one chosen way.
 */
#include "documents.hpp"

#include "msgpack/writer.hpp"

namespace ostrane::relay_sim {
namespace {

double to_price(std::int64_t units) {
    return static_cast<double>(units) / kPriceScale;
}

std::string_view side_text(BookSide side) {
    return side == BookSide::bid ? "bid" : "ask";
}

// fields counts the pairs the caller still has to write; the 3 added here are seq, type and
// symbol. For depth, 6 + 3 gives a map of 9. A field added to a case below needs its count raised
// too, or a reader misjudges where the map ends.
void header(msgpack::Writer& w, std::uint32_t fields, std::uint64_t seq, MessageKind kind,
            std::string_view symbol) {
    w.map(fields + 3);
    w.str("seq");
    w.uint(seq);
    w.str("type");
    w.str(type_name(kind));
    w.str("symbol");
    w.str(symbol);
}

void snapshot_rows(msgpack::Writer& w, const Message& m, BookSide side, bool array_rows) {
    // The array header carries the row count and comes first, so the rows of this side are counted
    // in a pass of their own.
    std::uint32_t n = 0;
    for (const auto& row : m.rows) {
        n += row.side == side ? 1 : 0;
    }
    w.array(n);
    std::uint32_t index = 0;
    for (const auto& row : m.rows) {
        if (row.side != side) {
            continue;
        }
        // With the option on, index counts the rows of this side, so rows 0, 2, 4 become maps and
        // 1, 3, 5 arrays. With it off, they are all maps.
        const bool as_array = array_rows && index++ % 2 == 1;
        // In the array form the keys are left out and a value is known by its place, so the order
        // of the fields below is part of the format.
        const auto field = [&](std::string_view key) {
            if (!as_array) {
                w.str(key);
            }
        };
        as_array ? w.array(5) : w.map(5);
        field("position");
        w.integer(row.position);
        field("side");
        w.str(side_text(row.side));
        field("price");
        w.f64(to_price(row.quote.price));
        field("size");
        w.integer(row.quote.size);
        field("exchange");
        w.str(kExchangeCodes[row.quote.exchange]);
    }
}

}  // namespace

std::string_view type_name(MessageKind kind) {
    switch (kind) {
        case MessageKind::depth:
            return "depth";
        case MessageKind::trade:
            return "trade";
        case MessageKind::rt_volume:
            return "rt_volume";
        case MessageKind::contract_info:
            return "contract_info";
        case MessageKind::snapshot:
            return "snapshot";
        case MessageKind::depth_status:
            return "depth_status";
        case MessageKind::luld:
            return "luld";
    }
    return "unknown";
}

void encode_document(const Market& market, const Message& m, std::uint64_t seq,
                     const EncodeOptions& options, std::string& out) {
    out.clear();
    msgpack::Writer w(out);
    switch (m.kind) {
        case MessageKind::depth:
            header(w, 6, seq, m.kind, market.symbol());
            w.str("position");
            w.integer(m.position);
            w.str("operation");
            w.uint(static_cast<std::uint64_t>(m.operation));
            w.str("side");
            w.str(side_text(m.side));
            w.str("price");
            w.f64(to_price(m.quote.price));
            w.str("size");
            w.integer(m.quote.size);
            w.str("exchange");
            w.str(kExchangeCodes[m.quote.exchange]);
            break;
        case MessageKind::trade:
            header(w, 4, seq, m.kind, market.symbol());
            w.str("time");
            w.str(m.text);
            w.str("price");
            w.f64(to_price(m.quote.price));
            w.str("size");
            w.integer(m.quote.size);
            w.str("exchange");
            w.str(kExchangeCodes[m.quote.exchange]);
            break;
        case MessageKind::rt_volume:
            header(w, 2, seq, m.kind, market.symbol());
            w.str("total_volume");
            w.f64(m.total_volume);
            w.str("vwap");
            w.f64(m.vwap);
            break;
        case MessageKind::contract_info:
            header(w, 3, seq, m.kind, market.symbol());
            w.str("long_name");
            w.str(market.profile().long_name);
            w.str("industry");
            w.str(market.profile().industry);
            w.str("category");
            w.str(market.profile().category);
            break;
        case MessageKind::snapshot:
            header(w, 2, seq, m.kind, market.symbol());
            w.str("bids");
            snapshot_rows(w, m, BookSide::bid, options.snapshot_array_rows);
            w.str("asks");
            snapshot_rows(w, m, BookSide::ask, options.snapshot_array_rows);
            break;
        case MessageKind::depth_status:
            header(w, 1, seq, m.kind, market.symbol());
            w.str("message");
            w.str(m.text);
            break;
        case MessageKind::luld:
            header(w, 3, seq, m.kind, market.symbol());
            w.str("limit_up");
            w.f64(m.limit_up);
            w.str("limit_down");
            w.f64(m.limit_down);
            w.str("indicator");
            w.nil();
            break;
    }
}

bool encode_status_of_size(std::string_view symbol, std::uint64_t seq, std::size_t size,
                           std::string& out) {
    out.clear();
    msgpack::Writer w(out);
    header(w, 1, seq, MessageKind::depth_status, symbol);
    w.str("message");
    // All but the message value has been written, so size - fixed is what that string may take,
    // its own header included.
    const std::size_t fixed = out.size();
    // The string's header grows with its length: find the form whose total is exact.
    for (const std::size_t header_bytes : {1, 2, 3, 5}) {
        // Stops before the unsigned subtraction below could wrap; the longer headers that follow
        // would not fit either.
        if (size < fixed + header_bytes) {
            break;
        }
        const std::size_t length = size - fixed - header_bytes;
        std::string probe;
        msgpack::Writer(probe).str(std::string(length, 'x'));
        // Encoding the candidate shows whether the writer really picked a header of the assumed
        // length. With 40 bytes left, a 1-byte header suggests 39 characters, but those need a
        // 2-byte header and give 41; the next try, 38 characters, gives exactly 40.
        if (probe.size() == size - fixed) {
            out += probe;
            return true;
        }
    }
    // No header form gave the exact total, so the half-written map is dropped.
    out.clear();
    return false;
}

void encode_malformed(std::string_view symbol, std::uint64_t seq, std::uint64_t variant,
                      std::string& out) {
    out.clear();
    msgpack::Writer w(out);
    // Announces nine pairs but writes seven; the case that calls it supplies position and size.
    const auto depth_fields = [&] {
        w.map(9);
        w.str("seq");
        w.uint(seq);
        w.str("type");
        w.str("depth");
        w.str("symbol");
        w.str(symbol);
        w.str("operation");
        w.uint(1);
        w.str("side");
        w.str("bid");
        w.str("price");
        w.f64(1.0);
        w.str("exchange");
        w.str("NSDQ");
    };
    switch (variant % kMalformedVariants) {
        case 0:  // ends inside the document
            depth_fields();
            w.str("position");
            w.uint(0);
            w.str("size");
            w.uint(100);
            // In the shortest encoding 100 takes one byte and the key "size" five, so cutting 6
            // removes the last pair while the map header still promises nine.
            out.resize(out.size() - 6);
            break;
        case 1:  // the right values, but an array
            w.array(3);
            w.uint(seq);
            w.str("depth");
            w.str(symbol);
            break;
        case 2:  // no seq
            w.map(2);
            w.str("type");
            w.str("depth_status");
            w.str("message");
            w.str("no sequence number");
            break;
        case 3:  // a type no reader knows
            w.map(3);
            w.str("seq");
            w.uint(seq);
            w.str("type");
            w.str("quote");
            w.str("symbol");
            w.str(symbol);
            break;
        case 4:  // a fractional size
            depth_fields();
            w.str("position");
            w.uint(0);
            w.str("size");
            // The value is whole, but it is written as a float where encode_document writes an
            // integer.
            w.f64(100.0);
            break;
        default:  // a position beyond the 32-bit range
            depth_fields();
            w.str("position");
            // Above the signed 32-bit maximum of 2147483647, though an unsigned 32-bit value could
            // still hold it.
            w.uint(3000000000ULL);
            w.str("size");
            w.uint(100);
            break;
    }
}

}  // namespace ostrane::relay_sim
