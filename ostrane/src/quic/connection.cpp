/*
 * Drives one QUIC connection through ngtcp2, as client or server, between a link that moves
 * packets and an application that may call from other threads. Once started, the ngtcp2 object is
 * used on the strand: received packets and the timer feed it, its callbacks update stream state,
 * and flush() turns queued data into packets. The application side works under mutex_ on queues,
 * flags and waiter lists, and hands read credit, released streams and datagrams to the strand
 * through a posted take_handover(). A connection goes from handshaking to established, then
 * through closing or draining to released, and may skip steps when it fails. Waiters are woken
 * when it is marked closed, and release() ends the timer loop and lets the link go.
 */
#include "quic/connection.hpp"

#include "quic/endpoint.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cstring>

namespace ostrane::quic::detail {
namespace {

// Generous windows: a relay document may be up to 1 MB, and the tunnel carries bulk data.
// ngtcp2 grows them further up to the auto-tuning limits below as long as data is consumed.
constexpr std::uint64_t kStreamWindow = 512 * 1024;
// Four stream windows of 512 KB fit in it, so four streams can fill up before the peer needs more
// connection credit.
constexpr std::uint64_t kConnectionWindow = 2 * 1024 * 1024;
// The connection window also bounds what a stalled reader leaves buffered in stream data.
constexpr std::uint64_t kMaxStreamWindow = 4 * 1024 * 1024;
// With one stream stalled at its full 4 MB, 2 MB remain for the others.
constexpr std::uint64_t kMaxConnectionWindow = 6 * 1024 * 1024;
// The relay opens one unidirectional stream per document; the tunnel one bidirectional
// stream per local connection. Credit for another stream is returned as each one closes.
constexpr std::uint64_t kIncomingUniStreams = 1000;
constexpr std::uint64_t kIncomingBidiStreams = 100;
// NGTCP2_SECONDS is counted in nanoseconds, the unit of ngtcp2's timestamps and durations.
constexpr auto kIdleTimeout = 30 * NGTCP2_SECONDS;
// Announced to the peer as the largest DATAGRAM frame we take; what we send is bounded by
// kMaxDatagramPayload.
constexpr std::uint64_t kMaxDatagramFrame = 65535;
// ngtcp2 0.12 may build datagram packets larger than the 1200 bytes every path carries
// before the path MTU is known; payloads of at most this size always fit one packet.
constexpr std::size_t kMaxDatagramPayload = 1150;
// A DATAGRAM frame spends one byte on its type and up to two on its length.
constexpr std::size_t kDatagramFrameOverhead = 3;
// Datagrams are droppable: past these bounds new ones are refused instead of piling up, so a
// reader that stalls costs at most this much.
constexpr std::size_t kInboxLimit = 16384;
// Count and bytes apply together: the count stops floods of tiny datagrams, the bytes stop large
// ones. At 1150 bytes each, 1823 datagrams fit, far fewer than 16384.
constexpr std::size_t kInboxBytes = 2 * 1024 * 1024;
constexpr std::size_t kOutboxLimit = 8192;
// The most that take_datagram() moves from outbox_ under one lock, which saves locking for each
// datagram.
constexpr std::size_t kDatagramBatch = 64;
// A stream with more unsent chunks than this is offered in several calls within the same flush.
constexpr std::size_t kMaxVectors = 16;

using Clock = std::chrono::steady_clock;

// Nanoseconds on the steady clock. The library's deadlines come back on this scale, so
// to_time_point() must use the same clock.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

// UINT64_MAX is ngtcp2's way to say that no deadline is set. Converted like the others it would
// turn into a negative count, a time long past, and the timer would fire at once.
Clock::time_point to_time_point(ngtcp2_tstamp ts) {
    if (ts == UINT64_MAX) {
        return Clock::time_point::max();
    }
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

void random_bytes(std::uint8_t* data, std::size_t length) {
    gnutls_rnd(GNUTLS_RND_RANDOM, data, length);
}

ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = kConnectionIdLength;
    random_bytes(cid.data, cid.datalen);
    return cid;
}

std::string describe_close(bool application, std::uint64_t code, std::string_view reason) {
    std::string text;
    if (application) {
        text = fmt::format("application code {}", code);
    } else if (code >= 0x100 && code <= 0x1ff) {
        // Transport codes from 0x100 to 0x1ff carry a TLS alert in the low byte: 0x128 gives 0x28,
        // alert 40.
        text = alert_text(static_cast<std::uint8_t>(code & 0xff));
    } else if (code == 0) {
        text = "no error";
    } else {
        text = fmt::format("transport error 0x{:x}", code);
    }
    if (!reason.empty()) {
        text += fmt::format(": {}", reason);
    }
    return text;
}

// A requested finish counts as unsent even when no bytes are left, so a stream that only has to
// end still gets its turn. A failed stream has nothing to send.
bool has_unsent(const StreamState& stream) {
    return !stream.send_error &&
           (stream.sent_offset < stream.end_offset || (stream.fin_requested && !stream.fin_sent));
}

// The not yet sent bytes of a stream, as ngtcp2 vectors into the buffers that stay alive.
std::size_t gather_unsent(const StreamState& stream, ngtcp2_vec* vectors, std::uint64_t& offered) {
    std::size_t count = 0;
    offered = 0;
    // acked_offset moves by whole chunks, so it is the offset of the first chunk kept. With
    // acked_offset 0, chunks of 100 and 50 bytes and sent_offset 120, the first chunk is passed
    // over and the second is offered from its byte 20, which makes 30 bytes.
    std::uint64_t chunk_start = stream.acked_offset;
    for (const auto& chunk : stream.unacked) {
        const std::uint64_t chunk_end = chunk_start + chunk.size();
        if (chunk_end > stream.sent_offset) {
            const std::size_t skip =
                stream.sent_offset > chunk_start ? stream.sent_offset - chunk_start : 0;
            // The vector type wants a non-const pointer, but ngtcp2 only reads stream data through
            // it.
            vectors[count].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
            vectors[count].len = chunk.size() - skip;
            offered += vectors[count].len;
            if (++count == kMaxVectors) {
                break;
            }
        }
        chunk_start = chunk_end;
    }
    return count;
}

// Needs mutex_ held, and leaves stream_bytes_ and flow control credit to the caller.
// front_consumed marks how much of the first chunk was read: with two chunks of 10 bytes and room
// for 15, the first is removed and front_consumed becomes 5 in the second.
std::size_t take_received(StreamState& stream, std::span<std::uint8_t> out) {
    std::size_t copied = 0;
    while (copied < out.size() && !stream.received.empty()) {
        auto& front = stream.received.front();
        const std::size_t n = std::min(out.size() - copied, front.size() - stream.front_consumed);
        std::memcpy(out.data() + copied, front.data() + stream.front_consumed, n);
        copied += n;
        stream.front_consumed += n;
        if (stream.front_consumed == front.size()) {
            stream.received.pop_front();
            stream.front_consumed = 0;
        }
    }
    stream.buffered -= copied;
    return copied;
}

}  // namespace

// ngtcp2's C callbacks, forwarded to the connection. Nothing may unwind through the library.
struct Callbacks {
    static ConnectionCore& core(void* user_data) {
        return *static_cast<ConnectionCore*>(user_data);
    }

