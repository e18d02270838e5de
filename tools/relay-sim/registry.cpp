/*
 * Keeps a live record per connection and lets other threads read it, list it or wait on it.
 * Registry hands out shared pointers, so a caller goes on seeing the same record the connection
 * updates, while info() turns it into a plain copy. The registry's mutex covers the list and the
 * id counter; each record's own mutex covers its non-atomic fields, and no function here holds
 * both.
 */
#include "registry.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace ostrane::relay_sim {

ConnectionRecord::ConnectionRecord(std::uint64_t id_, std::string transport_, std::string peer_)
    : id(id_), transport(std::move(transport_)), peer(std::move(peer_)) {}

ConnectionInfo ConnectionRecord::info() const {
    ConnectionInfo out;
    out.id = id;
    out.transport = transport;
    out.peer = peer;
    // The counters are loaded one by one before the lock, so under traffic they may come from
    // slightly different moments.
    out.open = open.load();
    out.frames_received = frames_received.load();
    out.documents_sent = documents_sent.load();
    out.malformed_sent = malformed_sent.load();
    out.bytes_sent = bytes_sent.load();
    out.last_seq = last_seq.load();
    out.datagrams_sent = datagrams_sent.load();
    out.streams_sent = streams_sent.load();
    out.fault_streams_sent = fault_streams_sent.load();
    out.write_pending = write_pending.load();
    if (const int fd = socket.load(); fd >= 0) {
        int queued = 0;
        // If the query fails, the figure stays 0.
        if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) {
            out.send_queue_bytes = static_cast<std::uint64_t>(queued);
        }
    }
    std::lock_guard lock(mutex);
    out.target = target;
    out.http_status = http_status;
    out.symbols = symbols;
    out.text_frames = text_frames;
    out.ping_payloads = ping_payloads;
    out.pong_payloads = pong_payloads;
    out.control_bytes = control_bytes;
    out.auth_reply = auth_reply;
    out.peer_close_code = peer_close_code;
    out.peer_close_reason = peer_close_reason;
    // A closed connection reports 0 overdue. With 120 documents expected, a limit of 100 and 90
    // sent, the result is 10.
    if (pacer && out.open) {
        std::uint64_t expected = pacer->expected_by(Clock::now());
        if (document_limit) {
            expected = std::min(expected, *document_limit);
        }
        // The comparison keeps the unsigned subtraction from wrapping when the writer is ahead of
        // schedule.
        out.documents_overdue = expected > out.documents_sent ? expected - out.documents_sent : 0;
    }
    return out;
}

void ConnectionRecord::publish_schedule(const Pacer& schedule, std::optional<std::uint64_t> limit) {
    std::lock_guard lock(mutex);
    if (!pacer) {
        pacer = schedule;
        document_limit = limit;
    }
}

std::shared_ptr<ConnectionRecord> Registry::add(std::string transport, std::string peer) {
    std::lock_guard lock(mutex_);
    // Taking the id under the lock keeps records_ in ascending id order.
    auto record =
        std::make_shared<ConnectionRecord>(next_id_++, std::move(transport), std::move(peer));
    records_.push_back(record);
    changed_.notify_all();
    return record;
}

std::vector<std::shared_ptr<ConnectionRecord>> Registry::all() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::shared_ptr<ConnectionRecord> Registry::find(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
        if (r->id == id) {
            return r;
        }
    }
    return nullptr;
}

void Registry::notify() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

bool Registry::wait_until(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Runs without mutex_ held, so the condition may itself call all() or find().
        if (condition()) {
            return true;
        }
        std::unique_lock lock(mutex_);
        // A notification arriving between the check and this wait is missed, but the 5 ms cap
        // bounds the delay.
        if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                             std::chrono::milliseconds(5))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            // One last check catches a change made during the final wait.
            return condition();
        }
    }
}

}  // namespace ostrane::relay_sim
