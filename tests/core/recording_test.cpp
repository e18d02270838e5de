/*
 * Checks that items given to a Recorder come back from its file through Reader, and how both
 * behave when the file is bad, slow or refused. The usual path is set_symbol(), start(), offer(),
 * stop() for a Summary, then Reader::open() and next() until it returns nothing. Since next() also
 * ends at a damaged record, damage() must be asked afterwards to tell a complete file from a
 * spoiled one. The Summary links the two halves: its records must match what Reader finds, and
 * records plus dropped what was offered.
 */
#include "recording.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

namespace ostrane::recording {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable
        // string; path_ takes a copy of the result before that string is gone.
        std::string pattern = (fs::temp_directory_path() / "ostrane-recording-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is flushed and closed at the end of the statement, so a reader opened next
// sees all the bytes. Existing content is replaced, which lets the tables reuse one path.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// What the viewer makes of a recorded document: the item it would put on its channel.
Item to_item(const l2_types::L2Message& message) {
    struct Convert {
        Item operator()(const l2_types::Depth& d) const { return l2_types::to_depth_update(d); }
        Item operator()(const l2_types::Trade& t) const { return l2_types::to_trade_update(t); }
        Item operator()(const l2_types::RtVolume& v) const {
            return l2_types::to_rt_volume_update(v);
        }
        Item operator()(const l2_types::ContractInfo& c) const {
            return l2_types::to_company_info(c);
        }
        // This text equals no entry of every_kind(), so a snapshot turning up in the round trip
        // would fail the comparison.
        Item operator()(const l2_types::Snapshot&) const { return DepthStatusText{"snapshot"}; }
        Item operator()(const l2_types::DepthStatus& s) const {
            return DepthStatusText{l2_types::to_depth_status(s)};
        }
        Item operator()(const l2_types::Luld& b) const { return l2_types::to_luld_update(b); }
    };
    return std::visit(Convert{}, message);
}

// Built once and shared by reference, so what is offered and what is expected come from the same
// list. Its edge values include position -1, sizes of 0 and the 64-bit maximum, empty texts and a
// non-ASCII letter.
const std::vector<Item>& every_kind() {
    static const std::vector<Item> items = {
        book::DepthUpdate{3, book::Side::Bid, book::DepthOperation::Insert, 101.25, 200, "NSDQ"},
        book::DepthUpdate{0, book::Side::Ask, book::DepthOperation::Update, 0.0001, 1, ""},
        book::DepthUpdate{7, book::Side::Ask, book::DepthOperation::Delete, 99.5, 0, "IEX"},
        book::DepthUpdate{-1, book::Side::Bid, book::DepthOperation::Update, 1e9,
                          std::numeric_limits<std::int64_t>::max(), "A long exchange code"},
        ibkr::TradeUpdate{"09:30:00.125", 101.5, 100, "ARCA"},
        ibkr::TradeUpdate{"", 3.0, 0, ""},
        ibkr::RtVolumeUpdate{1234567.0, 101.3125},
        ibkr::CompanyInfo{"Apple Inc.", "Technology", "Computers \u00e9"},
        DepthStatusText{"Depth paused on NSDQ"},
        DepthStatusText{""},
        luld::LuldUpdate{110.5, 90.25},
    };
    return items;
}

TEST(RecordingRoundTrip, EveryItemKindReadsBackAsTheSameItemWithItsSymbolAndTime) {
    TempDir dir;
    const auto path = dir / "session.ostrec";
    Recorder recorder;
    recorder.set_symbol("AAPL");
    ASSERT_TRUE(recorder.start(path).ok());
    const std::uint64_t before = now_ns();
    for (const auto& item : every_kind()) {
        recorder.offer(item);
    }
    // The symbol belongs to the moment of offer(): items offered before this line must keep AAPL
    // even if the writer has not yet put them in the file.
    recorder.set_symbol("MSFT");
    recorder.offer(every_kind().front());
    // Taken before stop(), so a record stamped when it is written out rather than when it is
    // offered could land past this bound.
    const std::uint64_t after = now_ns();
    auto summary = recorder.stop();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->path, path.string());
    EXPECT_EQ(summary->records, every_kind().size() + 1);
    EXPECT_EQ(summary->dropped, 0U);

    auto opened = Reader::open(path);
    ASSERT_TRUE(opened) << opened.error();
    auto& reader = *opened;
    std::vector<Item> read;
    std::vector<std::string> symbols;
    std::uint64_t last_time = 0;
    while (auto record = reader.next()) {
        EXPECT_EQ(record->envelope.seq, read.size() + 1);
        EXPECT_GE(record->receive_ns, std::max(before, last_time));
        EXPECT_LE(record->receive_ns, after);
        last_time = record->receive_ns;
        read.push_back(to_item(record->envelope.body));
        symbols.push_back(
            std::visit([](const auto& m) { return m.symbol; }, record->envelope.body));
    }
    EXPECT_EQ(reader.damage(), std::nullopt);
    std::vector<Item> expected = every_kind();
    expected.push_back(every_kind().front());
    EXPECT_EQ(read, expected);
    std::vector<std::string> expected_symbols(every_kind().size(), "AAPL");
    expected_symbols.push_back("MSFT");
    EXPECT_EQ(symbols, expected_symbols);
}

TEST(RecordingRoundTrip, EveryRelayMessageKindEncodesToWhatTheDecoderReads) {
    // Unusual values, such as 7, BID and -3 in the second Depth, must come back unchanged: neither
    // encoder nor decoder may normalise them.
    const std::vector<l2_types::L2Message> messages = {
        l2_types::Depth{"AAPL", 3, 1, "bid", 101.25, 200, "NSDQ"},
        l2_types::Depth{"AAPL", 2, 7, "BID", -0.5, -3, ""},
        l2_types::Trade{"AAPL", "09:30:00.125", 101.5, 100, "ARCA"},
        l2_types::RtVolume{"AAPL", 1e12, 0},
        l2_types::ContractInfo{"AAPL", "Apple Inc.", "Technology", "Computers"},
        l2_types::Snapshot{"AAPL",
                           {{0, "bid", 101, 5, "NSDQ"}, {1, "bid", 100.99, 7, ""}},
                           {{0, "ask", 101.01, 9, "ARCA"}}},
        l2_types::Snapshot{"AAPL", {}, {}},
        l2_types::DepthStatus{"AAPL", "halted"},
        l2_types::Luld{"AAPL", 110.5, 90.25, std::nullopt},
        l2_types::Luld{"AAPL", 110.5, 90.25, "A"},
    };
    // Counting down from the maximum gives every message its own number and keeps them all in the
    // widest integer form.
    std::uint64_t seq = std::numeric_limits<std::uint64_t>::max();
    for (const auto& message : messages) {
        std::string document;
        const l2_types::L2Envelope envelope{seq--, message};
        encode_envelope(envelope, document);
        auto decoded = l2_types::decode_envelope(
            {reinterpret_cast<const std::uint8_t*>(document.data()), document.size()});
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, envelope) << "kind " << message.index();
    }
}