    // Turns any exception into an error code, which ngtcp2 returns from the call that ran the
    // callback; from there it reaches handle_error().
    template <typename Fn>
    static int guarded(Fn&& fn) {
        try {
            return fn();
        } catch (...) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        return guarded([&] { return core(user_data).on_handshake_completed(); });
    }
    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t length, void* user_data,
                                void*) {
        return guarded([&] { return core(user_data).on_stream_data(flags, id, data, length); });
    }
    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                        std::uint64_t length, void* user_data, void*) {
        return guarded([&] { return core(user_data).on_acked(id, offset, length); });
    }
    static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
        return guarded([&] { return core(user_data).on_stream_open(id); });
    }
    static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                            void* user_data, void*) {
        // Without this flag the code argument means nothing, so 0 is passed on.
        const bool has_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
        return guarded([&] { return core(user_data).on_stream_close(id, has_code ? code : 0); });
    }
    static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                            void* user_data, void*) {
        return guarded([&] { return core(user_data).on_stream_reset(id, code); });
    }
    // Registered for both kinds of stream, so a wake-up does not tell which kind gained credit;
    // those waiting for either one try again.
    static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
        return guarded([&] { return core(user_data).on_stream_credit(); });
    }
    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                             std::size_t length, void* user_data) {
        return guarded([&] { return core(user_data).on_datagram(data, length); });
    }
    static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
        random_bytes(dest, length);
    }
    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                     std::size_t length, void* user_data) {
        return guarded([&] { return core(user_data).on_new_connection_id(cid, token, length); });
    }
    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        return guarded([&] { return core(user_data).on_retire_connection_id(cid); });
    }
    // Looks conn_ up at the time of the call, because the reference is filled in by the
    // constructor, before conn_ exists.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<ConnectionCore*>(ref->user_data)->conn_;
    }

    // The two roles differ only in how the handshake begins: a client sends the first packet and
    // may be answered with a Retry, a server answers a client's first packet. The cryptographic
    // callbacks come from ngtcp2's helper library, the rest from this struct.
    static ngtcp2_callbacks make(bool client) {
        ngtcp2_callbacks callbacks{};
        if (client) {
            callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
            callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
        } else {
            callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        }
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.handshake_completed = handshake_completed;
        callbacks.recv_stream_data = recv_stream_data;
        callbacks.acked_stream_data_offset = acked_stream_data_offset;
        callbacks.stream_open = stream_open;
        callbacks.stream_close = stream_close;
        callbacks.stream_reset = stream_reset;
        callbacks.extend_max_local_streams_bidi = extend_max_local_streams;
        callbacks.extend_max_local_streams_uni = extend_max_local_streams;
        callbacks.recv_datagram = recv_datagram;
        callbacks.rand = rand;
        callbacks.get_new_connection_id = get_new_connection_id;
        callbacks.remove_connection_id = remove_connection_id;
        return callbacks;
    }

    // These values limit what the peer may send and open. What we may send is set by the
    // parameters the peer announces.
    static ngtcp2_transport_params transport_params(bool client) {
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_stream_data_bidi_local = kStreamWindow;
        params.initial_max_stream_data_bidi_remote = kStreamWindow;
        params.initial_max_stream_data_uni = kStreamWindow;
        params.initial_max_data = kConnectionWindow;
        // Each side accepts only the streams its peer's API can open.
        params.initial_max_streams_bidi = client ? 0 : kIncomingBidiStreams;
        params.initial_max_streams_uni = client ? kIncomingUniStreams : 0;
        params.max_idle_timeout = kIdleTimeout;
        params.max_datagram_frame_size = kMaxDatagramFrame;
        params.max_udp_payload_size = kMaxUdpPayload;
        return params;
    }

    // initial_ts has to come from the clock used for later timestamps. The two maximum windows let
    // the library enlarge receive windows by itself up to those sizes.
    static ngtcp2_settings settings() {
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ts();
        settings.max_window = kMaxConnectionWindow;
        settings.max_stream_window = kMaxStreamWindow;
        return settings;
    }
};

// Leaves TLS and the ngtcp2 object unset; make_client() and make_server() add them before anyone
// else sees the core.
ConnectionCore::ConnectionCore(Strand strand, std::shared_ptr<Link> link,
                               const udp::endpoint& local, const udp::endpoint& remote,
                               bool coalesce_datagrams)
    : strand_(std::move(strand)),
      link_(std::move(link)),
      local_(local),
      remote_(remote),
      coalesce_datagrams_(coalesce_datagrams),
      timer_(strand_) {
    // ngtcp2's path keeps raw pointers to the addresses, so they are copied into members that live
    // as long as the core.
    std::memcpy(&local_address_, local_.data(), local_.size());
    std::memcpy(&remote_address_, remote_.data(), remote_.size());
    path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_address_);
    path_.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_address_);
    path_.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
    conn_ref_.get_conn = Callbacks::get_conn;
    conn_ref_.user_data = this;
    // arm_timer() only ever moves the deadline forward in time, towards now, so it has to start at
    // the far end.
    timer_.expires_at(Clock::time_point::max());
}

// conn_ can still be null if a factory threw while setting up TLS. This body runs before the
// members are destroyed, so tls_ still exists while the library's object that holds its handle is
// freed.
ConnectionCore::~ConnectionCore() {
    if (conn_ != nullptr) {
        ngtcp2_conn_del(conn_);
    }
}

std::shared_ptr<ConnectionCore> ConnectionCore::make_client(Strand strand,
                                                            std::shared_ptr<Link> link,
                                                            const udp::endpoint& local,
                                                            const udp::endpoint& remote,
                                                            const ClientSettings& settings) {
    // Passing false means that a client does not ask ngtcp2 to gather several datagrams into one
    // packet; a server chooses by its settings.
    std::shared_ptr<ConnectionCore> core(
        new ConnectionCore(std::move(strand), std::move(link), local, remote, false));
    core->alpn_ = settings.alpn;
    core->tls_ = TlsSession::client(TlsCredentials::client(), settings.server_name, settings.alpn,
                                    &core->conn_ref_);

    // The client makes up both IDs: dcid addresses the server until the server supplies an ID of
    // its own, scid is the one the server will use for us.
    const ngtcp2_cid dcid = random_cid();
    const ngtcp2_cid scid = random_cid();
    const ngtcp2_callbacks callbacks = Callbacks::make(true);
    ngtcp2_settings quic_settings = Callbacks::settings();
    // The bare count is handed over, so the setting has to be in nanoseconds like ngtcp2's
    // durations.
    quic_settings.handshake_timeout =
        static_cast<ngtcp2_duration>(settings.handshake_timeout.count());
    const ngtcp2_transport_params params = Callbacks::transport_params(true);
    int rv = ngtcp2_conn_client_new(&core->conn_, &dcid, &scid, &core->path_, NGTCP2_PROTO_VER_V1,
                                    &callbacks, &quic_settings, &params, nullptr, core.get());
    if (rv != 0) {
        throw Error(fmt::format("cannot create QUIC connection: {}", ngtcp2_strerror(rv)));
    }
    // TLS was created first with a reference to the connection, and the connection gets its TLS
    // handle only now. Both links must be in place before start() sends or reads anything.
    ngtcp2_conn_set_tls_native_handle(core->conn_, core->tls_.get());
    return core;
}

