#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// A strict pull reader for MessagePack: one item header at a time, nothing allocated for the
// data. Every length claimed by the input is checked against the bytes that remain before it
// is used, so a hostile header cannot make the reader allocate or loop beyond the input.
namespace ostrane::msgpack {

// The format families. Integers keep their family because callers treat "given as unsigned"
// and "given as signed" differently; a signed-family integer may still hold a positive value.
enum class Type : std::uint8_t {
    nil,
    boolean,
    unsigned_integer,  // positive fixint, uint 8 to uint 64
    signed_integer,    // negative fixint, int 8 to int 64
    float32,
    float64,
    str,
    bin,
    ext,
    array,
    map,
};

std::string_view type_name(Type type);

// One item header. Scalars are complete; str, bin and ext carry their payload as a view into
// the input; arrays and maps carry only their count, their elements follow in the input.
struct Item {
    Type type = Type::nil;
    bool boolean = false;
    std::uint64_t u64 = 0;                // unsigned_integer
    std::int64_t i64 = 0;                 // signed_integer
    double f64 = 0;                       // float32 (widened) and float64
    std::int8_t ext_type = 0;             // ext
    std::uint32_t count = 0;              // array elements, map pairs
    std::span<const std::uint8_t> bytes;  // str, bin, ext payload

    bool is_container() const { return type == Type::array || type == Type::map; }
};

class Reader {
  public:
    // The outermost document counts as level 1; a container inside it is level 2, and so on.
    static constexpr std::size_t max_depth = 1024;

    explicit Reader(std::span<const std::uint8_t> input, std::size_t offset = 0)
        : input_(input), pos_(offset < input.size() ? offset : input.size()) {}

    // Reads the next item header. False on truncated or malformed input; error() says why.
    bool read(Item& item) {
        // Small positive integers and short str make up most of a relay document: they are
        // decoded here, inline; everything else, and every error, by read_any.
        if (pos_ < input_.size() && input_[pos_] <= 0x7f) {
            item = Item{};
            item.type = Type::unsigned_integer;
            item.u64 = input_[pos_++];
            return true;
        }
        std::span<const std::uint8_t> text;
        if (read_short_str(text)) {
            item = Item{};
            item.type = Type::str;
            item.bytes = text;
            return true;
        }
        return read_any(item);
    }

    // Reads a short str (up to 31 bytes, as map keys nearly always are) without building an
    // Item. False, consuming nothing, for anything else: read() then takes the item.
    bool read_short_str(std::span<const std::uint8_t>& bytes) {
        if (pos_ < input_.size()) {
            const std::uint8_t lead = input_[pos_];
            const std::size_t length = lead & 0x1fu;
            if ((lead & 0xe0) == 0xa0 && input_.size() - pos_ - 1 >= length) {
                bytes = input_.subspan(pos_ + 1, length);
                pos_ += 1 + length;
                return true;
            }
        }
        return false;
    }

    // Reads past one complete item with everything nested inside it, checking the whole of it
    // is well formed. `level` is the nesting level the item sits at. Iterative: the depth of
    // the input never grows the call stack.
    bool skip(std::size_t level);

    std::size_t offset() const { return pos_; }
    std::size_t remaining() const { return input_.size() - pos_; }
    void seek(std::size_t offset) { pos_ = offset < input_.size() ? offset : input_.size(); }
    const std::string& error() const { return error_; }

  private:
    bool read_any(Item& item);
    template <std::size_t Width>
    bool field(std::size_t start, Item& item, std::uint64_t& value);
    bool payload(std::size_t start, Item& item, std::uint64_t length);
    template <std::size_t Width>
    bool sized_payload(std::size_t start, Item& item, Type type);
    template <std::size_t LengthWidth>
    bool ext(std::size_t start, Item& item, std::uint64_t fixed_length);
    bool container(std::size_t start, Item& item, Type type, std::uint64_t count);
    template <std::size_t Width>
    bool sized_container(std::size_t start, Item& item, Type type);
    template <std::size_t Width>
    bool unsigned_integer(std::size_t start, Item& item);
    template <std::size_t Width>
    bool signed_integer(std::size_t start, Item& item);

    // Error paths, kept out of the hot path.
    [[gnu::cold, gnu::noinline]] bool truncated(std::size_t start, Type type);
    [[gnu::cold, gnu::noinline]] bool overclaimed(std::size_t start, const Item& item);
    [[gnu::cold, gnu::noinline]] bool invalid_byte(std::size_t start);
    [[gnu::cold, gnu::noinline]] bool too_deep(std::size_t start);
    [[gnu::cold, gnu::noinline]] bool fail(std::string text);

    std::span<const std::uint8_t> input_;
    std::size_t pos_;
    std::string error_;
};

}  // namespace ostrane::msgpack
