/*
 * Serves the relay's documents over QUIC. An accept loop gives each connection a strand and a
 * QuicConnection, whose reader coroutine answers the authentication line and passes later lines to
 * the session. Once a client is accepted, a writer coroutine takes turns between injected items
 * and paced documents, sending them as datagrams or on streams. Reader, writer and posted calls
 * share the strand, so the outbox, session and flags need no lock; the record's mutex guards what
 * is published there. Cancelling the timer wake_ makes a sleeping coroutine look at that state
 * again.
 */
#include "quic_server.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <span>

#include "control.hpp"
#include "documents.hpp"
#include "logging.hpp"
#include "quic/server.hpp"
#include "server_log.hpp"

namespace ostrane::relay_sim {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using asio::awaitable;
using asio::use_awaitable;
using Strand = asio::strand<asio::any_io_executor>;

// Returns the error code as part of the result instead of throwing it. A cancelled wait on wake_
// is the normal way to be woken here, not a failure.
constexpr auto nothrow = asio::as_tuple(use_awaitable);
// Clients only send short control lines.
constexpr std::size_t kMaxControlLine = 64 * 1024;
// How long a refused client gets to read the refusal and leave before the relay closes.
constexpr auto kRefusalGrace = std::chrono::seconds(30);
constexpr std::string_view kOkReply = R"({"status":"ok"})";
// Unpaced, the writer lets the connection's reader in after this many documents.
constexpr std::uint32_t kUnpacedBatch = 256;
// A datagram the connection cannot queue yet is retried at once this many times (its flush
// runs in between), then after short pauses, so a client that stopped reading costs no core.
constexpr int kBusyRetries = 64;
constexpr auto kRetryPause = std::chrono::microseconds(500);

// A 4-byte big-endian length, then the bytes. The length may lie on purpose.
std::string framed(std::string_view document, std::uint32_t length) {
    // The prefix is written from `length`, not from the document's size. A length of 300 gives the
    // bytes 00 00 01 2c.
    std::string out;
    out.reserve(4 + document.size());
    for (const int shift : {24, 16, 8, 0}) {
        out.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    out.append(document);
    return out;
}

std::string framed(std::string_view document) {
    return framed(document, static_cast<std::uint32_t>(document.size()));
}

// Spaces before the closing brace keep a padded reply valid JSON.
std::string padded(std::string_view json, std::optional<std::size_t> bytes) {
    // kOkReply has 15 characters, so a target of 20 puts five spaces before its brace. A target no
    // larger than the text changes nothing, and the line feed, added later, is not counted.
    std::string line(json);
    if (bytes && *bytes > line.size()) {
        line.insert(line.size() - 1, *bytes - line.size(), ' ');
    }
    return line;
}

// A view without a copy: the text must stay alive and unchanged for as long as the span is used.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An item injected through ConnectionControl. A document gets a true length prefix on its way out,
// while datagram and raw_stream bytes are sent exactly as given; close carries no data.
struct Outgoing {
    enum class Kind { control_text, document, datagram, raw_stream, close } kind;
    std::string data;
};

// One client: a reader for its control stream and, once it is authenticated, a writer that
// owns everything the relay sends, so documents, faults and injected items keep their order.
class QuicConnection final : public ConnectionControl,
                             public std::enable_shared_from_this<QuicConnection> {
  public:
    // Members are initialised in the order of their declaration, so strand_ must stay ahead of
    // wake_, and options_ ahead of session_, which reads it.
    QuicConnection(Strand strand, std::shared_ptr<quic::ServerConnection> connection,
                   std::shared_ptr<const Options> options, std::shared_ptr<Registry> registry,
                   std::shared_ptr<ConnectionRecord> record)
        : strand_(std::move(strand)),
          wake_(strand_),
          connection_(std::move(connection)),
          options_(std::move(options)),
          registry_(std::move(registry)),
          record_(std::move(record)),
          session_(options_->session) {}

    // The coroutines hold shared pointers to this object, so the record is marked as no longer
    // open after those that were started have ended, not at the moment close_now runs.
    ~QuicConnection() override {
        log()->info("conn {}: closed after {} documents", record_->id,
                    record_->documents_sent.load());
        record_->open = false;
        registry_->notify();
    }

    // shared_from_this needs an existing shared_ptr, so this cannot move into the constructor. The
    // pointer handed to run keeps the object alive while the coroutine is suspended.
    void start() { asio::co_spawn(strand_, run(shared_from_this()), log_exception); }

    void send_text(std::string text) override {
        enqueue({Outgoing::Kind::control_text, std::move(text)});
    }
    void send_binary(std::string bytes) override {
        enqueue({Outgoing::Kind::document, std::move(bytes)});
    }
    // Does nothing: a ping has no kind in Outgoing, so the call leaves no trace on this transport.
    void send_ping(std::string /*payload*/) override {}
    // Goes through the outbox, so items queued earlier are sent first. abort skips the outbox and
    // closes as soon as the strand gets to it.
    void close() override { enqueue({Outgoing::Kind::close, {}}); }
    void abort() override {
        asio::post(strand_, [self = shared_from_this()] { self->close_now(1, "abort"); });
    }
    void send_datagram(std::string bytes) override {
        enqueue({Outgoing::Kind::datagram, std::move(bytes)});
    }
    void send_raw_stream(std::string bytes) override {
        enqueue({Outgoing::Kind::raw_stream, std::move(bytes)});
    }

  private:
    // refused means that this item failed while the connection goes on; gone means that nothing
    // more can be sent.
    enum class Delivery { sent, refused, gone };
    // done ends the flow of documents but keeps the writer running for injected items; stop ends
    // the writer.
    enum class Sent { more, done, stop };

    // Posting lets callers be on other threads, as the outbox is touched on the strand alone. The
    // item is pushed before the timer is cancelled, so a woken writer finds it; a writer that was
    // busy sees it before it next sleeps.
    void enqueue(Outgoing item) {
        asio::post(strand_, [self = shared_from_this(), item = std::move(item)]() mutable {
            self->outbox_.push_back(std::move(item));
            self->wake_.cancel();
        });
    }

    // The first call decides the code and reason, and later ones return at once. ended_ is set
    // before the timer is cancelled, so a coroutine that wakes up sees it.
    void close_now(std::uint64_t code, std::string_view reason) {
        if (ended_) {
            return;
        }
        ended_ = true;
        log()->info("conn {}: closing (code {}: {})", record_->id, code, reason);
        connection_->close(code, reason);
        wake_.cancel();
    }

    awaitable<void> run(std::shared_ptr<QuicConnection> self) {
        // co_await is not allowed inside a catch handler, so the message is carried out of it and
        // the waiting is done below.
        std::string error;
        try {
            control_ = co_await connection_->accept_bidi_stream();
        } catch (const quic::Error& e) {
            error = e.what();
        }
        // Even without a control stream the coroutine waits for the end, so that the record still
        // learns how the connection closed.
        if (!control_) {
            log()->info("conn {}: no control stream: {}", record_->id, error);
            co_await until_connection_ends();
            co_return;
        }
        const auto auth = co_await next_line();
        if (!auth) {
            co_await until_connection_ends();
            co_return;
        }
        const Answer answer = authenticate(*auth);
        // The reply is written before the writer starts. An injected control text uses the same
        // stream and so cannot get in front of it.
        co_await write_control(answer.line, answer.finish);
        const bool accepted = answer.accepted;
        if (accepted) {
            asio::co_spawn(strand_, write_loop(self), log_exception);
        } else {
            asio::co_spawn(strand_, refusal_grace(self), log_exception);
        }
        // A refused client's lines are read too, to be recorded but not applied. When an accepted
        // client finishes its control stream this loop ends, while the writer carries on until the
        // connection is over.
        while (const auto line = co_await next_line()) {
            on_line(*line, accepted);
        }
        co_await until_connection_ends();
    }

    // The next control line without its line feed; nothing once the client has finished the
    // stream, the connection has ended, or a line grew too long.
    awaitable<std::optional<std::string>> next_line() {
        // input_ keeps what follows a line feed for the next call. If "a\nb\nc" arrives in one
        // read, two calls return "a" and "b", the second without reading, and "c" waits for its
        // line feed.
        std::array<std::uint8_t, 4096> chunk{};
        for (;;) {
            if (const auto end = input_.find('\n'); end != std::string::npos) {
                std::string line = input_.substr(0, end);
                input_.erase(0, end + 1);
                co_return line;
            }
            // Tested after the search for a line feed, so it applies to one unfinished line and
            // not to several complete ones that arrived together.
            if (input_.size() > kMaxControlLine) {
                log()->info("conn {}: control line over {} bytes", record_->id, kMaxControlLine);
                close_now(1, "control line too long");
                co_return std::nullopt;
            }
            std::size_t n = 0;
            try {
                n = co_await control_->read_some(chunk);
            } catch (const quic::Error&) {
                co_return std::nullopt;
            }
            // The client has finished its stream. Bytes still in input_ without a line feed are
            // not handed out as a line.
            if (n == 0) {
                co_return std::nullopt;
            }
            const std::string_view text(reinterpret_cast<const char*>(chunk.data()), n);
            input_.append(text);
            // Held to the end of this pass and released before the next read, so the coroutine
            // does not suspend while it owns the mutex.
            std::lock_guard lock(record_->mutex);
            record_->control_bytes.append(text);
        }
    }

    // The reader's last step: learns how the connection ended and tells the writer.
    awaitable<void> until_connection_ends() {
        // A client that finished its control stream but not the connection: its end shows
        // in the next accept, which fails once the connection is over.
        while (!connection_->is_closed()) {
            try {
                // Further streams the client opens are accepted and their handles dropped at once;
                // the loop is here for the exception that ends it.
                co_await connection_->accept_bidi_stream();
            } catch (const quic::Error&) {
                break;
            }
        }
        // Set before the timer is cancelled below, because write_loop and refusal_grace test it
        // when they wake up.
        reading_done_ = true;
        if (const auto peer = connection_->peer_close()) {
            std::lock_guard lock(record_->mutex);
            record_->peer_close_code = peer->code;
            record_->peer_close_reason = peer->reason;
        }
        log()->info("conn {}: connection ended: {}", record_->id, connection_->close_reason());
        registry_->notify();
        wake_.cancel();
    }

    void record_line(const std::string& line) {
        {
            std::lock_guard lock(record_->mutex);
            record_->text_frames.push_back(line);
        }
        // The authentication line counts as well, since both authenticate and on_line come through
        // here.
        ++record_->frames_received;
    }

    struct Answer {
        bool accepted;     // the client may subscribe
        std::string line;  // the reply as it goes on the wire
        bool finish;       // the control stream ends after it
    };

    // The reply to the first control line.
    Answer authenticate(const std::string& line) {
        record_line(line);
        const ControlMessage message = parse_control(line);
        const auto& keys = options_->api_keys;
        std::string refusal;
        // The first test that fails picks the message: a subscribe line sent first gets
        // "authentication required" even when refuse_auth is set. With no keys configured the key
        // is not looked at.
        if (message.action != ControlAction::auth) {
            refusal = "authentication required";
        } else if (options_->quic.refuse_auth) {
            refusal = "authentication refused";
        } else if (!keys.empty() &&
                   std::find(keys.begin(), keys.end(), message.api_key) == keys.end()) {
            refusal = "invalid api key";
        }
        // The refusals are the fixed texts above, without quotes or backslashes, so they can go
        // into the JSON unescaped. Doubled braces are literal ones in fmt.
        const std::string reply =
            padded(refusal.empty() ? std::string(kOkReply)
                                   : fmt::format(R"({{"status":"error","message":"{}"}})", refusal),
                   options_->quic.reply_bytes);
        // A reply padded by reply_bytes can be very long, so the log shows its first 200
        // characters, while the record below keeps it whole.
        log()->info("conn {} ({} {}): {} -> {}", record_->id, record_->transport, record_->peer,
                    mask_api_key(line), reply.size() > 200 ? reply.substr(0, 200) + "..." : reply);
        {
            std::lock_guard lock(record_->mutex);
            record_->auth_reply = reply;
        }
        registry_->notify();
        const bool without_newline = options_->quic.reply_without_newline;
        // Without its line feed the reply can only end with the stream; a refusal ends it too.
        return {refusal.empty(), without_newline ? reply : reply + "\n",
                !refusal.empty() || without_newline};
    }

    void on_line(const std::string& line, bool authenticated) {
        record_line(line);
        log()->info("conn {}: control line {}", record_->id, mask_api_key(line));
        if (authenticated) {
            session_.apply(parse_control(line));
            std::lock_guard lock(record_->mutex);
            record_->symbols = session_.symbols();
        }
        registry_->notify();
        // Before the first subscription the writer sleeps without a deadline. Without this call it
        // would not notice that the session now has something to send.
        wake_.cancel();
    }

    // The text is taken by value so that it lives in the coroutine's frame while write_all is
    // suspended. A failure is only logged, and callers learn of a lost connection by other means.
    awaitable<void> write_control(std::string text, bool finish) {
        try {
            co_await control_->write_all(std::string_view(text));
            if (finish) {
                co_await control_->finish();
            }
        } catch (const quic::Error& e) {
            log()->info("conn {}: control write failed: {}", record_->id, e.what());
        }
    }

    awaitable<void> refusal_grace([[maybe_unused]] std::shared_ptr<QuicConnection> self) {
        // wake_ is free for this use because a refused connection has no writer. Further control
        // lines cancel the timer early, hence the loop that compares the clock with the unchanged
        // expiry.
        wake_.expires_after(kRefusalGrace);
        while (!reading_done_ && !ended_ && Clock::now() < wake_.expiry()) {
            co_await wake_.async_wait(nothrow);
        }
        if (!reading_done_) {
            close_now(0, "authentication failed");
        }
    }

    // One unidirectional stream carrying exactly `bytes`.
    awaitable<Delivery> send_stream(std::string bytes) {
        std::string error;
        try {
            auto stream = co_await connection_->open_uni_stream();
            co_await stream->write_all(std::string_view(bytes));
            co_await stream->finish();
        } catch (const quic::Error& e) {
            error = e.what();
        }
        if (error.empty()) {
            co_return Delivery::sent;
        }
        // The exception alone does not tell whether one stream or the whole connection failed;
        // is_closed separates the two.
        if (connection_->is_closed()) {
            co_return Delivery::gone;
        }
        // The client stopped reading it, as it does with a length it refuses.
        log()->info("conn {}: stream not delivered: {}", record_->id, error);
        co_return Delivery::refused;
    }

    awaitable<Delivery> send_datagram_now(std::string_view bytes) {
        // Waiting would not make an oversized datagram fit, so it is refused at once instead of
        // entering the retry loop.
        if (bytes.size() > connection_->max_datagram_payload()) {
            log()->info("conn {}: {}-byte datagram over the limit of {}", record_->id, bytes.size(),
                        connection_->max_datagram_payload());
            co_return Delivery::refused;
        }
        for (int attempt = 0; !connection_->send_datagram(as_bytes(bytes)); ++attempt) {
            if (ended_ || connection_->is_closed()) {
                co_return Delivery::gone;
            }
            // Attempts 0 to 63 yield by posting to the strand, which gives other handlers a turn;
            // from attempt 64 on there is a pause between tries. An early cancel of wake_ merely
            // brings the next try forward.
            if (attempt < kBusyRetries) {
                co_await asio::post(strand_, use_awaitable);
            } else {
                wake_.expires_after(kRetryPause);
                co_await wake_.async_wait(nothrow);
            }
        }
        co_return Delivery::sent;
    }

    // Spreads the configured share of streams evenly over the documents.
    bool stream_turn() {
        // With a share of 0.25 the sum reaches 1 at the fourth document, which takes a stream, and
        // starts again from 0. The tolerance absorbs rounding: ten additions of 0.1 end just below
        // 1 and still count.
        stream_turns_ += options_->quic_stream_share;
        if (stream_turns_ >= 1.0 - 1e-9) {
            stream_turns_ -= 1.0;
            return true;
        }
        return false;
    }

    awaitable<Delivery> send_document(std::optional<MessageKind> kind, const std::string& bytes) {
        // The order of the tests matters: a snapshot or an oversized document short-circuits
        // before stream_turn, so the share is counted over the documents that would fit a
        // datagram. An empty kind does not compare equal to snapshot.
        const bool on_stream = kind == MessageKind::snapshot ||
                               bytes.size() > connection_->max_datagram_payload() || stream_turn();
        const Delivery delivery =
            on_stream ? co_await send_stream(framed(bytes)) : co_await send_datagram_now(bytes);
        if (delivery == Delivery::sent) {
            ++(on_stream ? record_->streams_sent : record_->datagrams_sent);
        }
        co_return delivery;
    }

    // The faults that follow a valid document; false once the connection is gone.
    awaitable<bool> send_fault_streams() {
        const QuicFaults& faults = options_->quic;
        if (faults.big_document && !big_document_sent_) {
            // Set before the attempt, so the document is tried once per connection even if
            // encoding or delivery fails.
            big_document_sent_ = true;
            std::string big;
            if (encode_status_of_size(session_.symbols().front(), session_.last_seq(),
                                      *faults.big_document, big)) {
                log()->info("conn {}: sending a {}-byte document on a stream", record_->id,
                            big.size());
                if (co_await send_stream(framed(big)) == Delivery::gone) {
                    co_return false;
                }
                ++record_->fault_streams_sent;
            }
        }
        // With a period of 3, this follows the counts 3, 6, 9 and so on. document_ still holds the
        // document just sent, so the cut stream is a partial repeat of it.
        if (faults.truncated_every && session_.documents() % *faults.truncated_every == 0) {
            // Alternately cut inside the length field and inside the document.
            const std::size_t keep = truncated_sent_++ % 2 == 0 ? 2 : 4 + document_.size() / 2;
            if (co_await send_stream(framed(document_).substr(0, keep)) == Delivery::gone) {
                co_return false;
            }
            ++record_->fault_streams_sent;
        }
        co_return true;
    }

    awaitable<Sent> send_documents(std::uint32_t n) {
        // Starts as document so that a batch that runs to its full size, or one that never enters
        // the loop, ends in the "keep going" case of the switch below.
        Produced last = Produced::document;
        for (std::uint32_t i = 0; i < n && !ended_; ++i) {
            last = session_.next(document_, Clock::now());
            if (last != Produced::document && last != Produced::malformed) {
                break;
            }
            record_->write_pending = true;
            const Delivery delivery = co_await send_document(session_.last_kind(), document_);
            record_->write_pending = false;
            // Only a lost connection stops the batch. A refused document is still counted below,
            // as the session has already moved past it.
            if (delivery == Delivery::gone) {
                co_return Sent::stop;
            }
            // Counts the document itself, without the 4-byte prefix a stream adds.
            record_->bytes_sent += document_.size();
            // A malformed document has its own counter and skips the fault streams, which are
            // meant to follow valid ones.
            if (last == Produced::malformed) {
                ++record_->malformed_sent;
                continue;
            }
            record_->last_seq = session_.last_seq();
            ++record_->documents_sent;
            if (!co_await send_fault_streams()) {
                co_return Sent::stop;
            }
        }
        switch (last) {
            case Produced::document:
            case Produced::malformed:
            // idle means that nothing is due at this moment, so the writer carries on as it does
            // after a full batch. ended_ is tested because the connection may have been closed
            // while a send was suspended.
            case Produced::idle:
                co_return ended_ ? Sent::stop : Sent::more;
            case Produced::finished:
                log()->info("conn {}: done sending after {} documents", record_->id,
                            session_.documents());
                // Without close_when_done the connection stays open after its last document, and
                // control lines and injected items are still handled.
                if (options_->close_when_done) {
                    close_now(0, "done");
                    co_return Sent::stop;
                }
                co_return Sent::done;
            case Produced::drop:
                log()->info("conn {}: dropping the connection after {} documents", record_->id,
                            session_.documents());
                close_now(0, "drop");
                co_return Sent::stop;
            // Differs from drop in the close code the client sees: 1 here, 0 there.
            case Produced::abort:
                log()->info("conn {}: aborting the connection after {} documents", record_->id,
                            session_.documents());
                close_now(1, "abort");
                co_return Sent::stop;
        }
        co_return Sent::more;
    }

    // False when the connection is over.
    awaitable<bool> send_outgoing(Outgoing& item) {
        Delivery delivery = Delivery::sent;
        switch (item.kind) {
            case Outgoing::Kind::control_text:
                co_await write_control(std::move(item.data), false);
                break;
            case Outgoing::Kind::document:
                delivery = co_await send_stream(framed(item.data));
                break;
            case Outgoing::Kind::datagram:
                delivery = co_await send_datagram_now(item.data);
                break;
            case Outgoing::Kind::raw_stream:
                delivery = co_await send_stream(std::move(item.data));
                break;
            case Outgoing::Kind::close:
                close_now(0, "closed by the relay");
                co_return false;
        }
        // A refused item does not end the writer. The is_closed test also covers control texts,
        // whose write errors write_control logs but does not return.
        co_return delivery != Delivery::gone && !connection_->is_closed();
    }

    awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<QuicConnection> self) {
        Pacer pacer(options_->rate, options_->burst);
        bool done = false;
        while (!ended_) {
            // Injected items come before documents and are looked for between batches, so one that
            // arrives during a batch waits for that batch to finish.
            if (!outbox_.empty()) {
                Outgoing item = std::move(outbox_.front());
                outbox_.pop_front();
                if (!co_await send_outgoing(item)) {
                    break;
                }
                continue;
            }
            if (reading_done_) {
                break;
            }
            const auto now = Clock::now();
            const bool sending = !done && session_.subscribed();
            if (sending) {
                // Unpaced, a burst of 1 still gives batches of 256, and a burst of 1000 gives
                // 1000. Paced, n may be 0, and the loop goes on to sleep.
                const std::uint32_t n =
                    pacer.unpaced() ? std::max(options_->burst, kUnpacedBatch) : pacer.due(now);
                record_->publish_schedule(pacer, options_->session.count);
                if (n > 0) {
                    const Sent result = co_await send_documents(n);
                    if (result == Sent::stop) {
                        break;
                    }
                    done = result == Sent::done;
                    if (pacer.unpaced()) {
                        // Sends may complete without suspending, so an unpaced writer could hold
                        // the strand for long stretches. Posting here lets waiting control lines
                        // and injected items run.
                        co_await asio::post(strand_, use_awaitable);
                    }
                    continue;
                }
            }
            // Without paced documents to send there is no deadline, and the writer sleeps until
            // wake_ is cancelled. Nothing suspends between the tests above and this wait, so a
            // change made on the strand cannot slip in unnoticed.
            wake_.expires_at(sending && !pacer.unpaced() ? pacer.next_due()
                                                         : Clock::time_point::max());
            co_await wake_.async_wait(nothrow);
        }
    }

    Strand strand_;
    asio::steady_timer wake_;  // the writer sleeps on it; cancelled to wake it early
    std::shared_ptr<quic::ServerConnection> connection_;
    // Null until the client opens its first bidirectional stream; the reader and writer start
    // using it after that.
    std::shared_ptr<quic::Stream> control_;
    std::shared_ptr<const Options> options_;
    std::shared_ptr<Registry> registry_;
    std::shared_ptr<ConnectionRecord> record_;
    // The reader applies control lines to it and the writer draws documents from it, both on the
    // strand.
    Session session_;
    std::deque<Outgoing> outbox_;
    std::string input_;     // control bytes not yet split into lines
    std::string document_;  // reused for every document
    double stream_turns_ = 0;
    bool big_document_sent_ = false;
    std::uint64_t truncated_sent_ = 0;
    bool ended_ = false;         // this side closed the connection
    bool reading_done_ = false;  // the connection is over
};

}  // namespace

