#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The client's side of the WebSocket framing (RFC 6455), without extensions. The relay sends a
// document per binary frame at thousands a second; reading frames straight out of one receive
// buffer takes a document without an asynchronous operation of its own.
namespace ostrane::ws_client::frames {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// One whole frame or message from the relay; its payload points into the reader's buffer and
// stays valid until the next call of next().
struct Event {
    enum class Kind {
        need_more,  // read more bytes into prepare()
        message,    // a whole text or binary message
        ping,
        pong,
        close,  // the relay's close frame; `close_code` is 0 when it carried none
        error,  // a protocol violation; `error` says which, and the connection must end
    };
    Kind kind = Kind::need_more;
    bool text = false;
    std::span<const std::uint8_t> payload;
    std::uint16_t close_code = 0;
    std::string_view error;
};

class Reader {
  public:
    explicit Reader(std::size_t largest_message) : largest_(largest_message) {}

    // The next event from what has been received so far.
    Event next();
    // Room for at least `at_least` more bytes, then the count actually received.
    std::span<std::uint8_t> prepare(std::size_t at_least);
    void commit(std::size_t received);
    void append(std::span<const std::uint8_t> bytes);

  private:
    std::size_t largest_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;  // bytes of buffer_ already consumed
    std::size_t end_ = 0;    // bytes of buffer_ received
    // A fragmented message being put together.
    std::vector<std::uint8_t> message_;
    bool in_message_ = false;
    bool message_text_ = false;
};

// A frame from the client: masked with `mask`, as every client frame must be.
std::vector<std::uint8_t> encode(Opcode opcode, std::span<const std::uint8_t> payload,
                                 std::array<std::uint8_t, 4> mask);
std::vector<std::uint8_t> encode(Opcode opcode, std::string_view payload,
                                 std::array<std::uint8_t, 4> mask);

// The opening handshake's key (16 random bytes in base64) and the answer a server must give.
std::string make_key();
std::string accept_for(std::string_view key);
// A fresh, unpredictable masking key.
std::array<std::uint8_t, 4> make_mask();

}  // namespace ostrane::ws_client::frames
