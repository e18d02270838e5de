#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/container/devector.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quic/error.hpp"
#include "quic/tls.hpp"
#include "runtime/waiter.hpp"

// One QUIC connection as a state machine on its own strand. Three inputs drive it: UDP packets
// handed in by the socket side, its timer, and application writes; its one output is packets
// out. The application meets it from any thread through small mutex-guarded hand-over points
// (received data, accepted streams, parked waiters); only the strand touches ngtcp2.
namespace ostrane::quic::detail {

namespace asio = boost::asio;

// Application coroutines parked on a connection: the runtime's waiter, completed with the
// exception to throw, if any.
using Waiter = runtime::detail::Waiter<std::exception_ptr>;
using WaitList = runtime::detail::WaitList<Waiter>;
using runtime::detail::wait_until;

// Wakes every waiter of the list, under the mutex that guards it; they look again at the
// state they wait for.
inline void wake_all(WaitList& list) {
    auto woken = list.take_all();
    runtime::detail::complete_all(woken, std::exception_ptr{});
}
using udp = asio::ip::udp;
using Strand = asio::strand<asio::any_io_executor>;

class ConnectionCore;

// The socket side a connection runs on: a client's own socket, or a server's shared one.
// Called on the connection's strand.
class Link {
  public:
    virtual ~Link() = default;
    // Sends one UDP payload; false when the socket cannot take it now.
    virtual bool send(std::span<const std::uint8_t> packet, const udp::endpoint& to) = 0;
    // Calls core->on_writable() on its strand once the socket can take packets again.
    virtual void when_writable(std::shared_ptr<ConnectionCore> core) = 0;
    virtual void connection_id_issued(const std::shared_ptr<ConnectionCore>& /*core*/,
                                      const ngtcp2_cid& /*cid*/) {}
    virtual void connection_id_retired(const ngtcp2_cid& /*cid*/) {}
    virtual void handshake_completed(const std::shared_ptr<ConnectionCore>& /*core*/) {}
    // The connection has ended for good; it sends and receives nothing more.
    virtual void released(ConnectionCore& core) = 0;
};

// One stream as the connection and the application's handle share it. Its queues are
// devectors, which allocate nothing until used: a std::deque allocates its map and a first
// block up front, and a relay opens a stream for every document it sends that way.
struct StreamState {
    explicit StreamState(std::int64_t stream_id) : id(stream_id) {}
    const std::int64_t id;

    // Receiving side, guarded by the connection's mutex.
    boost::container::devector<std::vector<std::uint8_t>> received;
    std::size_t front_consumed = 0;  // bytes of received.front() already read
    std::size_t buffered = 0;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;
    bool released = false;  // the application dropped its handle
    WaitList readers;

    // Sending side, strand only. Bytes stay in `unacked` until the peer acknowledges them,
    // because ngtcp2 keeps pointing at them for retransmission.
    struct Writer {
        std::uint64_t end;
        bool fin;
        std::shared_ptr<Waiter> waiter;
    };
    boost::container::devector<std::vector<std::uint8_t>> unacked;
    std::uint64_t acked_offset = 0;  // stream offset of unacked.front()
    std::uint64_t sent_offset = 0;
    std::uint64_t end_offset = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool scheduled = false;  // in the connection's send queue
    std::optional<std::string> send_error;
    boost::container::devector<Writer> writers;

    // Strand only: the peer already has credit for another stream in place of this one.
    bool stream_credit_returned = false;

