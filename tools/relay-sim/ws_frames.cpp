/*
 * Turns WebSocket frames into bytes and back without doing any input or output of its own. append
 * and append_close add frames to a caller's buffer, so several can go out in one write; parse
 * takes one frame at a time from the front of the received bytes and leaves it to the caller to
 * remove them. accept_key computes the handshake reply that comes before any frame.
 */
#include "ws_frames.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ostrane::relay_sim::ws_frames {

// The first byte is the final-frame bit plus the opcode. Up to 125 bytes the length fits in the
// second byte; up to 65535 that byte is 126 and two bytes follow, high byte first; beyond that it
// is 127 and eight follow. A payload of 300 bytes gives 126, 1, 44.
void append(std::string& out, Opcode opcode, std::string_view payload) {
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xffff) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>(n >> shift));
        }
    }
    out.append(payload);
}

void append_close(std::string& out, std::uint16_t code) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code)};
    append(out, Opcode::close, std::string_view(payload, 2));
}

// Works from the start of `input` on each call and keeps nothing between calls: after
// `incomplete`, the caller adds bytes and calls again. `consumed` and `frame` are set only when a
// whole frame is there.
Parse parse(std::string_view input, std::size_t max_payload, Frame& frame, std::size_t& consumed,
            std::string& error) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(input[i]); };
    if (input.size() < 2) {
        return Parse::incomplete;
    }
    const bool fin = (byte(0) & 0x80) != 0;
    const std::uint8_t opcode = byte(0) & 0x0f;
    if ((byte(0) & 0x70) != 0) {
        error = "reserved bits set";
        return Parse::error;
    }
    const bool control = (opcode & 0x8) != 0;
    if (opcode > 0xa || (opcode > 0x2 && opcode < 0x8)) {
        error = "unknown opcode " + std::to_string(opcode);
        return Parse::error;
    }
    if ((byte(1) & 0x80) == 0) {
        error = "unmasked client frame";
        return Parse::error;
    }
    std::uint64_t length = byte(1) & 0x7f;
    std::size_t header = 2;
    if (length == 126) {
        if (input.size() < 4) {
            return Parse::incomplete;
        }
        length = (std::uint64_t{byte(2)} << 8) | byte(3);
        header = 4;
    } else if (length == 127) {
        if (input.size() < 10) {
            return Parse::incomplete;
        }
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) {
            length = (length << 8) | byte(i);
        }
        header = 10;
    }
    if (control && (!fin || length > 125)) {
        error = "fragmented or oversized control frame";
        return Parse::error;
    }
    // Checked before waiting for the payload, so a client cannot make the caller buffer a frame
    // that is going to be refused anyway.
    if (length > max_payload) {
        error = "frame of " + std::to_string(length) + " bytes";
        return Parse::error;
    }
    header += 4;  // the mask
    if (input.size() < header + length) {
        return Parse::incomplete;
    }
    const std::size_t mask_at = header - 4;
    frame.opcode = static_cast<Opcode>(opcode);
    frame.fin = fin;
    frame.payload.assign(input.substr(header, length));
    // The four mask bytes sit right before the payload and repeat over it: byte 5 uses mask byte
    // 1.
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ input[mask_at + i % 4]);
    }
    consumed = header + length;
    return Parse::frame;
}

std::string accept_key(std::string_view client_key) {
    std::string text(client_key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    unsigned int digest_length = 0;
    EVP_Digest(text.data(), text.size(), digest, &digest_length, EVP_sha1(), nullptr);
    // A 20-byte digest becomes 28 base64 characters, and EVP_EncodeBlock adds a terminating zero,
    // hence 29 bytes. The returned count leaves the zero out.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_length));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

}  // namespace ostrane::relay_sim::ws_frames
