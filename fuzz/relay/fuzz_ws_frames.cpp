// Any bytes from the relay, in pieces whose sizes the input chooses: nothing may crash, every
// payload handed out lies within what was received, and a fault ends the reading.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ws_client_frames.hpp"

namespace {

using ostrane::ws_client::frames::Event;
using ostrane::ws_client::frames::Reader;

constexpr std::size_t kLargest = 1 << 16;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte sets the piece size, the rest is the stream.
    const std::size_t piece = 1 + data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    Reader reader(kLargest);
    std::size_t delivered = 0;
    for (;;) {
        const Event event = reader.next();
        if (event.kind == Event::Kind::error) {
            check(!event.error.empty());
            return 0;
        }
        if (event.kind == Event::Kind::need_more) {
            if (rest.empty()) {
                return 0;
            }
            const std::size_t n = rest.size() < piece ? rest.size() : piece;
            reader.append(rest.first(n));
            rest = rest.subspan(n);
            continue;
        }
        check(event.payload.size() <= kLargest);
        if (event.kind == Event::Kind::ping || event.kind == Event::Kind::pong ||
            event.kind == Event::Kind::close) {
            check(event.payload.size() <= 125);
        }
        delivered += event.payload.size();
        check(delivered <= size);
    }
}
