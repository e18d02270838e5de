// Any bytes as a recording file: nothing may crash, a file that opens reads record by record to
// its end or to damage that says where it is, and every record read can be written again as
// the replay does (encoded, it decodes to a document that encodes to the same bytes).

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "recording.hpp"

namespace {

namespace recording = ostrane::recording;
namespace l2_types = ostrane::l2_types;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// The reader opens a path; a file in memory gives it one without touching a disk.
const std::string& memory_file() {
    static const std::string path = [] {
        const int fd = ::memfd_create("recording", MFD_CLOEXEC);
        check(fd >= 0);
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void replace_contents(const std::uint8_t* data, std::size_t size) {
    static const int fd = std::stoi(memory_file().substr(sizeof("/proc/self/fd/") - 1));
    check(::ftruncate(fd, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        check(n > 0);
        done += static_cast<std::size_t>(n);
    }
}

void check_rewrites(const l2_types::L2Envelope& envelope) {
    std::string first;
    recording::encode_envelope(envelope, first);
    auto decoded = l2_types::decode_envelope(
        {reinterpret_cast<const std::uint8_t*>(first.data()), first.size()});
    check(decoded.ok());
    std::string second;
    recording::encode_envelope(*decoded, second);
    check(first == second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    replace_contents(data, size);
    auto opened = recording::Reader::open(memory_file());
    if (!opened) {
        check(!opened.error().empty());
        return 0;
    }
    check(size >= recording::kHeaderBytes);
    auto& reader = *opened;
    std::uint64_t records = 0;
    while (auto record = reader.next()) {
        ++records;
        check(reader.records_read() == records);
        check_rewrites(record->envelope);
    }
    check(reader.records_read() == records);
    if (const auto& damage = reader.damage()) {
        check(damage->index == records);
        check(!damage->reason.empty());
        // Every record before the damage took its header and at least one byte of document.
        check(damage->offset >=
              recording::kHeaderBytes + records * (recording::kRecordHeaderBytes + 1));
        check(damage->offset < size);
    } else {
        check(size >= recording::kHeaderBytes + records * (recording::kRecordHeaderBytes + 1));
    }
    check(!reader.next());
    return 0;
}
