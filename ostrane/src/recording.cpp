#include "recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <system_error>

#include "logging.hpp"
#include "msgpack/writer.hpp"

namespace ostrane::recording {
namespace {

spdlog::logger& log() {
    static const auto logger = logging::get("ostrane::recording");
    return *logger;
}

void put_be(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>(value >> shift));
    }
}

std::uint64_t get_be(const std::uint8_t* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

std::string_view side_text(book::Side side) {
    return side == book::Side::Bid ? "bid" : "ask";
}

std::int32_t operation_code(book::DepthOperation operation) {
    return static_cast<std::int32_t>(operation);
}

void field(msgpack::Writer& w, std::string_view key, std::string_view text) {
    w.str(key);
    w.str(text);
}

void field(msgpack::Writer& w, std::string_view key, double value) {
    w.str(key);
    w.f64(value);
}

void field(msgpack::Writer& w, std::string_view key, std::int64_t value) {
    w.str(key);
    w.integer(value);
}

void header(msgpack::Writer& w, std::uint32_t fields, std::uint64_t seq, std::string_view type,
            std::string_view symbol) {
    w.map(fields + 3);
    w.str("seq");
    w.uint(seq);
    field(w, "type", type);
    field(w, "symbol", symbol);
}

void snapshot_rows(msgpack::Writer& w, const std::vector<l2_types::SnapshotEntry>& rows) {
    w.array(static_cast<std::uint32_t>(rows.size()));
    for (const auto& row : rows) {
        w.map(5);
        field(w, "position", std::int64_t{row.position});
        field(w, "side", row.side);
        field(w, "price", row.price);
        field(w, "size", row.size);
        field(w, "exchange", row.exchange);
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string error_text(int error) {
    return std::system_category().message(error);
}

}  // namespace

l2_types::L2Message to_message(const Item& item, std::string_view symbol) {
    const std::string name(symbol);
    struct Convert {
        const std::string& symbol;
        l2_types::L2Message operator()(const book::DepthUpdate& d) const {
            return l2_types::Depth{symbol,
                                   d.position,
                                   operation_code(d.operation),
                                   std::string(side_text(d.side)),
                                   d.price,
                                   d.size,
                                   d.exchange};
        }
        l2_types::L2Message operator()(const ibkr::TradeUpdate& t) const {
            return l2_types::Trade{symbol, t.time, t.price, t.size, t.exchange};
        }
        l2_types::L2Message operator()(const ibkr::RtVolumeUpdate& v) const {
            return l2_types::RtVolume{symbol, v.total_volume, v.vwap};
        }
        l2_types::L2Message operator()(const ibkr::CompanyInfo& c) const {
            return l2_types::ContractInfo{symbol, c.long_name, c.industry, c.category};
        }
        l2_types::L2Message operator()(const DepthStatusText& s) const {
            return l2_types::DepthStatus{symbol, s.message};
        }
        l2_types::L2Message operator()(const luld::LuldUpdate& b) const {
            return l2_types::Luld{symbol, b.limit_up, b.limit_down, std::nullopt};
        }
    };
    return std::visit(Convert{name}, item);
}

void encode_envelope(const l2_types::L2Envelope& envelope, std::string& out) {
    msgpack::Writer w(out);
    const std::uint64_t seq = envelope.seq;
    struct Encode {
        msgpack::Writer& w;
        std::uint64_t seq;
        void operator()(const l2_types::Depth& d) const {
            header(w, 6, seq, "depth", d.symbol);
            field(w, "position", std::int64_t{d.position});
            field(w, "operation", std::int64_t{d.operation});
            field(w, "side", d.side);
            field(w, "price", d.price);
            field(w, "size", d.size);
            field(w, "exchange", d.exchange);
        }
        void operator()(const l2_types::Trade& t) const {
            header(w, 4, seq, "trade", t.symbol);
            field(w, "time", t.time);
            field(w, "price", t.price);
            field(w, "size", t.size);
            field(w, "exchange", t.exchange);
        }
        void operator()(const l2_types::RtVolume& v) const {
            header(w, 2, seq, "rt_volume", v.symbol);
            field(w, "total_volume", v.total_volume);
            field(w, "vwap", v.vwap);
        }
        void operator()(const l2_types::ContractInfo& c) const {
            header(w, 3, seq, "contract_info", c.symbol);
            field(w, "long_name", c.long_name);
            field(w, "industry", c.industry);
            field(w, "category", c.category);
        }
        void operator()(const l2_types::Snapshot& s) const {
            header(w, 2, seq, "snapshot", s.symbol);
            w.str("bids");
            snapshot_rows(w, s.bids);
            w.str("asks");
            snapshot_rows(w, s.asks);
        }
        void operator()(const l2_types::DepthStatus& s) const {
            header(w, 1, seq, "depth_status", s.symbol);
            field(w, "message", s.message);
        }
        void operator()(const l2_types::Luld& b) const {
            header(w, b.indicator ? 3 : 2, seq, "luld", b.symbol);
            field(w, "limit_up", b.limit_up);
            field(w, "limit_down", b.limit_down);
            if (b.indicator) {
                field(w, "indicator", *b.indicator);
            }
        }
    };
    std::visit(Encode{w, seq}, envelope.body);
}

void append_file_header(std::string& out) {
    out.append(kMagic);
    put_be(out, kFormatVersion, 4);
}

void append_record(std::string& out, std::uint64_t receive_ns, std::string_view document) {
    put_be(out, document.size(), 4);
    put_be(out, receive_ns, 8);
    out.append(document);
}

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::string Damage::text() const {
    return fmt::format("{} at byte {} (record {})", reason, offset, index);
}

Result<Reader> Reader::open(const std::filesystem::path& path) {
    Reader reader;
    reader.file_.reset(std::fopen(path.c_str(), "rbe"));
    if (!reader.file_) {
        return fail(fmt::format("Cannot open recording {}: {}", path.string(), error_text(errno)));
    }
    std::array<std::uint8_t, kHeaderBytes> header{};
    const std::size_t got = std::fread(header.data(), 1, header.size(), reader.file_.get());
    const std::size_t compared = std::min(got, kMagic.size());
    if (got == 0 || std::memcmp(header.data(), kMagic.data(), compared) != 0) {
        return fail(fmt::format("{} is not an Ostrane recording (wrong magic)", path.string()));
    }
    if (got < kHeaderBytes) {
        return fail(fmt::format("{} is truncated inside its header ({} of {} bytes)", path.string(),
                                got, kHeaderBytes));
    }
    const auto version = get_be(header.data() + kMagic.size(), 4);
    if (version == 0 || version > kFormatVersion) {
        return fail(fmt::format(
            "{} has recording format version {}; this program reads version {} and older",
            path.string(), version, kFormatVersion));
    }
    return reader;
}

std::size_t Reader::read_some(void* into, std::size_t size) {
    return std::fread(into, 1, size, file_.get());
}

std::optional<Record> Reader::next() {
    if (!file_ || damage_) {
        return std::nullopt;
    }
    auto stop = [this](std::string reason) -> std::optional<Record> {
        damage_ = Damage{offset_, index_, std::move(reason)};
        return std::nullopt;
    };
    std::array<std::uint8_t, kRecordHeaderBytes> head{};
    const std::size_t got = read_some(head.data(), head.size());
    if (got == 0) {
        return std::nullopt;
    }
    if (got < head.size()) {
        return stop(fmt::format("truncated record header ({} of {} bytes)", got, head.size()));
    }
    const auto length = get_be(head.data(), 4);
    if (length == 0) {
        return stop("empty record");
    }
    if (length > kMaxDocumentBytes) {
        return stop(fmt::format("record length {} beyond the limit of {} bytes", length,
                                kMaxDocumentBytes));
    }
    document_.resize(length);
    const std::size_t body = read_some(document_.data(), length);
    if (body < length) {
        return stop(fmt::format("truncated record ({} of {} bytes)", body, length));
    }
    auto decoded = l2_types::decode_envelope(document_);
    if (!decoded) {
        return stop("record does not decode: " + decoded.error());
    }
    Record record{get_be(head.data() + 4, 8), std::move(*decoded)};
    offset_ += kRecordHeaderBytes + length;
    ++index_;
    return record;
}

Recorder::Recorder(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 2)) {}

Recorder::~Recorder() {
    stop();
}

void Recorder::offer(Item item) {
    const std::uint64_t received = now_ns();
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (!active()) {
            return;
        }
        if (queue_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        queue_.push_back(Entry{received, std::move(item)});
        // Half full: the writer is woken early instead of at its next turn.
        wake = queue_.size() == capacity_ / 2;
    }
    if (wake) {
        wake_.notify_one();
    }
}

void Recorder::set_symbol(std::string symbol) {
    std::lock_guard lock(mutex_);
    if (active()) {
        // Ahead of the items that follow, whatever the queue holds; it takes no place of theirs.
        queue_.push_back(Entry{0, symbol});
    }
    symbol_ = std::move(symbol);
}

Result<void> Recorder::start(const std::filesystem::path& path) {
    std::lock_guard control(control_);
    if (writer_.joinable()) {
        return fail("A recording is already running: " + path_);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return fail(
            fmt::format("Cannot create recording {}: {}", path.string(), error_text(errno)));
    }
    std::string header;
    append_file_header(header);
    // An existing file keeps its mode through O_CREAT; a recording is never readable by others.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !write_all(fd, header)) {
        const int error = errno;
        ::close(fd);
        return fail(
            fmt::format("Cannot create recording {}: {}", path.string(), error_text(error)));
    }
    fd_ = fd;
    path_ = path.string();
    records_.store(0);
    lost_ = 0;
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        queue_.reserve(capacity_);
        stopping_ = false;
        dropped_ = 0;
        writer_symbol_ = symbol_;
        active_.store(true);
    }
    writer_ = std::thread([this] { write_loop(); });
    log().info("Recording to {}", path_);
    return {};
}

