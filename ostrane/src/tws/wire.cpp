/*
 * Writes and reads the TWS socket's messages: NUL-terminated text fields behind a 4-byte length.
 * Outgoing fields gather in one string, which gets its length only when the finished message is
 * framed. Incoming bytes wait until a whole frame is there; its body then goes to a reader that
 * walks the fields strictly in order. Both ways of splitting frames share one length check. A bad
 * length, a missing field or an unparsable number throws, while an incomplete frame is a normal
 * empty result.
 */
#include "tws/wire.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace ostrane::tws {
namespace {

void append_length(std::string& out, std::size_t length) {
    out.push_back(static_cast<char>((length >> 24) & 0xFF));
    out.push_back(static_cast<char>((length >> 16) & 0xFF));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Looks at the first four characters only, so the caller may pass the whole rest of the text.
std::optional<unsigned> parse_hex4(std::string_view text) {
    if (text.size() < 4) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        int digit = hex_value(text[i]);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// Picks the shortest encoding for the code point. U+00E9 takes two bytes: 0xE9 >> 6 is 3, giving
// C3, and its low six bits are 0x29, giving A9. Surrogates are not checked here; the caller has to
// replace them first.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

MessageWriter& MessageWriter::field(std::string_view text) {
    // A NUL inside a field would split it into two on the peer's side.
    for (char c : text) {
        if (c != '\0') {
            body_.push_back(c);
        }
    }
    body_.push_back('\0');
    return *this;
}

MessageWriter& MessageWriter::field(std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and its error code can be ignored.
    std::array<char, 24> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)ec;
    return field(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

MessageWriter& MessageWriter::field(double value) {
    // to_chars would write these as inf or nan. The largest finite double goes out instead, and
    // next_double() reads it back as that value.
    if (!std::isfinite(value)) {
        return field(std::string_view("1.7976931348623157E308"));
    }
    std::array<char, 64> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)ec;
    return field(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

std::string MessageWriter::framed() const {
    std::string out;
    out.reserve(body_.size() + 4);
    append_length(out, body_.size());
    out += body_;
    return out;
}

std::string handshake_prefix(int min_version, int max_version) {
    std::string versions = fmt::format("v{}..{}", min_version, max_version);
    // The explicit count keeps the NUL; a plain C string would end before it.
    std::string out("API\0", 4);
    append_length(out, versions.size());
    out += versions;
    return out;
}

std::size_t frame_length(std::string_view header) {
    auto byte = [&](std::size_t i) {
        // Through unsigned char, because a plain char may be signed: 0xFF would then widen with
        // all upper bits set and swamp the other bytes.
        return static_cast<std::size_t>(static_cast<unsigned char>(header[i]));
    };
    std::size_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (length == 0) {
        throw ProtocolError("TWS frame of length 0");
    }
    if (length > kMaxFrameLength) {
        throw ProtocolError(
            fmt::format("TWS frame of {} bytes exceeds the limit of {}", length, kMaxFrameLength));
    }
    return length;
}

std::optional<std::string> take_frame(std::string& buffer) {
    if (buffer.size() < 4) {
        return std::nullopt;
    }
    std::size_t length = frame_length(buffer);
    if (buffer.size() < 4 + length) {
        return std::nullopt;
    }
    std::string body = buffer.substr(4, length);
    buffer.erase(0, 4 + length);
    return body;
}

char* FrameBuffer::prepare(std::size_t size) {
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ > 0 && data_.size() - end_ < size) {
        // The unread bytes slide to the front, over space already handed out, so earlier views
        // from next() end here. With 100 bytes of storage, begin_ 90, end_ 100 and 50 wanted, 10
        // bytes move and no growth is needed. The ranges may overlap, hence memmove.
        std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (data_.size() < end_ + size) {
        data_.resize(end_ + size);
    }
    return data_.data() + end_;
}

std::optional<std::string_view> FrameBuffer::next() {
    if (end_ - begin_ < 4) {
        return std::nullopt;
    }
    std::string_view held(data_.data() + begin_, end_ - begin_);
    std::size_t length = frame_length(held);
    if (held.size() < 4 + length) {
        return std::nullopt;
    }
    // Only the start moves; the bytes stay in place for the returned view. A bad length throws
    // before this step and stays at the front, so calling again throws again.
    begin_ += 4 + length;
    return held.substr(4, length);
}

std::string_view FieldReader::next_view() {
    auto end = rest_.find('\0');
    // Text left without a closing NUL counts as a missing field. index_ has not moved yet, so it
    // names this field, counting from 0.
    if (end == std::string_view::npos) {
        throw ProtocolError(fmt::format("TWS message ends before field {}", index_));
    }
    std::string_view field = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    ++index_;
    return field;
}

std::int64_t FieldReader::next_int() {
    std::string_view text = next_view();
    if (text.empty()) {
        return 0;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text fails too: 12.5 stops the parser at the dot. next_view() has already counted
    // this field, hence index_ - 1.
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw ProtocolError(fmt::format("TWS field {} is not an integer", index_ - 1));
    }
    return value;
}

double FieldReader::next_double() {
    std::string_view text = next_view();
    if (text.empty()) {
        return 0.0;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Values past the double range are the "unset" sentinel's neighbours; saturate.
        return text.front() == '-' ? -std::numeric_limits<double>::max()
                                   : std::numeric_limits<double>::max();
    }
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw ProtocolError(fmt::format("TWS field {} is not a number", index_ - 1));
    }
    return value;
}

void FieldReader::skip(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        next_view();
    }
}

std::string decode_unicode_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
            if (auto unit = parse_hex4(text.substr(i + 2))) {
                unsigned cp = *unit;
                std::size_t used = 6;
                // A high surrogate needs a low one in the escape right after it. The offset i + 6
                // is within the text, because parse_hex4 has just read four digits up to there.
                if (cp >= 0xD800 && cp <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
                    if (auto low = parse_hex4(text.substr(i + 8));
                        low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        used = 12;
                    }
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) {
                    cp = 0xFFFD;  // a lone surrogate cannot be written as UTF-8
                }
                append_utf8(out, cp);
                i += used;
                continue;
            }
        }
        // A malformed escape loses nothing: its backslash is copied here and the rest follows one
        // character at a time.
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

}  // namespace ostrane::tws
