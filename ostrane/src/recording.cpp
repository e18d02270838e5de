/*
 * Records a live feed to a file as numbered, time-stamped msgpack documents, and reads such a file
 * back. Offered items are encoded straight into one of two equal buffers under the feed's lock; a
 * one-place slot passes the filled buffer to a writer thread, which writes it out and gives it
 * back empty. When the disk falls behind, items are dropped and counted, so the feed does not wait
 * for a write. Starting prepares file, buffers and counters before offers are let in; stopping
 * shuts offers out first, then lets the writer collect the rest. Reading checks the file header,
 * then yields records until the end or the first damage.
 */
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

// Appends the lowest `bytes` bytes of the value, highest first: with 4 bytes the shifts run 24,
// 16, 8, 0, so 258 becomes 00 00 01 02. Higher bits are cut off silently, so the value has to fit.
void put_be(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>(value >> shift));
    }
}

// The inverse of put_be. Each step moves the earlier bytes up by eight bits, so 00 00 01 02 gives
// 1 * 256 + 2 = 258. More than 8 bytes would push the first ones out of the result.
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

// The enumerator's number itself goes into the file, so renumbering the enum would change what
// existing recordings say.
std::int32_t operation_code(book::DepthOperation operation) {
    return static_cast<std::int32_t>(operation);
}

// The documents of every kind, for both writers: encode_envelope's, which grows a string, and
// the recorder's, which writes into room it made beforehand. One field order for both.
template <class W>
void field(W& w, std::string_view key, std::string_view text) {
    w.str(key);
    w.str(text);
}

template <class W>
void field(W& w, std::string_view key, double value) {
    w.str(key);
    w.f64(value);
}

template <class W>
void field(W& w, std::string_view key, std::int64_t value) {
    w.str(key);
    w.integer(value);
}

template <class W>
void header(W& w, std::uint32_t fields, std::uint64_t seq, std::string_view type,
            std::string_view symbol) {
    // The entry count comes before the entries, so `fields` must equal the number of fields the
    // caller writes after this header. The 3 stands for seq, type and symbol: a depth document
    // passes 6 and announces 9.
    w.map(fields + 3);
    w.str("seq");
    w.uint(seq);
    field(w, "type", type);
    field(w, "symbol", symbol);
}

template <class W>
void depth_document(W& w, std::uint64_t seq, std::string_view symbol, std::int64_t position,
                    std::int64_t operation, std::string_view side, double price, std::int64_t size,
                    std::string_view exchange) {
    header(w, 6, seq, "depth", symbol);
    field(w, "position", position);
    field(w, "operation", operation);
    field(w, "side", side);
    field(w, "price", price);
    field(w, "size", size);
    field(w, "exchange", exchange);
}

template <class W>
void trade_document(W& w, std::uint64_t seq, std::string_view symbol, std::string_view time,
                    double price, std::int64_t size, std::string_view exchange) {
    header(w, 4, seq, "trade", symbol);
    field(w, "time", time);
    field(w, "price", price);
    field(w, "size", size);
    field(w, "exchange", exchange);
}

template <class W>
void rt_volume_document(W& w, std::uint64_t seq, std::string_view symbol, double total_volume,
                        double vwap) {
    header(w, 2, seq, "rt_volume", symbol);
    field(w, "total_volume", total_volume);
    field(w, "vwap", vwap);
}

template <class W>
void contract_info_document(W& w, std::uint64_t seq, std::string_view symbol,
                            std::string_view long_name, std::string_view industry,
                            std::string_view category) {
    header(w, 3, seq, "contract_info", symbol);
    field(w, "long_name", long_name);
    field(w, "industry", industry);
    field(w, "category", category);
}

template <class W>
void depth_status_document(W& w, std::uint64_t seq, std::string_view symbol,
                           std::string_view message) {
    header(w, 1, seq, "depth_status", symbol);
    field(w, "message", message);
}

template <class W>
void luld_document(W& w, std::uint64_t seq, std::string_view symbol, double limit_up,
                   double limit_down, const std::optional<std::string>& indicator) {
    // An absent indicator is left out altogether rather than written as nil, so the count has to
    // follow it: 6 entries with it, 5 without.
    header(w, indicator ? 3 : 2, seq, "luld", symbol);
    field(w, "limit_up", limit_up);
    field(w, "limit_down", limit_down);
    if (indicator) {
        field(w, "indicator", *indicator);
    }
}