// Shared by QuicServer and its accept loop, so the loop can finish safely after the QuicServer
// object is gone.
struct QuicServer::State {
    State(asio::any_io_executor ex, udp::endpoint ep, std::shared_ptr<const Options> o,
          std::shared_ptr<Registry> r)
        : executor(std::move(ex)),
          endpoint(std::move(ep)),
          options(std::move(o)),
          registry(std::move(r)) {}

    asio::any_io_executor executor;
    udp::endpoint endpoint;
    std::shared_ptr<const Options> options;
    std::shared_ptr<Registry> registry;
    // Null until start, which is how stop knows that there is nothing to close.
    std::unique_ptr<quic::Server> server;

    static awaitable<void> accept_loop(std::shared_ptr<State> state);
};

awaitable<void> QuicServer::State::accept_loop(std::shared_ptr<State> state) {
    for (;;) {
        std::shared_ptr<quic::ServerConnection> accepted;
        try {
            accepted = co_await state->server->accept();
        } catch (const quic::Error&) {
            co_return;  // the server was closed
        }
        // The address is read here because the connection is moved away in the next statement.
        auto record = state->registry->add("quic", endpoint_text(accepted->remote_endpoint()));
        auto connection = std::make_shared<QuicConnection>(asio::make_strand(state->executor),
                                                           std::move(accepted), state->options,
                                                           state->registry, record);
        // Set before start, so the record already leads to the connection when its coroutine
        // begins to run.
        record->control = connection;
        connection->start();
    }
}