// Builds the answering side from the header of a client's first packet: its source ID becomes our
// destination ID, and its version is taken over.
std::shared_ptr<ConnectionCore> ConnectionCore::make_server(
    Strand strand, std::shared_ptr<Link> link, const udp::endpoint& local,
    const udp::endpoint& remote, const ngtcp2_pkt_hd& initial,
    std::shared_ptr<TlsCredentials> credentials, const ServerSettings& settings) {
    std::shared_ptr<ConnectionCore> core(new ConnectionCore(
        std::move(strand), std::move(link), local, remote, settings.coalesce_datagrams));
    core->alpn_ = settings.alpn;
    core->tls_ = TlsSession::server(std::move(credentials), settings.alpn, &core->conn_ref_);

    const ngtcp2_cid scid = random_cid();
    const ngtcp2_callbacks callbacks = Callbacks::make(false);
    const ngtcp2_settings quic_settings = Callbacks::settings();
    ngtcp2_transport_params params = Callbacks::transport_params(false);
    // QUIC has the server repeat the destination ID the client first chose; the client compares it
    // and gives up on a mismatch.
    params.original_dcid = initial.dcid;
    params.stateless_reset_token_present = 1;
    random_bytes(params.stateless_reset_token, sizeof(params.stateless_reset_token));
    int rv =
        ngtcp2_conn_server_new(&core->conn_, &initial.scid, &scid, &core->path_, initial.version,
                               &callbacks, &quic_settings, &params, nullptr, core.get());
    if (rv != 0) {
        throw Error(fmt::format("cannot create QUIC connection: {}", ngtcp2_strerror(rv)));
    }
    ngtcp2_conn_set_tls_native_handle(core->conn_, core->tls_.get());
    // The client addresses its first packets to the ID it made up and later ones to scid, so
    // whoever routes packets to this core needs both.
    core->initial_cids_ = {initial.dcid, scid};
    return core;
}

std::vector<ngtcp2_cid> ConnectionCore::initial_connection_ids() const {
    return initial_cids_;
}

// ---- Inputs (strand) ----

void ConnectionCore::start() {
    asio::co_spawn(strand_, timer_loop(), asio::detached);
    // A client's first handshake packet leaves from here, since no received packet or queued data
    // would prompt it.
    flush();
}

// Feeds one packet to ngtcp2, which runs its callbacks inside this call. Ordinary replies wait for
// end_of_batch(), so the caller has to call that after its last packet.
void ConnectionCore::receive(std::span<const std::uint8_t> packet) {
    if (phase_ == Phase::closing) {
        // The peer has not seen our close yet: repeat it, ever more sparingly.
        if (++closing_packets_seen_ >= closing_next_reply_) {
            // Doubling thins out the replies: with the threshold at 4, the 4th, 8th and 16th
            // packets are answered with the close packet.
            closing_next_reply_ *= 2;
            link_->send(close_packet_, remote_);
        }
        return;
    }
    if (!open()) {
        return;
    }
    ngtcp2_pkt_info info{};
    const int rv =
        ngtcp2_conn_read_pkt(conn_, &path_, &info, packet.data(), packet.size(), now_ts());
    if (rv != 0) {
        handle_error(rv);
    }
}

void ConnectionCore::end_of_batch() {
    flush();
}

// Only remembered, because a server may still come up before the handshake times out;
// handle_error() uses it to explain the timeout.
void ConnectionCore::note_connection_refused() {
    refused_seen_ = true;
}

// Retries the one packet the link could not take. flush() writes nothing while that packet is
// kept, so there is at most one and the packets leave in order.
void ConnectionCore::on_writable() {
    if (blocked_packet_.empty()) {
        return;
    }
    if (!open()) {
        blocked_packet_.clear();
        return;
    }
    if (!link_->send(blocked_packet_, remote_)) {
        link_->when_writable(shared_from_this());
        return;
    }
    blocked_packet_.clear();
    flush();
}

asio::awaitable<void> ConnectionCore::timer_loop() {
    auto self = shared_from_this();
    // Checked before every wait too: a release from inside on_timer cancels no wait, and a
    // wait begun after it would never end, holding the connection for good.
    while (phase_ != Phase::released) {
        boost::system::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (phase_ == Phase::released) {
            co_return;
        }
        if (ec) {
            continue;  // re-armed to another time
        }
        // Reset before on_timer(), because arm_timer() ignores a deadline later than the current
        // one: an expired deadline left in place would shut out every new one.
        timer_.expires_at(Clock::time_point::max());
        on_timer();
    }
}

void ConnectionCore::on_timer() {
    switch (phase_) {
        case Phase::handshaking:
        case Phase::established: {
            const ngtcp2_tstamp ts = now_ts();
            // The wake-up may be early, as arm_timer() leaves an older, nearer deadline in place.
            // Then nothing is handled here, and flush() arms the timer for the current deadline.
            if (ngtcp2_conn_get_expiry(conn_) <= ts) {
                if (int rv = ngtcp2_conn_handle_expiry(conn_, ts); rv != 0) {
                    handle_error(rv);
                    return;
                }
            }
            flush();
            return;
        }
        case Phase::closing:
        case Phase::draining:
            if (Clock::now() >= period_end_) {
                release();
            } else {
                // Woken by a deadline that was set before the connection began to close, so wait
                // out the rest of the period.
                arm_timer(period_end_);
            }
            return;
        case Phase::released:
            return;
    }
}

// Moving the timer cancels its pending wait; a later deadline is left alone, since the
// early wake-up costs less than a cancellation after every packet batch.
void ConnectionCore::arm_timer(Clock::time_point when) {
    // With the timer set for 50 ms, a request for 80 ms changes nothing: the wake-up at 50 finds
    // nothing due, and the flush that follows arms it for 80.
    if (when < timer_.expiry()) {
        timer_.expires_at(when);
    }
}

// What one flush carries from packet to packet.
struct ConnectionCore::FlushTurn {
    ngtcp2_path_storage path_storage{};
    ngtcp2_pkt_info info{};
    ngtcp2_tstamp ts = 0;
    std::uint32_t datagram_flags = NGTCP2_WRITE_DATAGRAM_FLAG_NONE;
    // Of send_queue_: the streams before it have nothing left this turn.
    std::size_t next_stream = 0;
    // Stream data or a datagram went out, not only acknowledgements.
    bool sent_payload = false;
};

