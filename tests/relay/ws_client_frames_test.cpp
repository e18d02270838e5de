/*
 * Checks the WebSocket frame code of the client in both directions. For reading, bytes from the
 * simulator's writer or built by hand pass through a Reader in pieces of a chosen size, and the
 * events that come out are flattened to strings and compared. For writing, encoded client frames
 * go through the simulator's parser and must come back unchanged. The handshake keys are checked
 * on their own, without frames.
 */
#include "ws_client_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "relay-sim/ws_frames.hpp"

namespace ostrane::ws_client::frames {
namespace {

namespace server = relay_sim::ws_frames;

std::string text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The result only views the string's storage, so the string must outlive it; a temporary is safe
// only within the same full expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A server frame written by hand, for what the simulator's writer never sends (fragments,
// faults): first byte, then an unmasked payload with the shortest length form.
std::string raw_frame(std::uint8_t first, const std::string& payload) {
    std::string out(1, static_cast<char>(first));
    const auto n = payload.size();
    // The second byte holds lengths up to 125 directly; 126 and 127 there announce a 2-byte or an
    // 8-byte length, most significant byte first. A payload of 300 bytes gives 7e 01 2c.
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out += {'\x7e', static_cast<char>(n >> 8), static_cast<char>(n)};
    } else {
        out.push_back('\x7f');
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> shift));
        }
    }
    return out + payload;
}

// What a reader makes of `wire` when it arrives `piece` bytes at a time: one line per event.
std::vector<std::string> read_in_pieces(const std::string& wire, std::size_t piece,
                                        std::size_t largest = 1 << 20) {
    Reader reader(largest);
    std::vector<std::string> events;
    std::size_t fed = 0;
    for (;;) {
        // More bytes are fed only when the reader asks for them, so several frames that arrive in
        // one piece are all taken out first.
        const Event event = reader.next();
        switch (event.kind) {
            case Event::Kind::need_more: {
                // A frame cut off at the end of the wire leaves no event: the list just ends
                // before it.
                if (fed == wire.size()) {
                    return events;
                }
                const std::size_t n = std::min(piece, wire.size() - fed);
                auto room = reader.prepare(n);
                std::copy_n(wire.data() + fed, n, reinterpret_cast<char*>(room.data()));
                reader.commit(n);
                fed += n;
                continue;
            }
            case Event::Kind::message:
                // Above 64 bytes only the size is recorded, which keeps failure output readable
                // but leaves the content of long messages uncompared.
                events.push_back((event.text ? "text " : "binary ") +
                                 (event.payload.size() > 64
                                      ? std::to_string(event.payload.size()) + " bytes"
                                      : text_of(event.payload)));
                continue;
            case Event::Kind::ping:
                events.push_back("ping " + text_of(event.payload));
                continue;
            case Event::Kind::pong:
                events.push_back("pong " + text_of(event.payload));
                continue;
            // A close does not end the loop; only an error or the end of the wire does.
            case Event::Kind::close:
                events.push_back("close " + std::to_string(event.close_code));
                continue;
            case Event::Kind::error:
                events.push_back("error " + std::string(event.error));
                return events;
        }
    }
}

TEST(WsClientFrames, ReadsEveryKindOfFrameHoweverTheBytesArrive) {
    std::string wire;
    server::append(wire, server::Opcode::binary, "doc1");
    server::append(wire, server::Opcode::binary, std::string(300, 'a'));    // 16-bit length
    server::append(wire, server::Opcode::binary, std::string(70000, 'b'));  // 64-bit length
    wire += raw_frame(0x01, "Hel");                                         // text, not final
    server::append(wire, server::Opcode::ping, "keep");                     // between fragments
    wire += raw_frame(0x00, "lo ");                                         // continuation
    wire += raw_frame(0x80, "there");                                       // final continuation
    server::append(wire, server::Opcode::pong, "");
    server::append(wire, server::Opcode::text, "{\"type\":\"Ping\"}");
    server::append(wire, server::Opcode::binary, "");
    server::append_close(wire, 1001);
    // The ping comes before the text it interrupted, because a fragmented message is reported only
    // once its final fragment is in.
    const std::vector<std::string> expected{"binary doc1",
                                            "binary 300 bytes",
                                            "binary 70000 bytes",
                                            "ping keep",
                                            "text Hello there",
                                            "pong ",
                                            "text {\"type\":\"Ping\"}",
                                            "binary ",
                                            "close 1001"};
    // Pieces of one byte split every header and length field, while the whole wire at once puts
    // all frames in the buffer together.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{3}, std::size_t{4096}, wire.size()}) {
        EXPECT_EQ(read_in_pieces(wire, piece), expected) << "pieces of " << piece;
    }
}