// Takes only the growing writer, because a snapshot is no alternative of Item and so reaches the
// file format through encode_envelope alone.
void snapshot_rows(msgpack::Writer& w, const std::vector<l2_types::SnapshotEntry>& rows) {
    w.array(static_cast<std::uint32_t>(rows.size()));
    for (const auto& row : rows) {
        w.map(5);
        // The explicit width picks the integer overload of field; a narrower integer would convert
        // equally well to double and be ambiguous.
        field(w, "position", std::int64_t{row.position});
        field(w, "side", row.side);
        field(w, "price", row.price);
        field(w, "size", row.size);
        field(w, "exchange", row.exchange);
    }
}

// Overwrites bytes in place instead of appending. The caller must own `bytes` bytes of room at
// `at`, as nothing is checked here.
void put_be(char* at, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        *at++ = static_cast<char>(value >> shift);
    }
}

// One write may take only part of the bytes: if 6 of 10 are accepted, the next turn offers the
// remaining 4. An interrupted call is repeated. On false, errno still holds the reason and part of
// the bytes may already be in the file.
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

// Builds the same content that write_record encodes for an item, but as a message that owns its
// texts. A field added to one conversion has to be added to the other, or live and recorded
// messages differ.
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
            // A live update passes on no indicator, and write_record leaves it out in the same
            // way.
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
            depth_document(w, seq, d.symbol, d.position, d.operation, d.side, d.price, d.size,
                           d.exchange);
        }
        void operator()(const l2_types::Trade& t) const {
            trade_document(w, seq, t.symbol, t.time, t.price, t.size, t.exchange);
        }
        void operator()(const l2_types::RtVolume& v) const {
            rt_volume_document(w, seq, v.symbol, v.total_volume, v.vwap);
        }
        void operator()(const l2_types::ContractInfo& c) const {
            contract_info_document(w, seq, c.symbol, c.long_name, c.industry, c.category);
        }
        void operator()(const l2_types::Snapshot& s) const {
            header(w, 2, seq, "snapshot", s.symbol);
            w.str("bids");
            snapshot_rows(w, s.bids);
            w.str("asks");
            snapshot_rows(w, s.asks);
        }
        void operator()(const l2_types::DepthStatus& s) const {
            depth_status_document(w, seq, s.symbol, s.message);
        }
        void operator()(const l2_types::Luld& b) const {
            luld_document(w, seq, b.symbol, b.limit_up, b.limit_down, b.indicator);
        }
    };
    std::visit(Encode{w, seq}, envelope.body);
}

// Reader::open expects exactly this order: the magic, then the version in four big-endian bytes.
void append_file_header(std::string& out) {
    out.append(kMagic);
    put_be(out, kFormatVersion, 4);
}

// The length counts the document alone, not the record header: a 100-byte document gets 00 00 00
// 64, then eight bytes of receive time, then its 100 bytes.
void append_record(std::string& out, std::uint64_t receive_ns, std::string_view document) {
    put_be(out, document.size(), 4);
    put_be(out, receive_ns, 8);
    out.append(document);
}

// An upper limit for what write_record will write, found without encoding. It must never be too
// small, since write_record does not check its room. Twelve heads cover the map and up to eleven
// values, and the widest kind, depth, has nine; a kind with more fields or longer keys needs the
// constants raised.
std::size_t record_bound(const Item& item, std::string_view symbol) {
    // The record header, the longest head of every value, the keys and type names (under 100
    // bytes for any kind), then the texts of the item.
    constexpr std::size_t kFixed = kRecordHeaderBytes + 12 * msgpack::RawWriter::kMaxHead + 128;
    struct Texts {
        // The side is not counted here: "bid" or "ask" adds three bytes, which the fixed allowance
        // covers.
        std::size_t operator()(const book::DepthUpdate& d) const { return d.exchange.size(); }
        std::size_t operator()(const ibkr::TradeUpdate& t) const {
            return t.time.size() + t.exchange.size();
        }
        std::size_t operator()(const ibkr::RtVolumeUpdate&) const { return 0; }
        std::size_t operator()(const ibkr::CompanyInfo& c) const {
            return c.long_name.size() + c.industry.size() + c.category.size();
        }
        std::size_t operator()(const DepthStatusText& s) const { return s.message.size(); }
        std::size_t operator()(const luld::LuldUpdate&) const { return 0; }
    };
    return kFixed + symbol.size() + std::visit(Texts{}, item);
}