// Writes packets until ngtcp2 has nothing more to send, its limits stop it or the link is full.
// While a packet is kept for the link it returns at once, and on_writable() resumes the work. The
// plain write at the end of the choice sends handshake data and acknowledgements and also
// completes a packet that the stream or datagram writers left open.
void ConnectionCore::flush() {
    if (!open() || !blocked_packet_.empty()) {
        return;
    }
    FlushTurn turn;
    ngtcp2_path_storage_zero(&turn.path_storage);
    turn.ts = now_ts();
    turn.datagram_flags =
        coalesce_datagrams_ ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : NGTCP2_WRITE_DATAGRAM_FLAG_NONE;

    for (;;) {
        StreamState* stream = next_unsent_stream(turn);
        std::optional<ngtcp2_ssize> nwrite;
        // datagrams_first_ counts the datagrams that were queued before the latest stream write.
        // Until it is down to 0 they go ahead of stream data; after that, streams with something
        // to send go before datagrams.
        if (stream != nullptr && datagrams_first_ == 0) {
            nwrite = write_stream_data(turn, *stream);
        } else if (phase_ == Phase::established && take_datagram()) {
            nwrite = write_datagram(turn);
        } else {
            nwrite = ngtcp2_conn_write_pkt(conn_, &turn.path_storage.path, &turn.info,
                                           packet_.data(), packet_.size(), turn.ts);
        }
        // No packet is complete yet: the data went into one that is still open, or was refused.
        // The next round goes on with the same buffer.
        if (!nwrite) {
            continue;
        }
        if (*nwrite < 0) {
            handle_error(static_cast<int>(*nwrite));
            return;
        }
        if (*nwrite == 0) {
            break;  // congestion or pacing limited, or nothing left to say
        }
        if (!send_packet({packet_.data(), static_cast<std::size_t>(*nwrite)})) {
            break;
        }
    }
    end_flush(turn);
}

// Moves an index rather than removing entries, so the queue stays as it is until end_flush(). The
// same stream comes back until it runs out or is skipped, so streams are served one after another
// within a turn.
StreamState* ConnectionCore::next_unsent_stream(FlushTurn& turn) {
    while (turn.next_stream < send_queue_.size() && !has_unsent(*send_queue_[turn.next_stream])) {
        ++turn.next_stream;
    }
    return turn.next_stream < send_queue_.size() ? send_queue_[turn.next_stream].get() : nullptr;
}

// Offers the stream's unsent bytes and records what ngtcp2 took. An empty result sends flush()
// round again; otherwise it is a packet size, zero or an error.
std::optional<ngtcp2_ssize> ConnectionCore::write_stream_data(FlushTurn& turn,
                                                              StreamState& stream) {
    ngtcp2_vec vectors[kMaxVectors];
    std::uint64_t offered = 0;
    const std::size_t count = gather_unsent(stream, vectors, offered);
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // The finish may go along only if this call reaches the end. With end_offset 1000, sent_offset
    // 400 and 500 bytes offered because the vectors ran out, it waits for a later call.
    if (stream.fin_requested && stream.sent_offset + offered == stream.end_offset) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays -1 when no stream frame was written. 0 is a real result, for a frame that carries
    // nothing but the finish.
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(
        conn_, &turn.path_storage.path, &turn.info, packet_.data(), packet_.size(), &accepted,
        flags, stream.id, vectors, count, turn.ts);
    if (accepted >= 0) {
        turn.sent_payload = true;
        stream.sent_offset += static_cast<std::uint64_t>(accepted);
        // If only part of the bytes fitted, the finish did not go out with them, so fin_sent waits
        // until the end is reached.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream.sent_offset == stream.end_offset) {
            stream.fin_sent = true;
        }
        settle_writers(stream);
    }
    if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        return std::nullopt;
    }
    // Flow control holds this stream back. It is passed over for this turn but keeps its place in
    // send_queue_, as it still has unsent data, so a later flush tries it again.
    if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        ++turn.next_stream;
        return std::nullopt;
    }
    // The failure sets send_error, after which the stream no longer counts as having unsent data
    // and end_flush() takes it out of the queue.
    if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        fail_writers(stream, "stream was stopped by the peer");
        ++turn.next_stream;
        return std::nullopt;
    }
    return nwrite;
}

// Relies on take_datagram() having put one at the front. A datagram that found no room in the open
// packet stays there: that packet goes out, and the next round offers the datagram again.
std::optional<ngtcp2_ssize> ConnectionCore::write_datagram(FlushTurn& turn) {
    auto& datagram = sending_.front();
    ngtcp2_vec vector{datagram.data(), datagram.size()};
    int accepted = 0;
    const ngtcp2_ssize nwrite = ngtcp2_conn_writev_datagram(
        conn_, &turn.path_storage.path, &turn.info, packet_.data(), packet_.size(), &accepted,
        turn.datagram_flags, 0, &vector, 1, turn.ts);
    if (accepted != 0 || nwrite == NGTCP2_ERR_INVALID_ARGUMENT ||
        nwrite == NGTCP2_ERR_INVALID_STATE) {
        // Sent, or refused for its size or by a peer that takes none: either way it must not
        // hold up the datagrams behind it.
        turn.sent_payload = turn.sent_payload || accepted != 0;
        sending_.pop_front();
        // Counts down towards letting streams go again, and stays at 0 for datagrams that were not
        // ahead of a stream write.
        datagrams_first_ -= datagrams_first_ > 0 ? 1 : 0;
    }
    if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT ||
        nwrite == NGTCP2_ERR_INVALID_STATE) {
        return std::nullopt;
    }
    return nwrite;
}

void ConnectionCore::end_flush(const FlushTurn& turn) {
    // Pacing spaces out what the congestion window lets through. Acknowledgements alone need
    // none, and a pacing deadline set after each of them would re-arm and fire the timer for
    // every packet received.
    if (turn.sent_payload) {
        ngtcp2_conn_update_pkt_tx_time(conn_, turn.ts);
    }
    // Streams with data left keep their order and open the next turn. The others clear scheduled,
    // without which schedule() would not queue them again.
    std::erase_if(send_queue_, [](const std::shared_ptr<StreamState>& stream) {
        if (has_unsent(*stream)) {
            return false;
        }
        stream->scheduled = false;
        return true;
    });
    arm_timer(to_time_point(ngtcp2_conn_get_expiry(conn_)));
}

// sending_ belongs to the strand and outbox_ is shared with the senders, so the lock is taken only
// when sending_ has run empty.
bool ConnectionCore::take_datagram() {
    if (!sending_.empty()) {
        return true;
    }
    std::lock_guard lock(mutex_);
    while (!outbox_.empty() && sending_.size() < kDatagramBatch) {
        sending_.push_back(std::move(outbox_.front()));
        outbox_.pop_front();
    }
    return !sending_.empty();
}

bool ConnectionCore::send_packet(std::span<const std::uint8_t> packet) {
    if (link_->send(packet, remote_)) {
        return true;
    }
    // Copied because packet_ is overwritten by the next write, and ngtcp2 already counts this
    // packet as sent.
    blocked_packet_.assign(packet.begin(), packet.end());
    link_->when_writable(shared_from_this());
    return false;
}

// scheduled tells whether the stream is in send_queue_, which keeps it from being queued twice.
void ConnectionCore::schedule(const std::shared_ptr<StreamState>& stream) {
    if (!stream->scheduled) {
        stream->scheduled = true;
        send_queue_.push_back(stream);
    }
}

// A write is done when its bytes have gone into packets, not when they are acknowledged. Writes of
// 100 and 50 bytes end at 100 and 150, so at sent_offset 120 only the first is resolved. One that
// carries the finish also waits for fin_sent.
void ConnectionCore::settle_writers(StreamState& stream) {
    while (!stream.writers.empty()) {
        const auto& writer = stream.writers.front();
        if (writer.end > stream.sent_offset || (writer.fin && !stream.fin_sent)) {
            return;
        }
        writer.waiter->resolve(nullptr);
        stream.writers.pop_front();
    }
}