// The recorder encodes items itself, straight into its buffer; a replay must get the same
// document a relay would have sent, so its bytes are those of the relay message's encoder.
TEST(RecordingRoundTrip, TheRecorderWritesARecordAsTheRelayMessageEncodesAndWithinItsBound) {
    // The numbers sit around MessagePack integer sizes: 127 is the last to fit one byte, 128 needs
    // a longer form, 65536 exceeds 16 bits and 1 << 32 exceeds 32 bits. The 40-byte symbol
    // likewise exceeds the 31 bytes of a fixstr.
    const std::vector<std::uint64_t> seqs = {
        1, 127, 128, 65536, 1ULL << 32, std::numeric_limits<std::uint64_t>::max()};
    const std::vector<std::string> symbols = {"AAPL", "", std::string(40, 'S')};
    for (const auto& item : every_kind()) {
        for (const auto seq : seqs) {
            for (const auto& symbol : symbols) {
                std::string document;
                encode_envelope({seq, to_message(item, symbol)}, document);
                std::string expected;
                append_record(expected, 0x0102030405060708ULL, document);
                const std::size_t bound = record_bound(item, symbol);
                // write_record() is given no size, so the caller must provide record_bound()
                // bytes. The 16 known bytes behind the bound reveal a write beyond it, even when
                // the returned end still lies within.
                std::string room(bound + 16, '\x5a');
                char* end = write_record(room.data(), 0x0102030405060708ULL, seq, symbol, item);
                ASSERT_LE(static_cast<std::size_t>(end - room.data()), bound)
                    << "kind " << item.index() << ", seq " << seq;
                EXPECT_EQ(std::string(room.data(), end), expected)
                    << "kind " << item.index() << ", seq " << seq << ", symbol " << symbol;
                EXPECT_EQ(room.substr(bound), std::string(16, '\x5a'));
            }
        }
    }
    // Texts beyond the short string forms.
    const Item long_info = ibkr::CompanyInfo{std::string(300, 'n'), std::string(70000, 'i'), ""};
    std::string document;
    encode_envelope({9, to_message(long_info, "AAPL")}, document);
    std::string room(record_bound(long_info, "AAPL"), '\0');
    char* end = write_record(room.data(), 5, 9, "AAPL", long_info);
    EXPECT_EQ(std::string(room.data() + kRecordHeaderBytes, end), document);
}

