#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The TWS API socket framing at the text protocol versions (100 to 200): a 4-byte big-endian
// length, then NUL-terminated text fields. Shared by the client and the test server.
namespace ostrane::tws {

// Public clients refuse anything longer; a larger length means a broken or hostile peer.
inline constexpr std::size_t kMaxFrameLength = 0xFFFFFF;

// The version range this client announces. 193 stays below the errMsg change of 194 and far
// below 201, where message ids turn binary.
inline constexpr int kMinClientVersion = 100;
inline constexpr int kMaxClientVersion = 193;
// Below this the contract-details layout carries a version field and sizes may be integers;
// refusing such servers keeps one layout to parse.
inline constexpr int kMinServerVersion = 164;

// A peer broke the framing or sent a field that does not parse. Ends the connection.
class ProtocolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Builds one message: fields in order, each terminated by NUL.
class MessageWriter {
  public:
    MessageWriter& field(std::string_view text);
    MessageWriter& field(const char* text) { return field(std::string_view(text)); }
    MessageWriter& field(std::int64_t value);
    MessageWriter& field(int value) { return field(static_cast<std::int64_t>(value)); }
    MessageWriter& field(double value);
    MessageWriter& field(bool value) { return field(std::string_view(value ? "1" : "0")); }

    const std::string& body() const { return body_; }
    // The body behind its 4-byte big-endian length, ready for the socket.
    std::string framed() const;

  private:
    std::string body_;
};

// What the client sends first, unframed: "API\0", then the framed version range text
// ("v100..193") without a trailing NUL.
std::string handshake_prefix(int min_version = kMinClientVersion,
                             int max_version = kMaxClientVersion);

// The 4-byte big-endian length at the start of `header` (which holds at least four bytes).
// Throws ProtocolError for a length of zero or over kMaxFrameLength.
std::size_t frame_length(std::string_view header);

// Splits complete frames off the front of a receive buffer.
// Returns the body of the first frame and removes it (with its header) from `buffer`, or
// nothing while the buffer holds no complete frame yet. Throws ProtocolError for a bad length.
std::optional<std::string> take_frame(std::string& buffer);

// Collects received bytes and hands out whole frame bodies without copying them, for a reader
// that takes many small frames per socket read.
class FrameBuffer {
  public:
    // Room for at least `size` more bytes at the returned address; commit() what was written.
    char* prepare(std::size_t size);
    void commit(std::size_t size) { end_ += size; }
    // The body of the next complete frame, valid until the next prepare(); nothing while the
    // frame is incomplete. Throws ProtocolError for a bad length as soon as its header is in.
    std::optional<std::string_view> next();
    std::size_t buffered() const { return end_ - begin_; }

  private:
    std::string data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Reads the fields of one message body in order. Empty text means "not set": it reads as 0,
// 0.0 or false. Every read past the last field, and every number that does not parse,
// throws ProtocolError naming the field.
class FieldReader {
  public:
    explicit FieldReader(std::string_view body) : rest_(body) {}

    std::string_view next_view();
    std::string next_string() { return std::string(next_view()); }
    std::int64_t next_int();
    double next_double();
    bool next_bool() { return next_int() != 0; }
    // Sizes are decimal text from server version 163 on ("100", "12.5", or empty).
    double next_decimal() { return next_double(); }
    void skip(std::size_t count = 1);

    bool at_end() const { return rest_.empty(); }
    std::size_t fields_read() const { return index_; }

  private:
    std::string_view rest_;
    std::size_t index_ = 0;
};

// Text fields from server version 153 on may carry literal "\uXXXX" escapes; turns them into
// UTF-8 and leaves every other byte as it is.
std::string decode_unicode_escapes(std::string_view text);

}  // namespace ostrane::tws