    // Guarded by the connection's mutex: where a peer-opened stream stands among the
    // datagrams and other streams that arrived.
    std::uint64_t arrival = 0;
};

// A datagram or a peer-opened unidirectional stream, whichever arrived first.
struct Arrival {
    std::vector<std::uint8_t> datagram;
    std::shared_ptr<StreamState> stream;
};

struct ClientSettings {
    std::string server_name;
    std::string alpn;
    std::chrono::nanoseconds handshake_timeout;
};

struct ServerSettings {
    std::string alpn;
    bool coalesce_datagrams = true;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
  public:
    static std::shared_ptr<ConnectionCore> make_client(Strand strand, std::shared_ptr<Link> link,
                                                       const udp::endpoint& local,
                                                       const udp::endpoint& remote,
                                                       const ClientSettings& settings);
    // A server connection for the client Initial whose header is `initial`.
    static std::shared_ptr<ConnectionCore> make_server(Strand strand, std::shared_ptr<Link> link,
                                                       const udp::endpoint& local,
                                                       const udp::endpoint& remote,
                                                       const ngtcp2_pkt_hd& initial,
                                                       std::shared_ptr<TlsCredentials> credentials,
                                                       const ServerSettings& settings);

    ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    const Strand& strand() const { return strand_; }
    const udp::endpoint& remote_endpoint() const { return remote_; }
    // The connection IDs a server routes to this connection, as first known.
    std::vector<ngtcp2_cid> initial_connection_ids() const;

    // Inputs, on the strand.
    void start();
    void receive(std::span<const std::uint8_t> packet);
    void end_of_batch();
    void note_connection_refused();
    void on_writable();

    // Application side, any thread.
    asio::awaitable<void> wait_established();
    asio::awaitable<std::shared_ptr<StreamState>> open_stream(bool bidi);
    asio::awaitable<std::shared_ptr<StreamState>> accept_stream(bool bidi);
    asio::awaitable<std::vector<std::uint8_t>> receive_datagram();
    bool arrival_ready() const;
    asio::awaitable<void> wait_arrival();
    std::optional<Arrival> take_arrival();
    bool send_datagram(std::span<const std::uint8_t> payload);
    std::size_t max_datagram_payload() const;
    asio::awaitable<std::size_t> read_some(std::shared_ptr<StreamState> stream,
                                           std::span<std::uint8_t> out);
    bool try_read_exact(StreamState& stream, std::span<std::uint8_t> out);
    asio::awaitable<void> write(std::shared_ptr<StreamState> stream,
                                std::span<const std::uint8_t> data, bool fin);
    void release_stream(std::shared_ptr<StreamState> stream);
    void close(std::uint64_t app_error_code, std::string_view reason);
    bool is_closed() const;
    // Streams the QUIC library still keeps, open or waiting to be closed; any thread.
    std::size_t live_streams() const { return live_streams_.load(std::memory_order_relaxed); }
    std::size_t received_bytes_waiting() const;
    std::string close_reason() const;
    std::optional<PeerClose> peer_close() const;

  private:
    friend struct Callbacks;
    enum class Phase { handshaking, established, closing, draining, released };
    using Clock = std::chrono::steady_clock;

    ConnectionCore(Strand strand, std::shared_ptr<Link> link, const udp::endpoint& local,
                   const udp::endpoint& remote, bool coalesce_datagrams);

    // Strand: the state machine.
    asio::awaitable<void> timer_loop();
    void on_timer();
    void arm_timer(Clock::time_point when);
    // Writes packets until there is nothing left to say or the congestion window, pacing or
    // the socket stops it: stream data and datagrams in the order they were queued, then
    // whatever else the connection owes the peer.
    struct FlushTurn;
    void flush();
    StreamState* next_unsent_stream(FlushTurn& turn);
    // Nothing while the packet is not finished yet; else what ngtcp2 wrote or its error.
    std::optional<ngtcp2_ssize> write_stream_data(FlushTurn& turn, StreamState& stream);
    std::optional<ngtcp2_ssize> write_datagram(FlushTurn& turn);
    void end_flush(const FlushTurn& turn);
    bool take_datagram();
    bool send_packet(std::span<const std::uint8_t> packet);
    void schedule(const std::shared_ptr<StreamState>& stream);
    void settle_writers(StreamState& stream);
    void fail_writers(StreamState& stream, const std::string& text);
    void queue_write(const std::shared_ptr<StreamState>& stream, std::vector<std::uint8_t> bytes,
                     bool fin, std::shared_ptr<Waiter> waiter);
    std::shared_ptr<StreamState> try_open_stream(bool bidi);
    void on_stream_released(const std::shared_ptr<StreamState>& stream);
    void receive_side_done(std::int64_t id);
    void forget_if_done(std::int64_t id);
    void take_handover();
    void handle_error(int liberr);
    void close_with(const ngtcp2_connection_close_error& error);
    void enter_draining();
    void mark_closed(std::string text);
    void release();
    bool open() const { return phase_ == Phase::handshaking || phase_ == Phase::established; }
    // Where a completion goes whose handler names no executor of its own. The plain pool
    // executor, not the strand: a strand inside an any_io_executor is a shared object whose
    // reference count ThreadSanitizer cannot follow (Asio releases it behind a fence).
    asio::any_io_executor fallback() const { return strand_.get_inner_executor(); }