// A file of two good records, for the damage table to spoil.
std::string two_records() {
    std::string bytes;
    append_file_header(bytes);
    for (std::uint64_t seq : {1, 2}) {
        std::string document;
        encode_envelope({seq, l2_types::DepthStatus{"AAPL", "ok"}}, document);
        append_record(bytes, 1000 + seq, document);
    }
    return bytes;
}

// Builds the 12 bytes ahead of a document: the length as 4 bytes, highest first, then 8 zero bytes
// for the time. A length of 40 gives 00 00 00 28. Nothing ties the length to real data, so the
// damage table can claim more than it supplies.
std::string record_head(std::uint32_t length) {
    std::string head;
    for (int shift = 24; shift >= 0; shift -= 8) {
        head.push_back(static_cast<char>(length >> shift));
    }
    return head + std::string(8, '\0');
}

struct BadHeader {
    const char* name;
    std::string bytes;
    const char* error;
};

TEST(RecordingErrors, AFileThatIsNoReadableRecordingIsRefusedWithAClearError) {
    std::string future = two_records();
    // The version follows the magic as 4 bytes, highest first, so index 3 is its lowest byte and
    // writing 2 there makes version 2.
    future[kMagic.size() + 3] = 2;
    std::string zero = two_records();
    zero[kMagic.size() + 3] = 0;
    // A file holding just the first 5 bytes of the magic counts as truncated, while an empty one
    // counts as wrong magic.
    const std::vector<BadHeader> cases = {
        {"empty", "", "is not an Ostrane recording (wrong magic)"},
        {"wrong magic", "PK\x03\x04" + two_records().substr(4),
         "is not an Ostrane recording (wrong magic)"},
        {"text file", "hello world, this is text", "is not an Ostrane recording (wrong magic)"},
        {"truncated magic", std::string(kMagic.substr(0, 5)), "is truncated inside its header"},
        {"truncated version", two_records().substr(0, 10), "is truncated inside its header"},
        {"future version", future,
         "has recording format version 2; this program reads version 1 and older"},
        {"version zero", zero, "has recording format version 0"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / "bad.ostrec";
        write_file(path, c.bytes);
        auto opened = Reader::open(path);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_THAT(opened.error(), HasSubstr(c.error)) << c.name;
    }
    auto missing = Reader::open(dir / "missing.ostrec");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), HasSubstr("Cannot open recording"));
}

struct Damaged {
    const char* name;
    std::string tail;  // after the two good records
    const char* reason;
};