// Needs at least record_bound(item, symbol) bytes at `at` and returns the position just past the
// record. The document is written first, behind a gap left for the record header, because its
// length is known only afterwards.
char* write_record(char* at, std::uint64_t receive_ns, std::uint64_t seq, std::string_view symbol,
                   const Item& item) {
    msgpack::RawWriter w(at + kRecordHeaderBytes);
    struct Encode {
        msgpack::RawWriter& w;
        std::uint64_t seq;
        std::string_view symbol;
        void operator()(const book::DepthUpdate& d) const {
            depth_document(w, seq, symbol, d.position, operation_code(d.operation),
                           side_text(d.side), d.price, d.size, d.exchange);
        }
        void operator()(const ibkr::TradeUpdate& t) const {
            trade_document(w, seq, symbol, t.time, t.price, t.size, t.exchange);
        }
        void operator()(const ibkr::RtVolumeUpdate& v) const {
            rt_volume_document(w, seq, symbol, v.total_volume, v.vwap);
        }
        void operator()(const ibkr::CompanyInfo& c) const {
            contract_info_document(w, seq, symbol, c.long_name, c.industry, c.category);
        }
        void operator()(const DepthStatusText& s) const {
            depth_status_document(w, seq, symbol, s.message);
        }
        void operator()(const luld::LuldUpdate& b) const {
            luld_document(w, seq, symbol, b.limit_up, b.limit_down, std::nullopt);
        }
    };
    std::visit(Encode{w, seq, symbol}, item);
    // The distance from `at` includes the header gap, which the stored length must not.
    const auto length = static_cast<std::uint64_t>(w.position() - at) - kRecordHeaderBytes;
    put_be(at, length, 4);
    put_be(at + 4, receive_ns, 8);
    return w.position();
}

// Wall-clock time, so that a recording can be placed in real time. The clock can be set back, so
// later records may carry smaller times.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::string Damage::text() const {
    return fmt::format("{} at byte {} (record {})", reason, offset, index);
}