std::optional<Summary> Recorder::stop() {
    std::lock_guard control(control_);
    if (!writer_.joinable()) {
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        active_.store(false);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
    ::close(fd_);
    fd_ = -1;
    Summary summary{path_, records_.load(), 0};
    {
        std::lock_guard lock(mutex_);
        summary.dropped = dropped_ + lost_;
    }
    log().info("Recording stopped: {} ({} records, {} dropped)", summary.path, summary.records,
               summary.dropped);
    return summary;
}

std::optional<Summary> Recorder::status() const {
    std::lock_guard control(control_);
    if (!writer_.joinable()) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    return Summary{path_, records_.load(), dropped_ + lost_};
}

void Recorder::write_loop() {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    std::vector<Entry> batch;
    batch.reserve(capacity_);
    std::string buffer;
    bool failed = false;
    bool unsynced = false;
    auto last_sync = Clock::now();
    auto last_report = Clock::now() - 1s;
    std::uint64_t reported = 0;
    for (;;) {
        bool last = false;
        std::uint64_t dropped = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, 250ms,
                           [this] { return stopping_ || queue_.size() >= capacity_ / 2; });
            batch.swap(queue_);
            last = stopping_;
            dropped = dropped_;
        }
        if (!batch.empty()) {
            if (!failed && !write_batch(batch, buffer)) {
                failed = true;
                log().error("Recording stopped writing to {}: {}", path_, error_text(errno));
            }
            unsynced = unsynced || !failed;
            if (failed) {
                std::lock_guard lock(mutex_);
                for (const auto& entry : batch) {
                    lost_ += entry.what.index() == 0 ? 1 : 0;
                }
            }
            batch.clear();
        }
        const auto now = Clock::now();
        if (unsynced && (last || now - last_sync >= 1s)) {
            ::fdatasync(fd_);
            unsynced = false;
            last_sync = now;
        }
        if (dropped > reported && (last || now - last_report >= 1s)) {
            log().warn("Recording dropped {} items so far: the file cannot keep up with the feed",
                       dropped);
            reported = dropped;
            last_report = now;
        }
        if (last) {
            return;
        }
    }
}

bool Recorder::write_batch(std::vector<Entry>& batch, std::string& buffer) {
    buffer.clear();
    std::uint64_t written = records_.load();
    for (auto& entry : batch) {
        if (auto* symbol = std::get_if<std::string>(&entry.what)) {
            writer_symbol_ = std::move(*symbol);
            continue;
        }
        l2_types::L2Envelope envelope{written + 1,
                                      to_message(std::get<Item>(entry.what), writer_symbol_)};
        document_.clear();
        encode_envelope(envelope, document_);
        append_record(buffer, entry.receive_ns, document_);
        ++written;
    }
    if (!write_all(fd_, buffer)) {
        return false;
    }
    records_.store(written);
    return true;
}

}  // namespace ostrane::recording