TEST(RecordingErrors, ADamagedFileReadsUpToTheDamageAndSaysWhereItStopped) {
    std::string garbage = "\xc1\xc1\xc1";
    // The length and the bytes behind it decide which check answers. The limit itself, 16777216,
    // is accepted and fails for lack of bytes, while one more is refused outright. In the last two
    // rows the length matches the 3 and 6 bytes given, so the decoder has to object.
    const std::vector<Damaged> cases = {
        {"cut in a record header", record_head(20).substr(0, 5),
         "truncated record header (5 of 12 bytes)"},
        {"cut in a document", record_head(40) + "\x8a\xa3seq", "truncated record (5 of 40 bytes)"},
        {"length of the largest document, cut short", record_head(kMaxDocumentBytes) + "\x8a",
         "truncated record (1 of 16777216 bytes)"},
        {"length beyond the limit", record_head(kMaxDocumentBytes + 1) + "x",
         "record length 16777217 beyond the limit of 16777216 bytes"},
        {"length of all ones", record_head(0xffffffff), "beyond the limit"},
        {"empty record", record_head(0), "empty record"},
        {"not a document", record_head(3) + garbage, "record does not decode: "},
        {"document of no kind", record_head(6) + "\x81\xa3seq\x01", "record does not decode: "},
    };
    const std::string good = two_records();
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / "damaged.ostrec";
        write_file(path, good + c.tail);
        auto opened = Reader::open(path);
        ASSERT_TRUE(opened) << c.name;
        auto& reader = *opened;
        int records = 0;
        while (reader.next()) {
            ++records;
        }
        EXPECT_EQ(records, 2) << c.name;
        ASSERT_TRUE(reader.damage()) << c.name;
        // The offset is where the damaged record begins, not the byte at which reading gave up.
        // The index counts from 0, so the good records are 0 and 1.
        EXPECT_EQ(reader.damage()->offset, good.size()) << c.name;
        EXPECT_EQ(reader.damage()->index, 2U) << c.name;
        EXPECT_THAT(reader.damage()->reason, HasSubstr(c.reason)) << c.name;
        EXPECT_THAT(reader.damage()->text(),
                    HasSubstr("at byte " + std::to_string(good.size()) + " (record 2)"))
            << c.name;
        EXPECT_FALSE(reader.next()) << c.name << ": a reader past damage stays stopped";
    }
}

// lstat looks at a link itself instead of its target, and the mask strips the file type, leaving
// the permission bits. If lstat fails, the zeroed struct makes the result 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(Recorder, CreatesItsFileForTheUserAloneAndNeverThroughALink) {
    TempDir dir;
    Recorder recorder;
    const auto fresh = dir / "fresh.ostrec";
    ASSERT_TRUE(recorder.start(fresh).ok());
    EXPECT_EQ(mode_of(fresh), 0600);
    const auto second = recorder.start(dir / "second.ostrec");
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error(), HasSubstr("A recording is already running: " + fresh.string()));
    ASSERT_TRUE(recorder.stop());
    EXPECT_EQ(recorder.stop(), std::nullopt);

    // An existing file with wider permissions is both emptied and narrowed to 0600. No item is
    // offered, so just the file header remains.
    const auto shared = dir / "shared.ostrec";
    write_file(shared, "old content");
    ::chmod(shared.c_str(), 0644);
    ASSERT_TRUE(recorder.start(shared).ok());
    ASSERT_TRUE(recorder.stop());
    EXPECT_EQ(mode_of(shared), 0600);
    EXPECT_EQ(read_file(shared).size(), kHeaderBytes);

    // A link at the chosen path makes start() fail without touching the target, and the failed
    // start leaves no recording running, so status() is empty.
    const auto target = dir / "target";
    write_file(target, "keep me");
    fs::create_symlink(target, dir / "link.ostrec");
    auto refused = recorder.start(dir / "link.ostrec");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("Cannot create recording"));
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_EQ(recorder.status(), std::nullopt);
}