// Checks the file header before handing out a reader, which is then placed at the first record.
Result<Reader> Reader::open(const std::filesystem::path& path) {
    Reader reader;
    reader.file_.reset(std::fopen(path.c_str(), "rbe"));
    if (!reader.file_) {
        return fail(fmt::format("Cannot open recording {}: {}", path.string(), error_text(errno)));
    }
    std::array<std::uint8_t, kHeaderBytes> header{};
    const std::size_t got = std::fread(header.data(), 1, header.size(), reader.file_.get());
    // Compares only as many bytes as were read. A file cut off within or just after a correct
    // magic is thus reported as truncated, while an empty file counts as having the wrong magic.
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

// A short count means the end of the file or a read error; the callers treat both alike.
std::size_t Reader::read_some(void* into, std::size_t size) {
    return std::fread(into, 1, size, file_.get());
}

// Nothing is returned both at a clean end and on damage; only damage_ tells them apart. Once it is
// set, further calls return nothing, since a bad length leaves no way to find where the next
// record starts.
std::optional<Record> Reader::next() {
    if (!file_ || damage_) {
        return std::nullopt;
    }
    // offset_ and index_ move on only after a record has decoded, so here they still name the
    // start and number of the one that failed.
    auto stop = [this](std::string reason) -> std::optional<Record> {
        damage_ = Damage{offset_, index_, std::move(reason)};
        return std::nullopt;
    };
    std::array<std::uint8_t, kRecordHeaderBytes> head{};
    const std::size_t got = read_some(head.data(), head.size());
    // Ending exactly between two records is the normal end, not damage.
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
    // Read in pieces, so that a damaged length costs no more memory than the file holds.
    constexpr std::size_t kPiece = 64 * 1024;
    // A length of 150000 is read as 65536, 65536 and 18928 bytes. A short piece ends the loop, and
    // the check after it reports how far the record got.
    std::size_t body = 0;
    while (body < length) {
        const std::size_t piece = std::min<std::size_t>(length - body, kPiece);
        // The buffer is reused between records. The last resize makes it exactly `length` long, so
        // nothing of a longer earlier document reaches the decoder.
        document_.resize(body + piece);
        const std::size_t got_piece = read_some(document_.data() + body, piece);
        body += got_piece;
        if (got_piece < piece) {
            break;
        }
    }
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

// The size of each of the two buffers, at least 1024 bytes. An item whose bound exceeds it can
// never be recorded and counts as dropped.
Recorder::Recorder(std::size_t buffer_bytes)
    : capacity_(std::max<std::size_t>(buffer_bytes, 1024)) {}

// The writer thread uses this object, and destroying a std::thread that is still joinable would
// end the program.
Recorder::~Recorder() {
    stop();
}

// The first look at active() spares the lock while nothing is being recorded; the second, under
// the lock, decides. An offer that passes it finishes its record before the writer's last
// collection can take that lock.
void Recorder::offer(const Item& item) {
    if (!active()) {
        return;
    }
    // Taken before the lock, so waiting for it does not shift the receive time.
    const std::uint64_t received = now_ns();
    bool handed = false;
    {
        std::lock_guard lock(feed_mutex_);
        if (!active()) {
            return;
        }
        const std::size_t bound = record_bound(item, symbol_);
        // The subtraction cannot wrap, because a record is written only when its bound fits. With
        // 1024 bytes of capacity and 900 used, a bound of 300 exceeds the 124 left and the item is
        // dropped. A dropped item uses up no sequence number, so the numbers in the file stay
        // without gaps.
        if (bound > capacity_ - filling_.size) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
        } else {
            char* const start = filling_.bytes.get() + filling_.size;
            filling_.size += static_cast<std::size_t>(
                write_record(start, received, next_seq_, symbol_, item) - start);
            ++next_seq_;
            ++filling_.records;
        }
        // Handing over at half full leaves the other half for items that arrive while the writer
        // is still busy with the previous buffer.
        if (filling_.size >= capacity_ / 2 || collect_.load(std::memory_order_relaxed)) {
            handed = hand_over();
        }
    }
    if (handed) {
        wake_writer();
    }
}

// Call with feed_mutex_ held. While the slot is full, handed_ belongs to the writer and must not
// be touched; the feed then goes on filling its own buffer and tries again at a later offer.
bool Recorder::hand_over() {
    if (filling_.records == 0 || slot_.load(std::memory_order_acquire) != Slot::empty) {
        return false;
    }
    // The buffer that comes back was emptied by write_handed, so recording goes on without
    // allocating.
    std::swap(filling_, handed_);
    collect_.store(false, std::memory_order_relaxed);
    // The release makes the swapped buffer visible to the writer's acquire load, so this has to
    // come after the swap.
    slot_.store(Slot::full, std::memory_order_release);
    return true;
}

void Recorder::wake_writer() {
    // Taken for a moment so that the writer is either still to look at the slot or already
    // waiting; it holds this lock only to look.
    { std::lock_guard lock(wake_mutex_); }
    wake_.notify_one();
}

// Applies from the next offer on; records already encoded keep the earlier symbol. The lock also
// keeps the symbol from changing between an item's bound and its encoding.
void Recorder::set_symbol(std::string symbol) {
    std::lock_guard lock(feed_mutex_);
    symbol_ = std::move(symbol);
}

Result<void> Recorder::start(const std::filesystem::path& path) {
    std::lock_guard control(control_);
    // A joinable writer means a recording that has not been stopped, even if its writes have
    // failed since.
    if (writer_.joinable()) {
        std::lock_guard lock(status_mutex_);
        return fail("A recording is already running: " + path_.value_or(""));
    }
    // Truncates an existing file, and fails if the last part of the path is a symbolic link.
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
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return fail(
            fmt::format("Cannot create recording {}: {}", path.string(), error_text(error)));
    }
    fd_ = fd;
    records_.store(0);
    // Memory is only taken while recording, and touched here rather than by the feed's first
    // pass through it.
    handed_ = Buffer{std::make_unique<char[]>(capacity_), 0, 0};
    slot_.store(Slot::empty);
    // Allocated before the feed's lock is taken, so offers are held up only for the move.
    Buffer first{std::make_unique<char[]>(capacity_), 0, 0};
    {
        std::lock_guard lock(status_mutex_);
        path_ = path.string();
        lost_ = 0;
    }
    {
        std::lock_guard lock(wake_mutex_);
        stopping_ = false;
    }
    {
        std::lock_guard lock(feed_mutex_);
        filling_ = std::move(first);
        next_seq_ = 1;
        dropped_.store(0);
        collect_.store(false);
        // Set last, so an offer that finds the recording active also finds its buffer and
        // numbering ready. Items offered before the thread runs simply wait in the buffer.
        active_.store(true);
    }
    writer_ = std::thread([this] { write_loop(); });
    log().info("Recording to {}", path.string());
    return {};
}