// The first error stays and is what later writes report too. Once it is set, queue_write() refuses
// new data for this stream.
void ConnectionCore::fail_writers(StreamState& stream, const std::string& text) {
    if (!stream.send_error) {
        stream.send_error = text;
    }
    for (auto& writer : stream.writers) {
        writer.waiter->resolve(std::make_exception_ptr(Error(*stream.send_error)));
    }
    stream.writers.clear();
}

// The strand's half of write(). Each refusal resolves the waiter with an error, since otherwise
// the writing coroutine would wait for good.
void ConnectionCore::queue_write(const std::shared_ptr<StreamState>& stream,
                                 std::vector<std::uint8_t> bytes, bool fin,
                                 std::shared_ptr<Waiter> waiter) {
    if (!open()) {
        waiter->resolve(std::make_exception_ptr(Error(close_reason())));
        return;
    }
    if (stream->send_error) {
        waiter->resolve(std::make_exception_ptr(Error(*stream->send_error)));
        return;
    }
    if (stream->fin_requested) {
        waiter->resolve(std::make_exception_ptr(Error("stream already finished")));
        return;
    }
    // An empty write stores no chunk, but it can still carry the finish or wait for the bytes
    // queued before it.
    if (!bytes.empty()) {
        stream->end_offset += bytes.size();
        stream->unacked.push_back(std::move(bytes));
    }
    stream->fin_requested = fin;
    stream->writers.push_back({stream->end_offset, fin, std::move(waiter)});
    // Datagrams queued before this write leave before it: a relay's documents must reach the
    // peer in the order it sent them, on whichever path each one travels.
    {
        std::lock_guard lock(mutex_);
        while (!outbox_.empty()) {
            sending_.push_back(std::move(outbox_.front()));
            outbox_.pop_front();
        }
    }
    // With five datagrams in sending_, for example, flush() writes all five before it turns to
    // stream data.
    datagrams_first_ = sending_.size();
    // An empty write with no finish, after everything before it was sent, completes here; no later
    // packet might come along to settle it.
    settle_writers(*stream);
    schedule(stream);
    flush();
}

// Returns null when the peer's stream limit is used up, which open_stream() takes as a sign to
// wait; other failures throw. Must run on the strand.
std::shared_ptr<StreamState> ConnectionCore::try_open_stream(bool bidi) {
    if (phase_ != Phase::established) {
        throw Error(is_closed() ? close_reason() : std::string("connection not established"));
    }
    std::int64_t id = -1;
    const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                        : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
        return nullptr;
    }
    if (rv != 0) {
        throw Error(fmt::format("cannot open stream: {}", ngtcp2_strerror(rv)));
    }
    live_streams_.fetch_add(1, std::memory_order_relaxed);
    auto stream = std::make_shared<StreamState>(id);
    // ngtcp2 reports only streams opened by the peer through on_stream_open(), so our own are
    // registered here.
    streams_.emplace(id, stream);
    return stream;
}

// Runs in the handover turn, which flushes once after it.
void ConnectionCore::on_stream_released(const std::shared_ptr<StreamState>& stream) {
    // on_stream_close() or forget_if_done() has already removed the stream, so there is nothing
    // left to tell ngtcp2.
    if (!streams_.contains(stream->id)) {
        return;
    }
    const bool local = ngtcp2_conn_is_local_stream(conn_, stream->id) != 0;
    const bool bidi = ngtcp2_is_bidi_stream(stream->id) != 0;
    bool receive_done = true;
    // A unidirectional stream of our own has no receiving side, so receive_done stays true for it.
    if (bidi || !local) {
        std::lock_guard lock(mutex_);
        receive_done = stream->fin_received || stream->reset_code.has_value();
    }
    if (!receive_done) {
        // Asks the peer to stop sending, since nobody will read the rest.
        ngtcp2_conn_shutdown_stream_read(conn_, stream->id, 0);
    }
    // A unidirectional stream from the peer has no sending half to finish; its state goes now if
    // the receiving side is complete, else when it completes.
    if (!bidi && !local) {
        forget_if_done(stream->id);
        return;
    }
    // A dropped sending half ends cleanly after what was queued, as a finished one would.
    if (!stream->fin_requested && !stream->send_error) {
        stream->fin_requested = true;
        schedule(stream);
    }
}

// Handles in one turn what application threads have queued since the last one. The lists are
// swapped out under the lock and worked on without it, because on_stream_released() and flush()
// take the lock themselves.
void ConnectionCore::take_handover() {
    std::vector<std::pair<std::int64_t, std::uint64_t>> credit;
    std::vector<std::shared_ptr<StreamState>> released;
    bool closed = false;
    {
        std::lock_guard lock(mutex_);
        credit.swap(credit_);
        released.swap(released_);
        // Cleared under the same lock as the swap, so anything added from now on posts a new turn
        // and is not left lying.
        handover_posted_ = false;
        closed = closed_;
    }
    // Once the application has closed the connection, a stream it lets go of must not end
    // cleanly before the close goes out: the peer would take the stream's end for a whole
    // answer.
    if (!open() || closed) {
        return;
    }
    std::uint64_t total = 0;
    // Bytes read count against both windows. 1000 bytes from one stream and 500 from another give
    // each stream its own share back and the connection 1500.
    for (const auto& [id, bytes] : credit) {
        ngtcp2_conn_extend_max_stream_offset(conn_, id, bytes);
        total += bytes;
    }
    ngtcp2_conn_extend_max_offset(conn_, total);
    for (const auto& stream : released) {
        on_stream_released(stream);
    }
    flush();
}

// Ends the connection after an ngtcp2 error. If the peer has closed, the idle or handshake time
// has run out or the connection is to be dropped, no close packet is sent; other errors are
// reported to the peer by close_with().
void ConnectionCore::handle_error(int liberr) {
    switch (liberr) {
        case NGTCP2_ERR_DRAINING:
            enter_draining();
            return;
        case NGTCP2_ERR_IDLE_CLOSE:
            // Must come before release(), which marks the connection closed with a general text;
            // the first text is the one that is kept.
            mark_closed("idle timeout");
            release();
            return;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            // Without a server the first packets were refused; say so, it is the likely cause.
            mark_closed(refused_seen_ ? "handshake timeout (connection refused)"
                                      : "handshake timeout");
            release();
            return;
        case NGTCP2_ERR_DROP_CONN:
            mark_closed("connection dropped");
            release();
            return;
        default:
            break;
    }
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    if (liberr == NGTCP2_ERR_CRYPTO) {
        const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        mark_closed(tls_.failure_text(ngtcp2_conn_get_tls_error(conn_), alert));
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
    } else {
        // ngtcp2 tells only that a callback failed; on_handshake_completed() leaves the actual
        // cause in callback_error_.
        mark_closed(liberr == NGTCP2_ERR_CALLBACK_FAILURE && !callback_error_.empty()
                        ? callback_error_
                        : fmt::format("QUIC error: {}", ngtcp2_strerror(liberr)));
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
    }
    close_with(error);
}

