// What recording costs the feed. The ingest loop of the core (decode a relay document, convert
// it, apply it to the book) runs over the same documents with recording off and on, in
// alternating rounds so that other load on the machine falls on both alike; each round's
// figure is documents per second of the feed thread. Beside it: the feed thread's CPU per
// item for the recorder's check while off and its offer while on, and the writer thread's CPU
// per record (the process's CPU less the feed thread's), and how often the feed thread waited
// (gave up its core of its own accord, as on a lock the writer held).
//
//   bench_recording [documents per round [rounds]]     (default 2000000, 3)

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "book.hpp"
#include "common/cpu_time.hpp"
#include "l2_types.hpp"
#include "recording.hpp"

namespace {

using ostrane::bench::thread_cpu_time;
namespace recording = ostrane::recording;
namespace l2_types = ostrane::l2_types;

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Times the calling thread gave up its core of its own accord: waits on a lock or the kernel.
long thread_waits() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

double thread_cpu_seconds() {
    return std::chrono::duration<double>(thread_cpu_time()).count();
}

// Depth documents as a relay sends them: rows churning over 20 positions a side.
std::vector<std::string> relay_documents(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        const bool bid = i % 2 == 0;
        l2_types::Depth depth{"AAPL",
                              static_cast<std::int32_t>(i % 20),
                              static_cast<std::int32_t>(i % 7 == 0 ? 2 : 1),
                              bid ? "bid" : "ask",
                              100.0 + (bid ? -0.01 : 0.01) * static_cast<double>(i % 20 + 1),
                              static_cast<std::int64_t>(100 + i % 900),
                              i % 3 == 0 ? "NSDQ" : "ARCA"};
        std::string document;
        recording::encode_envelope({i + 1, depth}, document);
        out.push_back(std::move(document));
    }
    return out;
}

struct Round {
    double documents_per_second = 0;
    double feed_cpu_seconds = 0;
    double writer_cpu_seconds = 0;
    long feed_waits = 0;
    recording::Summary summary;
};

// One pass of the ingest loop; with a recording file, every item is also offered to it.
Round ingest(const std::vector<std::string>& documents, std::size_t total,
             const std::filesystem::path* file) {
    recording::Recorder recorder;
    recorder.set_symbol("AAPL");
    if (file != nullptr) {
        if (auto started = recorder.start(*file); !started) {
            std::fprintf(stderr, "%s\n", started.error().c_str());
            std::exit(1);
        }
    }
    ostrane::book::L2Book book("AAPL");
    const double process_before = process_cpu_seconds();
    const double feed_before = thread_cpu_seconds();
    const long waits_before = thread_waits();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < total; ++i) {
        const std::string& bytes = documents[i % documents.size()];
        auto decoded = l2_types::decode_envelope(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        auto update =
            l2_types::to_depth_update(std::get<l2_types::Depth>(std::move(decoded->body)));
        if (recorder.active()) {
            recorder.offer(update);
        }
        book.apply(update);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Round round;
    round.feed_waits = thread_waits() - waits_before;
    round.feed_cpu_seconds = thread_cpu_seconds() - feed_before;
    round.documents_per_second = static_cast<double>(total) / seconds;
    if (auto summary = recorder.stop()) {
        round.summary = *summary;
    }
    round.writer_cpu_seconds =
        std::max(0.0, process_cpu_seconds() - process_before - round.feed_cpu_seconds);
    return round;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const auto documents = relay_documents(4096);
    const auto folder =
        std::filesystem::temp_directory_path() / ("bench-recording-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "bench.ostrec";

    std::vector<double> off_rates;
    std::vector<double> on_rates;
    std::vector<double> off_cpu;
    std::vector<double> on_cpu;
    std::vector<double> writer_cpu;
    std::vector<double> off_waits;
    std::vector<double> on_waits;
    std::uint64_t records = 0;
    std::uint64_t dropped = 0;
    std::uintmax_t bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        const Round off = ingest(documents, total, nullptr);
        const Round on = ingest(documents, total, &file);
        off_rates.push_back(off.documents_per_second);
        on_rates.push_back(on.documents_per_second);
        off_cpu.push_back(off.feed_cpu_seconds * 1e9 / static_cast<double>(total));
        on_cpu.push_back(on.feed_cpu_seconds * 1e9 / static_cast<double>(total));
        writer_cpu.push_back(on.summary.records > 0 ? on.writer_cpu_seconds * 1e9 /
                                                          static_cast<double>(on.summary.records)
                                                    : 0);
        off_waits.push_back(static_cast<double>(off.feed_waits));
        on_waits.push_back(static_cast<double>(on.feed_waits));
        records += on.summary.records;
        dropped += on.summary.dropped;
        bytes += std::filesystem::file_size(file);
    }
    std::filesystem::remove_all(folder);

    const double off_rate = median(off_rates);
    const double on_rate = median(on_rates);
    std::printf("recording overhead, %zu depth documents a round, %d rounds, medians\n", total,
                rounds);
    std::printf("  ingest, recording off:  %10.0f documents/s  (feed CPU %6.1f ns/document)\n",
                off_rate, median(off_cpu));
    std::printf("  ingest, recording on:   %10.0f documents/s  (feed CPU %6.1f ns/document)\n",
                on_rate, median(on_cpu));
    std::printf("  ingest with recording:  %10.1f %% of the figure without\n",
                100.0 * on_rate / off_rate);
    std::printf("  feed CPU of recording:  %10.1f ns/item\n", median(on_cpu) - median(off_cpu));
    std::printf("  writer CPU:             %10.1f ns/record\n", median(writer_cpu));
    std::printf("  feed thread waits:      %10.0f a round recording off, %.0f on\n",
                median(off_waits), median(on_waits));
    std::printf("  records written:        %10llu (%.1f bytes/record), dropped %llu (%.2f %%)\n",
                static_cast<unsigned long long>(records),
                records > 0 ? static_cast<double>(bytes) / static_cast<double>(records) : 0.0,
                static_cast<unsigned long long>(dropped),
                100.0 * static_cast<double>(dropped) / static_cast<double>(records + dropped));
    return 0;
}
