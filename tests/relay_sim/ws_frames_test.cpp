/*
 * Checks the WebSocket framing functions on plain strings, without a socket. Frames written by
 * append and append_close are compared with exact header bytes, while parse is fed client frames
 * built by the helper below. The sizes sit on both sides of the points where the length encoding
 * changes, since mistakes are likeliest there.
 */
#include <gtest/gtest.h>

#include <string>

#include "relay-sim/ws_frames.hpp"

namespace ostrane::relay_sim::ws_frames {
namespace {

// A client frame as RFC 6455 wants it: masked.
std::string client_frame(std::uint8_t first_byte, const std::string& payload, bool masked = true) {
    // The first byte is passed in raw, with the FIN flag in its top bit and the opcode in the low
    // four, so that tests can also build invalid frames.
    std::string out;
    out.push_back(static_cast<char>(first_byte));
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    const auto n = payload.size();
    // Lengths up to 125 fit beside the mask bit; 126 and 127 announce two or eight further length
    // bytes, high byte first. A masked payload of 126 bytes gives fe 00 7e.
    if (n < 126) {
        out.push_back(static_cast<char>(mask_bit | n));
    } else if (n <= 0xffff) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> shift));
        }
    }
    const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
    if (masked) {
        out.append(mask, 4);
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Masking XORs the payload with the four key bytes in rotation: "hi", 68 69 in hex, goes
        // out as 7a 5d.
        out.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
    }
    return out;
}

TEST(WsFrames, AcceptKeyOfTheRfcExample) {
    EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsFrames, ServerFramesUseTheShortestLengthForm) {
    // Headers that contain zero bytes are given with an explicit length, since a plain literal
    // would end at the first zero.
    const struct {
        std::size_t size;
        std::string header;
    } cases[] = {
        {0, std::string("\x82\x00", 2)},
        {125, "\x82\x7d"},
        {126, std::string("\x82\x7e\x00\x7e", 4)},
        {65535, "\x82\x7e\xff\xff"},
        {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        std::string out;
        append(out, Opcode::binary, std::string(c.size, 'x'));
        EXPECT_EQ(out.substr(0, c.header.size()), c.header) << c.size;
        EXPECT_EQ(out.size(), c.header.size() + c.size) << c.size;
    }
    std::string close;
    append_close(close, kProtocolError);
    // A final close frame with a two-byte payload: 03 ea is 1002, the protocol error code, high
    // byte first. The length byte has no mask bit because server frames go unmasked.
    EXPECT_EQ(close, std::string("\x88\x02\x03\xea", 4));
}

TEST(WsFrames, ReadsMaskedClientFramesOnlyWhenComplete) {
    for (const std::size_t size : {0UL, 5UL, 125UL, 126UL, 65535UL, 65536UL}) {
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // A varying pattern, so that a shifted payload or a wrongly rotated mask shows up,
            // which a constant fill could hide.
            payload[i] = static_cast<char>(i * 7);
        }
        const std::string wire = client_frame(0x81, payload) + "trailing";
        Frame frame;
        std::size_t consumed = 0;
        std::string error;
        // Every proper prefix is incomplete, never an error.
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, wire.size() - 9}) {
            // The longest cut removes the eight bytes of "trailing" and one more. For an empty
            // payload that leaves five of six header bytes, with the mask key incomplete.
            EXPECT_EQ(parse(std::string_view(wire).substr(0, cut), 1 << 20, frame, consumed, error),
                      Parse::incomplete)
                << size << " cut at " << cut;
        }
        ASSERT_EQ(parse(wire, 1 << 20, frame, consumed, error), Parse::frame) << error;
        EXPECT_EQ(frame.opcode, Opcode::text);
        EXPECT_TRUE(frame.fin);
        EXPECT_EQ(frame.payload, payload);
        // Bytes after the frame must stay unconsumed, because they belong to whatever follows in
        // the stream.
        EXPECT_EQ(consumed, wire.size() - 8);
    }
}

TEST(WsFrames, RefusesWhatAClientMustNotSend) {
    // Apart from the unmasked row, the frames are masked properly, so the named fault alone has to
    // cause the refusal. c1 sets a reserved bit on a text frame, 09 is a ping without FIN, and a
    // control frame may carry 125 bytes at most.
    const struct {
        const char* name;
        std::string wire;
    } cases[] = {
        {"unmasked", client_frame(0x81, "hi", false)},
        {"reserved bit", client_frame(0xc1, "hi")},
        {"unknown data opcode", client_frame(0x83, "hi")},
        {"unknown control opcode", client_frame(0x8b, "hi")},
        {"fragmented ping", client_frame(0x09, "hi")},
        {"long ping", client_frame(0x89, std::string(126, 'p'))},
        {"over the limit", client_frame(0x82, std::string(1025, 'b'))},
    };
    for (const auto& c : cases) {
        Frame frame;
        std::size_t consumed = 0;
        std::string error;
        // The limit of 1024 is one byte less than the payload of the last row.
        EXPECT_EQ(parse(c.wire, 1024, frame, consumed, error), Parse::error) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

}  // namespace
}  // namespace ostrane::relay_sim::ws_frames