struct FaultCase {
    const char* name;
    std::string wire;
    const char* error;
};

TEST(WsClientFrames, ProtocolFaultsEndTheReading) {
    // The eight length bytes are 80 and seven zeros, which is 2^63; the protocol requires the top
    // bit of this form to be zero.
    const std::string eight_byte_length_with_top_bit =
        std::string("\x82\x7f\x80", 3) + std::string(7, '\0');
    // In the first byte, 0x80 marks the final fragment, 0x70 covers the reserved bits and the low
    // four bits are the opcode. So 0xC2 is a final binary frame with a reserved bit set, and 0x09
    // a ping that is not final. In the fragmented text, e2 opens a three-byte character that 28
    // cannot continue, so the fault spans two frames.
    const std::vector<FaultCase> cases{
        {"reserved bit", raw_frame(0xC2, "x"), "reserved bits set in a frame"},
        {"masked", std::string("\x82\x81\x01\x02\x03\x04x", 7), "masked frame from the server"},
        {"unknown opcode", raw_frame(0x83, "x"), "unknown opcode"},
        {"fragmented ping", raw_frame(0x09, "x"), "fragmented control frame"},
        {"long ping", raw_frame(0x89, std::string(126, 'p')), "control frame too large"},
        {"lone continuation", raw_frame(0x80, "x"), "continuation frame outside a message"},
        {"message inside a message", raw_frame(0x02, "a") + raw_frame(0x82, "b"),
         "new message inside a fragmented one"},
        {"too big at once", raw_frame(0x82, std::string(101, 'x')), "message too big"},
        {"too big in pieces",
         raw_frame(0x02, std::string(60, 'x')) + raw_frame(0x80, std::string(41, 'x')),
         "message too big"},
        {"text not UTF-8", raw_frame(0x81, "A\xff"), "text message not valid UTF-8"},
        {"fragmented text not UTF-8", raw_frame(0x01, "A\xe2") + raw_frame(0x80, "\x28"),
         "text message not valid UTF-8"},
        {"one-byte close", raw_frame(0x88, "x"), "close frame with a one-byte payload"},
        {"close reason not UTF-8", raw_frame(0x88, std::string("\x03\xe8\xff", 3)),
         "close reason not valid UTF-8"},
        {"length out of range", eight_byte_length_with_top_bit, "frame length out of range"},
    };
    for (const auto& c : cases) {
        // With a limit of 100, both size cases are one byte over: 101 at once, and 60 + 41 in
        // fragments. The 126-byte ping exceeds it too, yet must be reported as a control frame
        // fault.
        const auto events = read_in_pieces(c.wire, c.wire.size(), 100);
        ASSERT_FALSE(events.empty()) << c.name;
        // Only the last event is compared, so events before the fault would not fail the case.
        EXPECT_EQ(events.back(), std::string("error ") + c.error) << c.name;
    }
}

// The simulator's own parser of client frames reads what the client writes.
TEST(WsClientFrames, ClientFramesAreMaskedAndReadBackWhole) {
    // 125 and 126, then 65535 and 65536, lie on either side of the changes in length form.
    for (const std::size_t size : {0, 1, 125, 126, 65535, 65536, 100000}) {
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // Neighbouring bytes differ, so a lost or shifted byte shows in the comparison.
            payload[i] = static_cast<char>(i * 7);
        }
        const auto wire = encode(Opcode::binary, bytes_of(payload), make_mask());
        // The top bit of the second byte is the mask flag, which the protocol demands of clients
        // and forbids to servers.
        ASSERT_NE(wire[1] & 0x80, 0) << size;
        server::Frame frame;
        std::size_t consumed = 0;
        std::string error;
        ASSERT_EQ(server::parse(text_of(wire), 1 << 20, frame, consumed, error),
                  server::Parse::frame)
            << size << ": " << error;
        // Nothing may be left over: a wrong length field could otherwise pass as a shorter frame
        // with stray bytes behind it.
        EXPECT_EQ(consumed, wire.size());
        EXPECT_EQ(frame.opcode, server::Opcode::binary);
        EXPECT_EQ(frame.payload, payload) << size;
    }
}

TEST(WsClientFrames, HandshakeKeys) {
    // This pair is the worked example in RFC 6455, so it checks the computation against the
    // standard rather than against the simulator.
    EXPECT_EQ(accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const auto key = make_key();
    // A handshake key is 16 bytes in base64, which takes 24 characters with padding.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_NE(key, make_key());
}

}  // namespace
}  // namespace ostrane::ws_client::frames
