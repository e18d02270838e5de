#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session.hpp"

// Every client connection the simulator accepted, with what it received and sent, readable
// from any thread while the connections run on theirs.
namespace ostrane::relay_sim {

// A copy of one connection's record at one moment.
struct ConnectionInfo {
    std::uint64_t id = 0;
    std::string transport;  // "ws", "wss", "quic"
    std::string peer;       // client address
    std::string target;     // HTTP request target, API key masked
    int http_status = 0;    // 101 when upgraded; 400, 401 or 404 when refused; 0 before
    bool open = true;
    std::vector<std::string> symbols;  // subscribed, in order
    // Text frames from the client, or its QUIC control lines without their line feeds.
    std::vector<std::string> text_frames;
    std::vector<std::string> ping_payloads;  // WebSocket ping frames from the client
    std::vector<std::string> pong_payloads;  // WebSocket pong frames from the client
    std::uint64_t frames_received = 0;       // text and binary frames
    std::uint64_t documents_sent = 0;        // valid documents completely written
    std::uint64_t malformed_sent = 0;
    std::uint64_t bytes_sent = 0;  // payload bytes of documents and malformed ones
    std::uint64_t last_seq = 0;
    // QUIC: every byte the client wrote on its control stream, the reply to its
    // authentication line (without the line feed), documents by how they travelled (a
    // document that fails to go out as a datagram is not counted), the streams sent broken on
    // purpose, and the client's CONNECTION_CLOSE once it has closed.
    std::string control_bytes;
    std::string auth_reply;
    std::uint64_t datagrams_sent = 0;
    std::uint64_t streams_sent = 0;
    std::uint64_t fault_streams_sent = 0;
    std::optional<std::uint64_t> peer_close_code;
    std::string peer_close_reason;
    // Back-pressure: a document write that has not completed, the bytes the kernel still
    // holds for the client, and the documents the rate schedule expected out by now but that
    // are not written yet (0 when unpaced).
    bool write_pending = false;
    std::uint64_t send_queue_bytes = 0;
    std::uint64_t documents_overdue = 0;
};

// How the simulator reaches into a running connection; every call is posted to the
// connection's own executor.
class ConnectionControl {
  public:
    virtual ~ConnectionControl() = default;
    virtual void send_text(std::string text) = 0;
    virtual void send_binary(std::string bytes) = 0;
    virtual void send_ping(std::string payload) = 0;
    virtual void close() = 0;  // a close frame, then the end of the connection
    virtual void abort() = 0;  // the end of the connection without a close frame
    // QUIC only; other transports ignore them. One datagram as it is, and one unidirectional
    // stream carrying exactly these bytes (no length prefix is added).
    virtual void send_datagram(std::string /*bytes*/) {}
    virtual void send_raw_stream(std::string /*bytes*/) {}
};

// One connection's shared record. Counters are atomics written by the connection alone; the
// rest sits behind the mutex.
struct ConnectionRecord {
    ConnectionRecord(std::uint64_t id, std::string transport, std::string peer);

    ConnectionInfo info() const;
    // Keeps the writer's schedule as it stood at its first burst (later calls change
    // nothing), for the documents-behind-schedule figure.
    void publish_schedule(const Pacer& schedule, std::optional<std::uint64_t> limit);

    const std::uint64_t id;
    const std::string transport;
    const std::string peer;

    std::atomic<std::uint64_t> frames_received{0};
    std::atomic<std::uint64_t> documents_sent{0};
    std::atomic<std::uint64_t> malformed_sent{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> last_seq{0};
    std::atomic<std::uint64_t> datagrams_sent{0};
    std::atomic<std::uint64_t> streams_sent{0};
    std::atomic<std::uint64_t> fault_streams_sent{0};
    std::atomic<bool> write_pending{false};
    std::atomic<bool> open{true};
    std::atomic<int> socket{-1};  // for the kernel's send-queue figure; -1 once closed

    mutable std::mutex mutex;
    std::string target;
    int http_status = 0;
    std::vector<std::string> symbols;
    std::vector<std::string> text_frames;
    std::vector<std::string> ping_payloads;
    std::vector<std::string> pong_payloads;
    std::string control_bytes;
    std::string auth_reply;
    std::optional<std::uint64_t> peer_close_code;
    std::string peer_close_reason;
    std::optional<Pacer> pacer;
    std::optional<std::uint64_t> document_limit;
    std::weak_ptr<ConnectionControl> control;
};

class Registry {
  public:
    std::shared_ptr<ConnectionRecord> add(std::string transport, std::string peer);
    std::vector<std::shared_ptr<ConnectionRecord>> all() const;
    std::shared_ptr<ConnectionRecord> find(std::uint64_t id) const;

    // Wakes wait_until callers early; they also look again every few milliseconds, so
    // counters need no notification.
    void notify();
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<ConnectionRecord>> records_;
    std::uint64_t next_id_ = 1;
};

}  // namespace ostrane::relay_sim