// ngtcp2 forgets the close packet once written, so it is kept for the closing period and
// repeated whenever the peer shows it has not heard it.
void ConnectionCore::close_with(const ngtcp2_connection_close_error& error) {
    // A local close and an error can both lead here; the one that comes second finds the
    // connection no longer open and sends nothing.
    if (!open()) {
        return;
    }
    ngtcp2_path_storage path_storage;
    ngtcp2_path_storage_zero(&path_storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        conn_, &path_storage.path, &info, packet_.data(), packet_.size(), &error, now_ts());
    // Without a close packet there is nothing to repeat, so the closing period is skipped.
    if (n <= 0) {
        release();
        return;
    }
    close_packet_.assign(packet_.data(), packet_.data() + n);
    // A failed send needs no handling: receive() repeats the packet while the peer keeps sending.
    link_->send(close_packet_, remote_);
    phase_ = Phase::closing;
    // QUIC asks for at least three probe timeouts, so that late packets still find the connection:
    // a probe timeout of 100 ms gives 300 ms.
    period_end_ = Clock::now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
    arm_timer(period_end_);
}

// The peer has closed. Its code and reason are kept for the application, and nothing is sent in
// this phase; the timer releases the connection after the period.
void ConnectionCore::enter_draining() {
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn_, &error);
    PeerClose peer;
    peer.application = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    peer.code = error.error_code;
    if (error.reason != nullptr) {
        peer.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
    }
    const std::string text = fmt::format("connection closed by peer ({})",
                                         describe_close(peer.application, peer.code, peer.reason));
    {
        // Stored before mark_closed() wakes anyone, so those who learn of the close from it can
        // already see the peer's code.
        std::lock_guard lock(mutex_);
        peer_close_ = std::move(peer);
    }
    mark_closed(text);
    phase_ = Phase::draining;
    period_end_ = Clock::now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
    arm_timer(period_end_);
}

// The first text wins, and later calls only repeat the wake-ups. That is what close() counts on:
// it sets closed_ on the caller's thread, then runs this on the strand for the stream readers and
// writers, which are reached through strand-owned streams_.
void ConnectionCore::mark_closed(std::string text) {
    std::string reason;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            closed_ = true;
            close_reason_ = std::move(text);
        }
        reason = close_reason_;
        wake_everyone();
        for (auto& [id, stream] : streams_) {
            wake_all(stream->readers);
        }
        outbox_.clear();
    }
    // These datagrams will not be sent any more. sending_ and its count belong to the strand, so
    // they are cleared outside the lock.
    sending_.clear();
    datagrams_first_ = 0;
    for (auto& [id, stream] : streams_) {
        fail_writers(*stream, reason);
    }
}

// The last step, taken once. The phase is set first, so that the timer loop, woken by the cancel,
// sees it and ends, giving up its hold on the core.
void ConnectionCore::release() {
    if (phase_ == Phase::released) {
        return;
    }
    phase_ = Phase::released;
    mark_closed("connection closed");
    blocked_packet_.clear();
    timer_.cancel();
    link_->released(*this);
}

// ---- ngtcp2 callbacks (strand) ----

int ConnectionCore::on_handshake_completed() {
    // Runs inside ngtcp2's packet handling. Without the agreed protocol the handshake is made to
    // fail here, before the connection counts as established.
    if (!tls_.negotiated(alpn_)) {
        callback_error_ = fmt::format("ALPN negotiation failed: peer did not agree on {}", alpn_);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    phase_ = Phase::established;
    std::size_t max_payload = 0;
    if (const auto* params = ngtcp2_conn_get_remote_transport_params(conn_);
        params != nullptr && params->max_datagram_frame_size > kDatagramFrameOverhead) {
        // The peer's limit covers the whole frame, so 3 bytes are taken off: a limit of 1000 gives
        // 997, a limit of 1200 gives 1150 through our own bound. A peer that takes no datagrams
        // leaves it at 0.
        max_payload = static_cast<std::size_t>(std::min<std::uint64_t>(
            kMaxDatagramPayload, params->max_datagram_frame_size - kDatagramFrameOverhead));
    }
    {
        std::lock_guard lock(mutex_);
        established_ = true;
        max_datagram_payload_ = max_payload;
        wake_all(state_waiters_);
    }
    // Called after the lock is gone, which leaves the link free to call the core's locking
    // methods.
    link_->handshake_completed(shared_from_this());
    return 0;
}

int ConnectionCore::on_stream_open(std::int64_t id) {
    live_streams_.fetch_add(1, std::memory_order_relaxed);
    auto stream = std::make_shared<StreamState>(id);
    streams_.emplace(id, stream);
    const bool bidi = ngtcp2_is_bidi_stream(id) != 0;
    std::lock_guard lock(mutex_);
    // Streams and datagrams draw numbers from one counter, so take_arrival() can hand them out in
    // the order they came.
    stream->arrival = ++arrivals_;
    // Index 0 holds unidirectional streams, index 1 bidirectional ones.
    incoming_[bidi].push_back(std::move(stream));
    wake_all(incoming_waiters_[bidi]);
    return 0;
}

int ConnectionCore::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                   std::size_t length) {
    // Data for a stream that is no longer known, or that the application has released, is dropped.
    auto it = streams_.find(id);
    bool discard = it == streams_.end();
    if (!discard) {
        StreamState& stream = *it->second;
        std::lock_guard lock(mutex_);
        discard = stream.released;
        if (!discard && length > 0) {
            stream.received.emplace_back(data, data + length);
            stream.buffered += length;
            // No credit is given for stored bytes until they are read, so a slow reader holds the
            // peer back.
            stream_bytes_ += length;
        }
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
            // Noted for a released stream too, because forget_if_done() waits for it.
            stream.fin_received = true;
        }
        wake_all(stream.readers);
    }
    if (discard && length > 0) {
        // Nobody will read it: give the credit back at once so the peer is not held up.
        ngtcp2_conn_extend_max_stream_offset(conn_, id, length);
        // Both windows are needed: dropped bytes would otherwise use up connection credit for good
        // and slow down the other streams.
        ngtcp2_conn_extend_max_offset(conn_, length);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        // Outside the lock, because forget_if_done() takes mutex_ again.
        receive_side_done(id);
    }
    return 0;
}

// The peer gets credit for another stream as soon as the receiving side of one it opened
// for sending only is complete, not when the library closes it (which the library as
// Debian ships it never did), and our state for it goes when the application has let go too.
void ConnectionCore::receive_side_done(std::int64_t id) {
    if (ngtcp2_is_bidi_stream(id) != 0 || ngtcp2_conn_is_local_stream(conn_, id) != 0) {
        return;
    }
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->stream_credit_returned) {
        return;
    }
    // Keeps on_stream_close() from returning the same credit a second time.
    it->second->stream_credit_returned = true;
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    forget_if_done(id);
}

// Needs both the application's release and the end of the receiving side. Either can come last, so
// both paths call this.
void ConnectionCore::forget_if_done(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) {
        return;
    }
    std::lock_guard lock(mutex_);
    const StreamState& stream = *it->second;
    if (stream.released && (stream.fin_received || stream.reset_code)) {
        streams_.erase(it);
    }
}

// Frees whole chunks only. With chunks of 100 and 50 bytes and 120 acknowledged, the first goes
// and acked_offset becomes 100; the second stays until 150. gather_unsent() depends on this offset
// lying at a chunk's start.
int ConnectionCore::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
    auto it = streams_.find(id);
    if (it == streams_.end()) {
        return 0;
    }
    StreamState& stream = *it->second;
    const std::uint64_t acked_to = offset + length;
    while (!stream.unacked.empty() &&
           stream.acked_offset + stream.unacked.front().size() <= acked_to) {
        stream.acked_offset += stream.unacked.front().size();
        stream.unacked.pop_front();
    }
    return 0;
}

