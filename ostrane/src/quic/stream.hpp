#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

// Stream handles. Each keeps its connection open while it lives and may be used from several
// coroutines on different threads. Every operation can be cancelled through the cancellation
// slot of its completion handler; failures throw quic::Error.
namespace ostrane::quic {

namespace detail {
class ConnectionCore;
struct StreamState;

// What the three kinds of handle share. Dropping a handle stops reading (the peer is asked
// to stop sending) and finishes the sending side after what was already written.
class StreamHandle {
  public:
    StreamHandle(std::shared_ptr<void> owner, std::shared_ptr<ConnectionCore> core,
                 std::shared_ptr<StreamState> state);
    ~StreamHandle();
    StreamHandle(const StreamHandle&) = delete;
    StreamHandle& operator=(const StreamHandle&) = delete;

  protected:
    // Sending.
    boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> data);
    boost::asio::awaitable<void> write_all(std::string_view text);
    boost::asio::awaitable<void> finish();
    // Receiving. read_some returns 0 only once the peer has finished the stream and every
    // byte has been read.
    boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out);
    boost::asio::awaitable<void> read_exact(std::span<std::uint8_t> out);
    boost::asio::awaitable<std::uint8_t> read_byte();
    // Fills `out` at once if the stream already holds that many bytes; reads nothing if not.
    bool try_read_exact(std::span<std::uint8_t> out);

  private:
    std::shared_ptr<void> owner_;  // the connection handle, kept open by its streams
    std::shared_ptr<ConnectionCore> core_;
    std::shared_ptr<StreamState> state_;
};
}  // namespace detail

// A bidirectional stream opened by this side (client) or accepted from the peer (server).
class Stream : public detail::StreamHandle {
  public:
    using StreamHandle::finish;
    using StreamHandle::read_byte;
    using StreamHandle::read_exact;
    using StreamHandle::read_some;
    using StreamHandle::StreamHandle;
    using StreamHandle::try_read_exact;
    using StreamHandle::write_all;
};

// A unidirectional stream opened by the peer.
class RecvStream : public detail::StreamHandle {
  public:
    using StreamHandle::read_byte;
    using StreamHandle::read_exact;
    using StreamHandle::read_some;
    using StreamHandle::StreamHandle;
    using StreamHandle::try_read_exact;
};

// A unidirectional stream opened by this side.
class SendStream : public detail::StreamHandle {
  public:
    using StreamHandle::finish;
    using StreamHandle::StreamHandle;
    using StreamHandle::write_all;
};

}  // namespace ostrane::quic