std::optional<Summary> Recorder::stop() {
    std::lock_guard control(control_);
    if (!writer_.joinable()) {
        return std::nullopt;
    }
    // Offers check this under the feed's lock, after which the writer collects what is left.
    active_.store(false);
    {
        std::lock_guard lock(wake_mutex_);
        // Changed under the lock, so the writer cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    wake_.notify_one();
    // From here on no other thread uses fd_ or handed_, which is why both can be released without
    // a lock.
    writer_.join();
    ::close(fd_);
    fd_ = -1;
    Summary summary;
    {
        std::lock_guard lock(status_mutex_);
        // The dropped total joins items that found no room in the buffer with those whose write
        // failed.
        summary = Summary{path_.value_or(""), records_.load(), dropped_.load() + lost_};
        path_.reset();
    }
    {
        std::lock_guard lock(feed_mutex_);
        filling_ = Buffer{};
    }
    handed_ = Buffer{};
    log().info("Recording stopped: {} ({} records, {} dropped)", summary.path, summary.records,
               summary.dropped);
    return summary;
}

// Items still in a buffer are in neither count, so during a recording the two may add up to less
// than what was offered.
std::optional<Summary> Recorder::status() const {
    std::lock_guard lock(status_mutex_);
    if (!path_) {
        return std::nullopt;
    }
    return Summary{*path_, records_.load(), dropped_.load() + lost_};
}

// `failed` says whether an earlier write went wrong; the result is true while the file is still
// good. After a failure buffers are still taken and emptied, with their records counted as lost,
// so the slot keeps turning over.
bool Recorder::write_handed(bool failed, const std::string& path) {
    if (slot_.load(std::memory_order_acquire) != Slot::full) {
        return !failed;
    }
    if (!failed && !write_all(fd_, {handed_.bytes.get(), handed_.size})) {
        failed = true;
        log().error("Recording stopped writing to {}: {}", path, error_text(errno));
    }
    if (failed) {
        std::lock_guard lock(status_mutex_);
        // A buffer counts as a whole, even if some of its records reached the file before the
        // error.
        lost_ += handed_.records;
    } else {
        records_.fetch_add(handed_.records);
    }
    handed_.size = 0;
    handed_.records = 0;
    // Only after the counts are zeroed, since the feed may take the buffer back at once.
    slot_.store(Slot::empty, std::memory_order_release);
    return !failed;
}

void Recorder::write_loop() {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    // A quarter second between writes at most: the wait, then the time the feed has to answer
    // a request for its buffer before the writer collects it.
    constexpr auto kWait = 200ms;
    constexpr auto kAnswer = 50ms;
    bool ok = true;
    bool unsynced = false;
    auto last_sync = Clock::now();
    // Set a second back so that the first drop is reported without delay.
    auto last_report = Clock::now() - 1s;
    std::uint64_t reported = 0;
    std::string path;
    {
        std::lock_guard lock(status_mutex_);
        path = path_.value_or("");
    }
    auto handed = [this] { return slot_.load(std::memory_order_acquire) == Slot::full; };
    for (;;) {
        bool last = false;
        {
            std::unique_lock lock(wake_mutex_);
            wake_.wait_for(lock, kWait, [&] { return stopping_ || handed(); });
            if (!stopping_ && !handed()) {
                // Asks the feed to hand over a buffer that is not yet half full; the next offer
                // sees the request and hand_over clears it.
                collect_.store(true, std::memory_order_relaxed);
                wake_.wait_for(lock, kAnswer, [&] { return stopping_ || handed(); });
            }
            last = stopping_;
        }
        const std::uint64_t before = records_.load();
        if (last) {
            // The feed records no more; what it handed over goes first, then what it still holds.
            std::lock_guard lock(feed_mutex_);
            ok = write_handed(!ok, path);
            // The slot was just emptied, so this succeeds unless the feed's buffer holds no
            // records.
            hand_over();
            ok = write_handed(!ok, path);
        } else {
            ok = write_handed(!ok, path);
            if (collect_.load(std::memory_order_relaxed)) {
                // The feed did not answer: it is quiet, and its buffer is collected here. Had
                // it handed one over meanwhile, that one is written at the next turn.
                {
                    std::lock_guard lock(feed_mutex_);
                    hand_over();
                    collect_.store(false, std::memory_order_relaxed);
                }
                // Outside the feed's lock, so offers do not wait for the disk.
                ok = write_handed(!ok, path);
            }
        }
        unsynced = unsynced || records_.load() != before;
        const auto now = Clock::now();
        // Syncs at most about once a second, and once more at the end if needed. As the loop also
        // turns on a quiet feed, the last records do not wait for new ones to be synced.
        if (unsynced && (last || now - last_sync >= 1s)) {
            ::fdatasync(fd_);
            unsynced = false;
            last_sync = now;
        }
        const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
        // Warns only when the count has grown, at most once a second except on the last turn, so a
        // long overload does not flood the log.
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

}  // namespace ostrane::recording