// The stream is taken out of the map, while a stream object of the application may still hold the
// state and read what is buffered.
int ConnectionCore::on_stream_close(std::int64_t id, std::uint64_t code) {
    live_streams_.fetch_sub(1, std::memory_order_relaxed);
    auto it = streams_.find(id);
    if (it == streams_.end()) {
        return 0;
    }
    auto stream = std::move(it->second);
    streams_.erase(it);
    // A stream whose data and finish have all gone out closes without an error; any other fails
    // its pending and later writes.
    if (has_unsent(*stream) || !stream->writers.empty()) {
        fail_writers(*stream, "stream closed");
    }
    stream->unacked.clear();
    {
        std::lock_guard lock(mutex_);
        // Without a finish or an earlier reset the close counts as a reset, so readers do not wait
        // for data that cannot come. Bytes already buffered can still be read first.
        if (!stream->fin_received && !stream->reset_code) {
            stream->reset_code = code;
        }
        wake_all(stream->readers);
    }
    // Lets the peer open another stream in place of this one. For a unidirectional stream this may
    // already have been done when its receiving side ended.
    if (ngtcp2_conn_is_local_stream(conn_, id) == 0) {
        if (ngtcp2_is_bidi_stream(id) != 0) {
            ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        } else if (!stream->stream_credit_returned) {
            ngtcp2_conn_extend_max_streams_uni(conn_, 1);
        }
    }
    return 0;
}

// Unread bytes are thrown away, so a reader sees the reset at once instead of the leftover data.
int ConnectionCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) {
        return 0;
    }
    StreamState& stream = *it->second;
    std::size_t unread = 0;
    {
        std::lock_guard lock(mutex_);
        stream.reset_code = code;
        unread = stream.buffered;
        stream_bytes_ -= unread;
        stream.received.clear();
        stream.front_consumed = 0;
        stream.buffered = 0;
        wake_all(stream.readers);
    }
    // Only the connection gets these bytes back; this stream receives no more data, so its own
    // window no longer matters.
    ngtcp2_conn_extend_max_offset(conn_, unread);
    receive_side_done(id);
    return 0;
}

int ConnectionCore::on_stream_credit() {
    std::lock_guard lock(mutex_);
    // A number instead of a flag: open_stream() compares it with the one it saw before trying, so
    // credit that comes between the attempt and the wait is not missed.
    ++stream_credit_epoch_;
    wake_all(stream_credit_waiters_);
    return 0;
}

// A datagram that does not fit the inbox is dropped without an error, since QUIC does not promise
// delivery of datagrams.
int ConnectionCore::on_datagram(const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    if (inbox_.size() < kInboxLimit && inbox_bytes_ + length <= kInboxBytes) {
        inbox_bytes_ += length;
        inbox_.push_back({++arrivals_, std::vector<std::uint8_t>(data, data + length)});
        wake_all(inbox_waiters_);
        wake_all(incoming_waiters_[0]);
    }
    return 0;
}

// The link learns the ID while ngtcp2 is still making the frame that carries it, so it can route
// packets by that ID before the peer uses it.
int ConnectionCore::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
    cid->datalen = length;
    random_bytes(cid->data, length);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    link_->connection_id_issued(shared_from_this(), *cid);
    return 0;
}

int ConnectionCore::on_retire_connection_id(const ngtcp2_cid* cid) {
    link_->connection_id_retired(*cid);
    return 0;
}

// ---- Application side (any thread) ----

void ConnectionCore::add_credit(std::int64_t id, std::uint64_t bytes) {
    auto entry = std::find_if(credit_.begin(), credit_.end(),
                              [id](const auto& pending) { return pending.first == id; });
    if (entry != credit_.end()) {
        entry->second += bytes;
    } else {
        credit_.emplace_back(id, bytes);
    }
    post_handover();
}

// Needs mutex_ held, which guards the flag. At most one turn is waiting at a time, however many
// reads and datagrams come in before it runs.
void ConnectionCore::post_handover() {
    if (!handover_posted_) {
        handover_posted_ = true;
        asio::post(strand_, [self = shared_from_this()] { self->take_handover(); });
    }
}

// Needs mutex_ held. The readers of single streams are left out, because streams_ belongs to the
// strand; mark_closed() wakes them there.
void ConnectionCore::wake_everyone() {
    wake_all(state_waiters_);
    wake_all(inbox_waiters_);
    wake_all(incoming_waiters_[0]);
    wake_all(incoming_waiters_[1]);
    wake_all(stream_credit_waiters_);
}

asio::awaitable<void> ConnectionCore::wait_established() {
    auto self = shared_from_this();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Tested before closed_, so a connection that was established and has closed since
            // still counts as a success here.
            if (established_) {
                co_return;
            }
            if (closed_) {
                throw Error(close_reason_);
            }
        }
        co_await wait_until(mutex_, state_waiters_, [this] { return established_ || closed_; });
    }
}

// Tries on the strand, and sleeps when the peer's stream limit is reached until credit arrives or
// the connection closes. A caller woken without success, perhaps because another took the credit,
// tries again.
asio::awaitable<std::shared_ptr<StreamState>> ConnectionCore::open_stream(bool bidi) {
    auto self = shared_from_this();
    for (;;) {
        std::uint64_t epoch = 0;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                throw Error(close_reason_);
            }
            // Read before the attempt: credit arriving during it changes the number, and the wait
            // below then ends at once.
            epoch = stream_credit_epoch_;
        }
        auto stream =
            co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, std::shared_ptr<StreamState>)>(
                [this, bidi](auto handler) {
                    asio::post(strand_, [this, bidi, handler = std::move(handler)]() mutable {
                        std::exception_ptr error;
                        std::shared_ptr<StreamState> opened;
                        try {
                            opened = try_open_stream(bidi);
                        } catch (...) {
                            error = std::current_exception();
                        }
                        // The result goes back through the handler's own executor, so the
                        // coroutine does not go on running on the connection's strand.
                        auto executor = asio::get_associated_executor(handler);
                        asio::post(executor, [handler = std::move(handler), error,
                                              opened = std::move(opened)]() mutable {
                            std::move(handler)(error, std::move(opened));
                        });
                    });
                },
                asio::use_awaitable);
        if (stream) {
            co_return stream;
        }
        co_await wait_until(mutex_, stream_credit_waiters_,
                            [this, epoch] { return closed_ || stream_credit_epoch_ != epoch; });
    }
}

// Streams that arrived before the close are still handed out; the close is reported once the queue
// is empty.
asio::awaitable<std::shared_ptr<StreamState>> ConnectionCore::accept_stream(bool bidi) {
    auto self = shared_from_this();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!incoming_[bidi].empty()) {
                auto stream = std::move(incoming_[bidi].front());
                incoming_[bidi].pop_front();
                co_return stream;
            }
            if (closed_) {
                throw Error(close_reason_);
            }
        }
        co_await wait_until(mutex_, incoming_waiters_[bidi],
                            [this, bidi] { return !incoming_[bidi].empty() || closed_; });
    }
}

