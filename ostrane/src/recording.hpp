#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "book.hpp"
#include "ibkr_items.hpp"
#include "l2_types.hpp"
#include "luld.hpp"
#include "result.hpp"

// Recordings of what a session received: a file of relay documents with their receive times
// (docs/recording-format.md), the reader that never trusts one, and the recorder that writes
// one beside a live feed without ever holding the feed up.
namespace ostrane::recording {

inline constexpr std::string_view kMagic = "OSTREC\r\n";
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderBytes = 12;        // magic, version
inline constexpr std::size_t kRecordHeaderBytes = 12;  // document length, receive time
// No relay document comes near this; a length beyond it is damage, not data.
inline constexpr std::uint32_t kMaxDocumentBytes = 16U << 20;

// The depth-status text, as an item of its own kind.
struct DepthStatusText {
    std::string message;

    bool operator==(const DepthStatusText&) const = default;
};

// One item of a session's six channels. (An empty company line has no relay document and is
// not recorded.)
using Item = std::variant<book::DepthUpdate, ibkr::TradeUpdate, ibkr::RtVolumeUpdate,
                          ibkr::CompanyInfo, DepthStatusText, luld::LuldUpdate>;

// The relay message a relay would have sent for the item: the same book, tape and figures
// once the viewer converts it back.
l2_types::L2Message to_message(const Item& item, std::string_view symbol);

// Appends the envelope as the relay writes it: one map with str keys, `seq` and `type` first.
void encode_envelope(const l2_types::L2Envelope& envelope, std::string& out);

void append_file_header(std::string& out);
void append_record(std::string& out, std::uint64_t receive_ns, std::string_view document);

// Nanoseconds since the Unix epoch, the receive time of a record.
std::uint64_t now_ns();

struct Record {
    std::uint64_t receive_ns = 0;
    l2_types::L2Envelope envelope;
};

// Where and why a reader stopped before the end of the file.
struct Damage {
    std::uint64_t offset = 0;  // byte offset of the record that could not be read
    std::uint64_t index = 0;   // its index; the records before it were all read
    std::string reason;

    // "<reason> at byte <offset> (record <index>)"
    std::string text() const;
};

class Reader {
  public:
    // Opens the file and checks its header; an error text says why it is not a recording.
    static Result<Reader> open(const std::filesystem::path& path);

    // The next record; nothing at the end of the file or at damage (then damage() says where).
    std::optional<Record> next();
    const std::optional<Damage>& damage() const { return damage_; }
    std::uint64_t records_read() const { return index_; }

  private:
    Reader() = default;
    // Up to `size` bytes; fewer only at the end of the file.
    std::size_t read_some(void* into, std::size_t size);

    struct Close {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Close> file_;
    std::uint64_t offset_ = kHeaderBytes;
    std::uint64_t index_ = 0;
    std::optional<Damage> damage_;
    std::vector<std::uint8_t> document_;
};

struct Summary {
    std::string path;
    std::uint64_t records = 0;  // written to the file
    std::uint64_t dropped = 0;  // refused by a full buffer or lost to a failed write
};

// The record of an item as the recorder writes it: the relay document the item's relay would
// have sent with `seq` and `symbol`, encoded straight from the item (the same bytes as
// encode_envelope of to_message) behind its record header.
// record_bound() is at least the size of what write_record() writes at `at`; it returns the end.
std::size_t record_bound(const Item& item, std::string_view symbol);
char* write_record(char* at, std::uint64_t receive_ns, std::uint64_t seq, std::string_view symbol,
                   const Item& item);

// Writes the items a session receives to a recording file. The feed encodes each record
// straight into a byte buffer of its own, or counts the item as dropped when that buffer is
// full, and hands the buffer to a thread of the recorder's own once it is half full or the
// thread asks for it; it never takes a lock the thread holds, so a slow file never holds it
// up. The thread writes at least four times a second (when the feed is quiet it collects the
// buffer itself) and syncs to disk once a second, so a crash loses at most the last second.
// One recorder serves the whole program and records one file at a time.
class Recorder {
  public:
    // Each of the two buffers holds `buffer_bytes`: about 75,000 depth records by default.
    static constexpr std::size_t kBufferBytes = 8U << 20;

    explicit Recorder(std::size_t buffer_bytes = kBufferBytes);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The one check the feed makes while nothing is recorded.
    bool active() const noexcept { return active_.load(std::memory_order_relaxed); }

    // Records the item with the current time; never waits for the file.
    void offer(const Item& item);
    // The symbol the following items belong to.
    void set_symbol(std::string symbol);

    // Creates the file (mode 0600, never through a symbolic link) and starts recording into
    // it; fails when the file cannot be created or a recording is already running.
    Result<void> start(const std::filesystem::path& path);
    // Writes what is buffered, closes the file and says what it holds; nothing when idle.
    std::optional<Summary> stop();
    // The running recording, if any, with the records written so far. Never waits for the
    // file, not even while a stop writes out the last buffer.
    std::optional<Summary> status() const;

  private:
    struct Buffer {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        std::uint64_t records = 0;
    };
    // Who holds `handed_`: an empty buffer the feed may swap its own for, or a full one the
    // writer is to write.
    enum class Slot { empty, full };

    // Under feed_mutex_: gives the writer the feed's buffer if the slot is free; true if so.
    bool hand_over();
    void wake_writer();
    void write_loop();
    // Writes the buffer in the slot, if full, and frees the slot; false once the file failed.
    bool write_handed(bool failed, const std::string& path);

    const std::size_t capacity_;
    std::atomic<bool> active_{false};
    // Serialises start and stop.
    std::mutex control_;

    // The feed's: its producers take turns here. The writer takes it only to collect a
    // buffer the feed has not handed over, which happens when the feed is quiet.
    std::mutex feed_mutex_;
    Buffer filling_;
    std::string symbol_;
    std::uint64_t next_seq_ = 1;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> collect_{false};  // the writer asks for the buffer at the next item

    // Between the feed and the writer.
    Buffer handed_;
    std::atomic<Slot> slot_{Slot::empty};
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // under wake_mutex_

    // What status() reports, apart from the feed.
    mutable std::mutex status_mutex_;
    std::optional<std::string> path_;  // while a recording runs
    std::uint64_t lost_ = 0;           // lost to a failed write
    std::atomic<std::uint64_t> records_{0};

    int fd_ = -1;  // the writer's
    std::thread writer_;
};

}  // namespace ostrane::recording