TEST(Recorder, AFullBufferDropsAndCountsButNeverLosesTrackOfAnItem) {
    TempDir dir;
    const auto path = dir / "small.ostrec";
    Recorder recorder(1024);  // about 20 records a buffer
    recorder.set_symbol("AAPL");
    ASSERT_TRUE(recorder.start(path).ok());
    constexpr std::uint64_t kOffered = 200000;
    for (std::uint64_t i = 0; i < kOffered; ++i) {
        // The loop index travels as the volume, so a record shows its place among the offers when
        // read back.
        recorder.offer(ibkr::RtVolumeUpdate{static_cast<double>(i), 1});
    }
    auto summary = recorder.stop();
    ASSERT_TRUE(summary);
    // How many are dropped depends on thread timing, so only the sum is fixed.
    EXPECT_EQ(summary->records + summary->dropped, kOffered);

    auto opened = Reader::open(path);
    ASSERT_TRUE(opened) << opened.error();
    auto& reader = *opened;
    // Starts below the first volume, 0, so that record passes the strict comparison. Dropped items
    // leave gaps, hence greater and not exactly one more.
    double last = -1;
    std::uint64_t records = 0;
    while (auto record = reader.next()) {
        const auto& volume = std::get<l2_types::RtVolume>(record->envelope.body);
        EXPECT_GT(volume.total_volume, last) << "records keep the order they were offered in";
        last = volume.total_volume;
        ++records;
    }
    EXPECT_EQ(reader.damage(), std::nullopt);
    EXPECT_EQ(records, summary->records);
    recorder.offer(ibkr::RtVolumeUpdate{1, 1});  // after the stop: neither kept nor counted
    EXPECT_EQ(recorder.status(), std::nullopt);
}

// A file that takes nothing (a pipe no one reads) stops the writer in the middle of a write;
// the feed goes on, dropping and counting, and what was written is a good recording.
TEST(Recorder, AWriterStuckOnItsFileNeverHoldsUpTheFeed) {
    TempDir dir;
    const auto path = dir / "pipe.ostrec";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The read end is opened first so that the writer's open of the pipe finds a reader.
    // O_NONBLOCK lets this open return without waiting for a writer and later makes an empty pipe
    // answer EAGAIN.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Recorder recorder(64 * 1024);
    recorder.set_symbol("AAPL");
    ASSERT_TRUE(recorder.start(path).ok());
    constexpr std::uint64_t kOffered = 300000;  // about 12 MB of records; the pipe holds 64 KiB
    auto feed = std::async(std::launch::async, [&recorder] {
        for (std::uint64_t i = 0; i < kOffered; ++i) {
            recorder.offer(ibkr::RtVolumeUpdate{static_cast<double>(i), 1});
        }
    });
    ASSERT_EQ(feed.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the feed waited for the file";
    auto during = recorder.status();
    ASSERT_TRUE(during);
    // Nothing has been read from the pipe yet, and the records far exceed what it and the buffers
    // can hold, so some must have been dropped.
    EXPECT_GT(during->dropped, 0U);

    // Drained, the pipe lets the writer finish.
    std::string bytes;
    std::optional<Summary> summary;
    // stop() waits for the writer, which waits for this thread to read, so calling it here
    // directly would block both.
    auto stopping = std::async(std::launch::async, [&recorder] { return recorder.stop(); });
    for (;;) {
        char chunk[65536];
        // A positive count is data; -1 with EAGAIN means the pipe is empty while a writer still
        // has it open; 0 means no writer has it open.
        const ssize_t n = ::read(reader, chunk, sizeof chunk);
        if (n > 0) {
            bytes.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        ASSERT_TRUE(n == 0 || errno == EAGAIN) << std::strerror(errno);
        if (n == 0 && summary) {
            break;  // the writer has closed its end and everything is read
        }
        // The wait of up to 10 ms also paces the loop while the pipe is empty. Testing summary
        // first keeps get() to a single call, since a future gives its result once.
        if (!summary &&
            stopping.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
            summary = stopping.get();
        }
    }
    ::close(reader);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->records + summary->dropped, kOffered);
    const auto copy = dir / "copy.ostrec";
    write_file(copy, bytes);
    auto opened = Reader::open(copy);
    ASSERT_TRUE(opened) << opened.error();
    std::uint64_t records = 0;
    while (opened->next()) {
        ++records;
    }
    // Drops must happen in whole records: a partly written one would show up here as damage.
    EXPECT_EQ(opened->damage(), std::nullopt);
    EXPECT_EQ(records, summary->records);
}

}  // namespace
}  // namespace ostrane::recording
