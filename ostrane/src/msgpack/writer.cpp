/*
 * Appends one value per call to the caller's string, encoding its head in a small stack buffer
 * through RawWriter first.
 */
#include "msgpack/writer.hpp"

namespace ostrane::msgpack {

void Writer::map(std::uint32_t entries) {
    head([&](RawWriter& w) { w.map(entries); });
}

void Writer::array(std::uint32_t entries) {
    head([&](RawWriter& w) { w.array(entries); });
}

void Writer::str(std::string_view text) {
    // Only the head goes through the fixed buffer; text of any length is appended straight from
    // the caller's view.
    head([&](RawWriter& w) { w.str_head(text.size()); });
    out_.append(text);
}

void Writer::uint(std::uint64_t value) {
    head([&](RawWriter& w) { w.uint(value); });
}

void Writer::integer(std::int64_t value) {
    head([&](RawWriter& w) { w.integer(value); });
}

void Writer::f64(double value) {
    head([&](RawWriter& w) { w.f64(value); });
}

void Writer::nil() {
    head([&](RawWriter& w) { w.nil(); });
}

}  // namespace ostrane::msgpack
