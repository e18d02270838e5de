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
        : input_(input), pos_(offset) {}

    // Reads the next item header. False on truncated or malformed input; error() says why.
    bool read(Item& item);

    // Reads past one complete item with everything nested inside it, checking the whole of it
    // is well formed. `level` is the nesting level the item sits at. Iterative: the depth of
    // the input never grows the call stack.
    bool skip(std::size_t level);

    std::size_t offset() const { return pos_; }
    const std::string& error() const { return error_; }

  private:
    bool truncated(std::size_t start, std::string_view what);
    bool fail(std::string text);

    std::span<const std::uint8_t> input_;
    std::size_t pos_;
    std::string error_;
};

}  // namespace ostrane::msgpack