    // Callbacks from ngtcp2, on the strand.
    int on_handshake_completed();
    int on_stream_open(std::int64_t id);
    int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                       std::size_t length);
    int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length);
    int on_stream_close(std::int64_t id, std::uint64_t code);
    int on_stream_reset(std::int64_t id, std::uint64_t code);
    int on_stream_credit();
    int on_datagram(const std::uint8_t* data, std::size_t length);
    int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
    int on_retire_connection_id(const ngtcp2_cid* cid);

    // Application side, with mutex_ held.
    bool arrival_waiting() const;
    void add_credit(std::int64_t id, std::uint64_t bytes);
    void post_handover();
    void wake_everyone();

    const Strand strand_;
    const std::shared_ptr<Link> link_;
    const udp::endpoint local_;
    const udp::endpoint remote_;
    const bool coalesce_datagrams_;
    ngtcp2_path path_{};
    sockaddr_storage local_address_{};
    sockaddr_storage remote_address_{};

    // Strand only.
    ngtcp2_conn* conn_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    TlsSession tls_;
    std::string alpn_;
    asio::steady_timer timer_;
    Phase phase_ = Phase::handshaking;
    std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::shared_ptr<StreamState>> send_queue_;
    std::deque<std::vector<std::uint8_t>> sending_;  // datagrams taken from outbox_
    std::size_t datagrams_first_ = 0;  // of sending_, queued before stream data waiting now
    std::vector<ngtcp2_cid> initial_cids_;
    std::array<std::uint8_t, 1500> packet_{};
    std::vector<std::uint8_t> blocked_packet_;  // waiting for the socket to become writable
    std::vector<std::uint8_t> close_packet_;    // re-sent while closing
    std::uint64_t closing_packets_seen_ = 0;
    std::uint64_t closing_next_reply_ = 1;
    Clock::time_point period_end_{};
    bool refused_seen_ = false;
    std::string callback_error_;
    std::atomic<std::size_t> live_streams_{0};  // written on the strand only

    // Hand-over to the application, guarded by mutex_.
    mutable std::mutex mutex_;
    bool established_ = false;
    bool closed_ = false;
    std::string close_reason_;
    std::optional<PeerClose> peer_close_;
    std::size_t max_datagram_payload_ = 0;
    WaitList state_waiters_;
    struct ReceivedDatagram {
        std::uint64_t arrival;
        std::vector<std::uint8_t> bytes;
    };
    std::uint64_t arrivals_ = 0;
    std::deque<ReceivedDatagram> inbox_;
    std::size_t inbox_bytes_ = 0;
    std::size_t stream_bytes_ = 0;  // received on streams and not read yet
    WaitList inbox_waiters_;
    std::deque<std::shared_ptr<StreamState>> incoming_[2];  // [bidi]
    WaitList incoming_waiters_[2];
    std::uint64_t stream_credit_epoch_ = 0;
    WaitList stream_credit_waiters_;
    std::deque<std::vector<std::uint8_t>> outbox_;
    // What the application asked of the strand since its last turn there: credit for the bytes
    // it read, the streams it let go, and the datagrams above. One posted turn takes it all and
    // ends in one flush, however many streams a burst released.
    std::vector<std::pair<std::int64_t, std::uint64_t>> credit_;
    std::vector<std::shared_ptr<StreamState>> released_;
    bool handover_posted_ = false;
};

}  // namespace ostrane::quic::detail
