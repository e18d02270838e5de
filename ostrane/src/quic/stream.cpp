/*
 * Implements the stream handles as thin forwards to ConnectionCore, which does the reading and
 * writing on the shared StreamState. Only read_exact adds logic of its own, a loop over partial
 * reads that read_byte reuses.
 */
#include "quic/stream.hpp"

#include <fmt/format.h>

#include "quic/connection.hpp"

namespace ostrane::quic::detail {

StreamHandle::StreamHandle(std::shared_ptr<void> owner, std::shared_ptr<ConnectionCore> core,
                           std::shared_ptr<StreamState> state)
    : owner_(std::move(owner)), core_(std::move(core)), state_(std::move(state)) {}

StreamHandle::~StreamHandle() {
    core_->release_stream(state_);
}

boost::asio::awaitable<void> StreamHandle::write_all(std::span<const std::uint8_t> data) {
    co_await core_->write(state_, data, false);
}

boost::asio::awaitable<void> StreamHandle::write_all(std::string_view text) {
    co_await core_->write(state_, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                          false);
}

boost::asio::awaitable<void> StreamHandle::finish() {
    // Writes no bytes; the true flag alone marks the end of the sending side.
    co_await core_->write(state_, {}, true);
}

boost::asio::awaitable<std::size_t> StreamHandle::read_some(std::span<std::uint8_t> out) {
    co_return co_await core_->read_some(state_, out);
}

boost::asio::awaitable<void> StreamHandle::read_exact(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const std::size_t n = co_await core_->read_some(state_, out.subspan(filled));
        // The requested span is never empty here, so 0 can only mean the end of the stream. Asking
        // for 10 bytes and getting 4, then 0, throws "stream ended after 4 of 10 bytes".
        if (n == 0) {
            throw Error(fmt::format("stream ended after {} of {} bytes", filled, out.size()));
        }
        filled += n;
    }
}

bool StreamHandle::try_read_exact(std::span<std::uint8_t> out) {
    return core_->try_read_exact(*state_, out);
}

boost::asio::awaitable<std::uint8_t> StreamHandle::read_byte() {
    std::uint8_t byte = 0;
    co_await read_exact({&byte, 1});
    co_return byte;
}

}  // namespace ostrane::quic::detail
