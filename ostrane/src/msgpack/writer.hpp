#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Appends MessagePack values to a byte string, each in its shortest form (floats always as
// float 64). Only what relay documents use.
namespace ostrane::msgpack {

class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    void map(std::uint32_t entries);
    void array(std::uint32_t entries);
    void str(std::string_view text);
    void uint(std::uint64_t value);
    void integer(std::int64_t value);
    void f64(double value);
    void nil();
    void raw(std::string_view bytes) { out_.append(bytes); }

  private:
    void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
    void big_endian(std::uint64_t value, int bytes);

    std::string& out_;
};

}  // namespace ostrane::msgpack
