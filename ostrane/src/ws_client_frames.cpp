/*
 * Turns received bytes into WebSocket events and builds the client's masked frames and handshake
 * values. Input enters through prepare() and commit(), or append(), and waits between begin_ and
 * end_; next() takes frames from the front and asks for more when one is not whole yet.
 * Unfragmented payloads are handed out as views into that buffer, while fragments are gathered in
 * message_ until the final one arrives. An event's payload must be used before the next prepare()
 * or append(), which can move or reallocate the buffer. The encoding and handshake functions share
 * no state with the reader.
 */
#include "ws_client_frames.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "utf8.hpp"

namespace ostrane::ws_client::frames {

namespace {

// RFC 6455 fixes this text; accept_for() appends it to the key, and with one character changed no
// correct server answer would match.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kLargestControlPayload = 125;
constexpr std::size_t kReadChunk = 64 * 1024;

std::string base64(std::span<const std::uint8_t> bytes) {
    // Each started group of three bytes becomes four characters: 16 bytes give 4 * (18 / 3) = 24,
    // and 20 give 4 * (22 / 3) = 28. EVP_EncodeBlock also writes a NUL, which lands on the
    // string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void random_bytes(std::span<std::uint8_t> out) {
    // The callers pass zeroed arrays, so carrying on after a failure would yield a predictable key
    // or mask.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw std::runtime_error("no random bytes for the WebSocket handshake");
    }
}

bool is_control(std::uint8_t opcode) {
    return (opcode & 0x8) != 0;
}

// The event keeps `text` as a view, so it must outlive the event, as the string literals passed
// here do.
Event error(std::string_view text) {
    Event event;
    event.kind = Event::Kind::error;
    event.error = text;
    return event;
}

}  // namespace

// begin_ moves only once a frame is whole, so after need_more the same header is parsed again with
// more bytes behind it. The loop repeats only after a fragment that does not finish its message.
Event Reader::next() {
    for (;;) {
        const std::span<const std::uint8_t> bytes(buffer_.data() + begin_, end_ - begin_);
        if (bytes.size() < 2) {
            return {};
        }
        const bool fin = (bytes[0] & 0x80) != 0;
        const std::uint8_t opcode = bytes[0] & 0x0F;
        if ((bytes[0] & 0x70) != 0) {
            return error("reserved bits set in a frame");
        }
        if ((bytes[1] & 0x80) != 0) {
            return error("masked frame from the server");
        }
        std::size_t header = 2;
        std::uint64_t length = bytes[1] & 0x7F;
        // 126 and 127 are markers for a longer length field, in network byte order: after 126, the
        // bytes 0x01 0x2C mean 300.
        if (length == 126) {
            if (bytes.size() < 4) {
                return {};
            }
            header = 4;
            length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
        } else if (length == 127) {
            if (bytes.size() < 10) {
                return {};
            }
            header = 10;
            length = 0;
            for (std::size_t i = 2; i < 10; ++i) {
                length = (length << 8) | bytes[i];
            }
            if ((length >> 63) != 0) {
                return error("frame length out of range");
            }
        }
        // Control frames may arrive between the fragments of a message, so they have their own
        // limits and leave message_ alone. An oversized data frame is refused from its header,
        // before its payload is buffered.
        const bool control = is_control(opcode);
        if (control) {
            if (!fin) {
                return error("fragmented control frame");
            }
            if (length > kLargestControlPayload) {
                return error("control frame too large");
            }
        } else if (length > largest_ || (in_message_ && message_.size() + length > largest_)) {
            return error("message too big");
        }
        // The subtraction cannot wrap: the checks above ensured that the whole header is present.
        if (bytes.size() - header < length) {
            return {};
        }
        const auto payload = bytes.subspan(header, static_cast<std::size_t>(length));
        begin_ += header + payload.size();

        Event event;
        event.payload = payload;
        switch (static_cast<Opcode>(opcode)) {
            case Opcode::ping:
                event.kind = Event::Kind::ping;
                return event;
            case Opcode::pong:
                event.kind = Event::Kind::pong;
                return event;
            case Opcode::close:
                if (payload.size() == 1) {
                    return error("close frame with a one-byte payload");
                }
                if (payload.size() >= 2) {
                    event.close_code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
                    if (!valid_utf8(payload.subspan(2))) {
                        return error("close reason not valid UTF-8");
                    }
                }
                event.kind = Event::Kind::close;
                return event;
            case Opcode::text:
            case Opcode::binary:
                if (in_message_) {
                    return error("new message inside a fragmented one");
                }
                if (fin) {
                    event.kind = Event::Kind::message;
                    event.text = static_cast<Opcode>(opcode) == Opcode::text;
                    if (event.text && !valid_utf8(payload)) {
                        return error("text message not valid UTF-8");
                    }
                    return event;
                }
                // Fragments are copied because the buffer they arrived in may be compacted or
                // reallocated before the next one comes.
                in_message_ = true;
                message_text_ = static_cast<Opcode>(opcode) == Opcode::text;
                message_.assign(payload.begin(), payload.end());
                continue;
            case Opcode::continuation:
                if (!in_message_) {
                    return error("continuation frame outside a message");
                }
                message_.insert(message_.end(), payload.begin(), payload.end());
                if (!fin) {
                    continue;
                }
                in_message_ = false;
                event.kind = Event::Kind::message;
                event.text = message_text_;
                // message_ keeps its contents for this view; the first fragment of the next
                // message overwrites them.
                event.payload = message_;
                // Checked on the joined message, since a multi-byte character may be split between
                // two fragments.
                if (event.text && !valid_utf8(event.payload)) {
                    return error("text message not valid UTF-8");
                }
                return event;
        }
        return error("unknown opcode");
    }
}