QuicServer::QuicServer(asio::any_io_executor executor, udp::endpoint endpoint,
                       std::shared_ptr<const Options> options, std::shared_ptr<Registry> registry)
    : state_(std::make_shared<State>(std::move(executor), std::move(endpoint), std::move(options),
                                     std::move(registry))) {}

QuicServer::~QuicServer() {
    stop();
}

void QuicServer::start() {
    quic::ServerOptions options;
    // The paths are taken from the options at this point, so a certificate made at start-up has to
    // be in place, and its paths set, before this call.
    options.cert_file = state_->options->cert_file.string();
    options.key_file = state_->options->key_file.string();
    options.alpn = std::string(kQuicAlpn);
    options.coalesce_datagrams = state_->options->quic_coalesce;
    state_->server = std::make_unique<quic::Server>(state_->executor, state_->endpoint, options);
    // Replaces the requested endpoint with the bound one. If port 0 was asked for, local_endpoint
    // and url report the real port from here on.
    state_->endpoint = state_->server->local_endpoint();
    asio::co_spawn(state_->executor, State::accept_loop(state_), log_exception);
}

void QuicServer::stop() {
    if (state_->server) {
        // Closing makes the pending accept throw, which ends the accept loop and releases its
        // share of the state.
        state_->server->close();
    }
}

udp::endpoint QuicServer::local_endpoint() const {
    return state_->endpoint;
}

std::string QuicServer::url() const {
    return "quic://" + endpoint_text(state_->endpoint);
}

}  // namespace ostrane::relay_sim