// Datagrams received before the close can still be taken, as the inbox is looked at before
// closed_.
asio::awaitable<std::vector<std::uint8_t>> ConnectionCore::receive_datagram() {
    auto self = shared_from_this();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!inbox_.empty()) {
                auto datagram = std::move(inbox_.front().bytes);
                inbox_bytes_ -= datagram.size();
                inbox_.pop_front();
                co_return datagram;
            }
            if (closed_) {
                throw Error(close_reason_);
            }
        }
        co_await wait_until(mutex_, inbox_waiters_, [this] { return !inbox_.empty() || closed_; });
    }
}

std::size_t ConnectionCore::received_bytes_waiting() const {
    std::lock_guard lock(mutex_);
    return inbox_bytes_ + stream_bytes_;
}

// Needs mutex_ held. A closed connection counts as an arrival, so that a waiter wakes up and
// take_arrival() can throw the reason.
bool ConnectionCore::arrival_waiting() const {
    return !inbox_.empty() || !incoming_[0].empty() || closed_;
}

bool ConnectionCore::arrival_ready() const {
    std::lock_guard lock(mutex_);
    return arrival_waiting();
}

// Datagrams and unidirectional streams wake the same list, so one waiter sees both.
asio::awaitable<void> ConnectionCore::wait_arrival() {
    auto self = shared_from_this();
    co_await wait_until(mutex_, incoming_waiters_[0], [this] { return arrival_waiting(); });
}

// Takes the older of the first datagram and the first unidirectional stream: a datagram numbered 7
// comes before a stream numbered 8. Throws only when closed with both queues empty.
std::optional<Arrival> ConnectionCore::take_arrival() {
    std::lock_guard lock(mutex_);
    auto& streams = incoming_[0];
    const bool datagram_first =
        !inbox_.empty() && (streams.empty() || inbox_.front().arrival < streams.front()->arrival);
    if (datagram_first) {
        Arrival arrival{std::move(inbox_.front().bytes), nullptr};
        inbox_bytes_ -= arrival.datagram.size();
        inbox_.pop_front();
        return arrival;
    }
    if (!streams.empty()) {
        Arrival arrival{{}, std::move(streams.front())};
        streams.pop_front();
        return arrival;
    }
    if (closed_) {
        throw Error(close_reason_);
    }
    return std::nullopt;
}

// False means the datagram was not queued: not established, closed, too large or the outbox is
// full. True promises no delivery; the datagram may still be dropped.
bool ConnectionCore::send_datagram(std::span<const std::uint8_t> payload) {
    std::lock_guard lock(mutex_);
    if (closed_ || !established_ || payload.size() > max_datagram_payload_ ||
        outbox_.size() >= kOutboxLimit) {
        return false;
    }
    outbox_.emplace_back(payload.begin(), payload.end());
    post_handover();
    return true;
}

std::size_t ConnectionCore::max_datagram_payload() const {
    std::lock_guard lock(mutex_);
    return closed_ ? 0 : max_datagram_payload_;
}

// Returns as much as is there, up to the size of out. 0 means the end of the stream, or that out
// was empty.
asio::awaitable<std::size_t> ConnectionCore::read_some(std::shared_ptr<StreamState> stream,
                                                       std::span<std::uint8_t> out) {
    auto self = shared_from_this();
    if (out.empty()) {
        co_return 0;
    }
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Buffered data comes before the finish and the close, so what arrived earlier is not
            // lost to the reader.
            if (stream->buffered > 0) {
                const std::size_t n = take_received(*stream, out);
                stream_bytes_ -= n;
                add_credit(stream->id, n);
                co_return n;
            }
            if (stream->reset_code) {
                throw Error(fmt::format("stream reset by peer (code {})", *stream->reset_code));
            }
            if (stream->fin_received) {
                co_return 0;
            }
            if (closed_) {
                throw Error(close_reason_);
            }
        }
        co_await wait_until(mutex_, stream->readers, [this, &stream] {
            return stream->buffered > 0 || stream->fin_received || stream->reset_code.has_value() ||
                   closed_;
        });
    }
}

// Takes all or nothing: with 3 bytes buffered and 4 wanted it returns false and consumes none.
// False does not tell whether more can still come.
bool ConnectionCore::try_read_exact(StreamState& stream, std::span<std::uint8_t> out) {
    std::lock_guard lock(mutex_);
    if (stream.buffered < out.size()) {
        return false;
    }
    const std::size_t n = take_received(stream, out);
    stream_bytes_ -= n;
    add_credit(stream.id, n);
    return true;
}

// Completes when the bytes have gone into packets or the stream fails, so the sending limits also
// slow down the writer.
asio::awaitable<void> ConnectionCore::write(std::shared_ptr<StreamState> stream,
                                            std::span<const std::uint8_t> data, bool fin) {
    auto self = shared_from_this();
    // The chunk has to stay in place until the peer acknowledges it, since ngtcp2 may send from it
    // again; the caller's buffer need not last that long.
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [this, &stream, &bytes, fin](auto handler) {
            // Holds the coroutine's continuation; queue_write(), settle_writers() or
            // fail_writers() resolves it on the strand.
            auto waiter = runtime::detail::make_waiter<std::exception_ptr>(std::move(handler));
            asio::post(strand_, [self = shared_from_this(), stream, bytes = std::move(bytes), fin,
                                 waiter = std::move(waiter)]() mutable {
                self->queue_write(stream, std::move(bytes), fin, std::move(waiter));
            });
        },
        asio::use_awaitable);
}

// Called when the application lets go of a stream. The flag makes on_stream_data() drop what still
// arrives, and the rest of the work is left to the strand.
void ConnectionCore::release_stream(std::shared_ptr<StreamState> stream) {
    std::lock_guard lock(mutex_);
    stream->released = true;
    if (stream->buffered > 0) {
        stream_bytes_ -= stream->buffered;
        // Unread bytes count as consumed, since otherwise a dropped stream would keep its part of
        // the connection window.
        add_credit(stream->id, stream->buffered);
        stream->received.clear();
        stream->front_consumed = 0;
        stream->buffered = 0;
    }
    released_.push_back(std::move(stream));
    post_handover();
}

// May be called from any thread. The connection counts as closed when this returns, while the
// close packet is sent later on the strand. After an earlier close it does nothing.
void ConnectionCore::close(std::uint64_t app_error_code, std::string_view reason) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        close_reason_ = fmt::format("connection closed locally ({})",
                                    describe_close(true, app_error_code, reason));
        wake_everyone();
    }
    asio::post(strand_, [self = shared_from_this(), app_error_code, reason = std::string(reason)] {
        // The empty text is not used, because closed_ is already set; the call is there to wake
        // stream readers, fail writers and clear the queued datagrams.
        self->mark_closed({});
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_default(&error);
        ngtcp2_connection_close_error_set_application_error(
            &error, app_error_code, reinterpret_cast<const std::uint8_t*>(reason.data()),
            reason.size());
        // Sends nothing if the connection has stopped being open in the meantime, for instance
        // because the peer closed it first.
        self->close_with(error);
    });
}

bool ConnectionCore::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::string ConnectionCore::close_reason() const {
    std::lock_guard lock(mutex_);
    return close_reason_;
}

std::optional<PeerClose> ConnectionCore::peer_close() const {
    std::lock_guard lock(mutex_);
    return peer_close_;
}

}  // namespace ostrane::quic::detail