std::span<std::uint8_t> Reader::prepare(std::size_t at_least) {
    // What is left of the buffer moves to its front once the consumed part dominates, so a
    // long session reuses one allocation.
    if (begin_ > 0 && (begin_ == end_ || begin_ >= buffer_.size() / 2)) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    const std::size_t wanted = std::max(at_least, kReadChunk);
    // The result can be larger than asked for. With 100 unread bytes in a 65536-byte buffer, 65436
    // are free, so the buffer grows to 65636.
    if (buffer_.size() - end_ < wanted) {
        buffer_.resize(end_ + wanted);
    }
    return {buffer_.data() + end_, buffer_.size() - end_};
}

void Reader::commit(std::size_t received) {
    end_ += std::min(received, buffer_.size() - end_);
}

void Reader::append(std::span<const std::uint8_t> bytes) {
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

std::vector<std::uint8_t> encode(Opcode opcode, std::span<const std::uint8_t> payload,
                                 std::array<std::uint8_t, 4> mask) {
    std::vector<std::uint8_t> frame;
    // The longest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t length = payload.size();
    // The 0x80 bit marks the frame as masked. A payload of 300 bytes gets the length bytes 0xFE
    // 0x01 0x2C.
    if (length < 126) {
        frame.push_back(static_cast<std::uint8_t>(0x80 | length));
    } else if (length <= 0xFFFF) {
        frame.push_back(0x80 | 126);
        frame.push_back(static_cast<std::uint8_t>(length >> 8));
        frame.push_back(static_cast<std::uint8_t>(length));
    } else {
        frame.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<std::uint8_t>(length >> shift));
        }
    }
    frame.insert(frame.end(), mask.begin(), mask.end());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame.push_back(payload[i] ^ mask[i % 4]);
    }
    return frame;
}

std::vector<std::uint8_t> encode(Opcode opcode, std::string_view payload,
                                 std::array<std::uint8_t, 4> mask) {
    return encode(opcode,
                  std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                  mask);
}

std::string make_key() {
    std::array<std::uint8_t, 16> nonce{};
    random_bytes(nonce);
    return base64(nonce);
}

std::string accept_for(std::string_view key) {
    std::string text(key);
    text += kAcceptGuid;
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return base64(digest);
}

std::array<std::uint8_t, 4> make_mask() {
    std::array<std::uint8_t, 4> mask{};
    random_bytes(mask);
    return mask;
}

}  // namespace ostrane::ws_client::frames
