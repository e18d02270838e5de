// Feeds the input to the client's frame reader in uneven pieces, as a socket would, and decodes
// every whole frame at the server versions whose layouts differ. Bad input may only end in a
// ProtocolError, never in a crash, a hang or a read past the frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tws/messages.hpp"
#include "tws/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrane::tws;
    FrameBuffer frames;
    std::size_t offset = 0;
    std::size_t piece = 1;
    try {
        while (offset < size) {
            const std::size_t n = std::min(piece, size - offset);
            std::memcpy(frames.prepare(n), data + offset, n);
            frames.commit(n);
            offset += n;
            piece = piece * 3 % 61 + 1;
            while (auto body = frames.next()) {
                // The body is only valid until the next prepare(): decode from a copy so that a
                // read past its end shows under AddressSanitizer.
                const std::string copy(*body);
                for (int version : {164, 176, 193}) {
                    try {
                        (void)decode_message(copy, version);
                    } catch (const ProtocolError&) {
                    }
                }
                (void)decode_unicode_escapes(copy);
            }
        }
    } catch (const ProtocolError&) {
        // A bad frame length ends the connection.
    }
    return 0;
}
