#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// WebSocket framing (RFC 6455) for the server side of a connection: unmasked frames out,
// masked frames in. Owning the framing lets one writer put many documents into one write.
namespace ostrane::relay_sim::ws_frames {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xa,
};

// Close codes the simulator sends.
inline constexpr std::uint16_t kNormalClosure = 1000;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kMessageTooBig = 1009;

// Appends one final, unmasked frame.
void append(std::string& out, Opcode opcode, std::string_view payload);
// Appends a close frame carrying the code (and no reason).
void append_close(std::string& out, std::uint16_t code);

struct Frame {
    Opcode opcode = Opcode::continuation;
    bool fin = true;
    std::string payload;  // unmasked
};

enum class Parse { incomplete, frame, error };

// Reads one client frame from the front of `input`. On `frame`, `consumed` is its length; on
// `error`, `error` says what was wrong (an unmasked frame, reserved bits or opcodes, a bad
// control frame, a length over `max_payload`).
Parse parse(std::string_view input, std::size_t max_payload, Frame& frame, std::size_t& consumed,
            std::string& error);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);

}  // namespace ostrane::relay_sim::ws_frames
