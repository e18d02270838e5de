// The market data core on its hot paths: decoding relay documents (against msgpack-c's bare
// unpack of the same bytes) and the per-tick aggregation with one metrics sample.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "book.hpp"
#include "common/apply_message.hpp"
#include "l2_types.hpp"
#include "metrics.hpp"
#include "support/msgpack_writer.hpp"

#ifdef OSTRANE_BENCH_MSGPACK_C
#include <msgpack.h>
#endif

namespace {

namespace mp = ostrane::testing::mp;
using namespace ostrane;

// A depth document as the relay writes it: str keys, shortest encodings.
mp::Bytes depth_document() {
    return mp::map({{"seq", mp::integer(1234567)},
                    {"type", mp::str("depth")},
                    {"symbol", mp::str("AAPL")},
                    {"position", mp::integer(3)},
                    {"operation", mp::integer(1)},
                    {"side", mp::str("bid")},
                    {"price", mp::f64(189.47)},
                    {"size", mp::integer(300)},
                    {"exchange", mp::str("NSDQ")}});
}

// 20 bid and 20 ask rows, each a map with str keys.
mp::Bytes snapshot_document() {
    const char* exchanges[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE"};
    std::vector<mp::Bytes> bids;
    std::vector<mp::Bytes> asks;
    for (int i = 0; i < 20; ++i) {
        for (auto* side : {&bids, &asks}) {
            const bool bid = side == &bids;
            side->push_back(
                mp::map({{"position", mp::integer(i)},
                         {"side", mp::str(bid ? "bid" : "ask")},
                         {"price", mp::f64(bid ? 189.47 - i * 0.01 : 189.48 + i * 0.01)},
                         {"size", mp::integer(100 * (i + 1))},
                         {"exchange", mp::str(exchanges[i % 6])}}));
        }
    }
    return mp::map({{"seq", mp::integer(1)},
                    {"type", mp::str("snapshot")},
                    {"symbol", mp::str("AAPL")},
                    {"bids", mp::array(bids)},
                    {"asks", mp::array(asks)}});
}

const mp::Bytes& document(int which) {
    static const mp::Bytes depth = depth_document();
    static const mp::Bytes snapshot = snapshot_document();
    return which == 0 ? depth : snapshot;
}

const char* document_name(int which) {
    return which == 0 ? "depth" : "snapshot40";
}

// Decode, convert to book updates and apply: what a relay client and the depth pump do.
void BM_DecodeConvertApply(benchmark::State& state) {
    const mp::Bytes& bytes = document(static_cast<int>(state.range(0)));
    book::L2Book book("AAPL");
    for (auto _ : state) {
        auto decoded = l2_types::decode_envelope(bytes);
        if (!decoded) {
            state.SkipWithError(decoded.error().c_str());
            break;
        }
        bench::apply_message(decoded->body, book);
        benchmark::DoNotOptimize(book);
    }
    state.SetLabel(document_name(static_cast<int>(state.range(0))));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

#ifdef OSTRANE_BENCH_MSGPACK_C
// msgpack-c's plain unpack into a zone, building its object tree and nothing more.
void BM_MsgpackCUnpack(benchmark::State& state) {
    const mp::Bytes& bytes = document(static_cast<int>(state.range(0)));
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    for (auto _ : state) {
        std::size_t offset = 0;
        const auto status = msgpack_unpack_next(
            &result, reinterpret_cast<const char*>(bytes.data()), bytes.size(), &offset);
        if (status != MSGPACK_UNPACK_SUCCESS) {
            state.SkipWithError("msgpack-c refused the document");
            break;
        }
        benchmark::DoNotOptimize(result.data);
    }
    msgpack_unpacked_destroy(&result);
    state.SetLabel(document_name(static_cast<int>(state.range(0))));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
#endif

// Each pair runs back to back, so that both sides of a ratio see the same machine.
#ifdef OSTRANE_BENCH_MSGPACK_C
BENCHMARK(BM_DecodeConvertApply)->Arg(0);
BENCHMARK(BM_MsgpackCUnpack)->Arg(0);
BENCHMARK(BM_DecodeConvertApply)->Arg(1);
BENCHMARK(BM_MsgpackCUnpack)->Arg(1);
#else
BENCHMARK(BM_DecodeConvertApply)->Arg(0)->Arg(1);
#endif

// A book shaped like the simulated market: `rows` rows split between the sides, one cent
// apart per level, `per_level` exchanges quoting each level.
book::L2Book make_book(std::int64_t rows, std::int64_t per_level) {
    const char* exchanges[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE", "AMEX", "CHX"};
    book::L2Book book("AAPL");
    for (std::int32_t i = 0; i < rows; ++i) {
        const std::int32_t position = i / 2;
        const bool bid = i % 2 == 0;
        const double offset = static_cast<double>(position / per_level) * 0.01;
        book.apply({position, bid ? book::Side::Bid : book::Side::Ask, book::DepthOperation::Insert,
                    bid ? 189.47 - offset : 189.48 + offset, 100 + (position * 37) % 900,
                    exchanges[position % 8]});
    }
    return book;
}

// One display tick: both sides aggregated, the best prices and one metrics sample.
void BM_AggregateAndSample(benchmark::State& state) {
    const auto rows = state.range(0);
    const auto depth = static_cast<std::size_t>(state.range(1));
    const auto per_level = state.range(2);
    const book::L2Book book = make_book(rows, per_level);
    metrics::MetricsTracker tracker;
    for (auto _ : state) {
        auto bids = book::L2Book::aggregate(book.bids(), depth, true);
        auto asks = book::L2Book::aggregate(book.asks(), depth, false);
        auto sample = tracker.sample(bids, asks, book.best_bid());
        benchmark::DoNotOptimize(book.best_ask());
        benchmark::DoNotOptimize(sample);
    }
}
BENCHMARK(BM_AggregateAndSample)
    ->ArgNames({"rows", "depth", "per_level"})
    ->ArgsProduct({{100, 10000}, {10, 50}, {6, 1}})
    ->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's CPU time per iteration in nanoseconds for the summary: on a shared
// machine it is steadier than wall time. With repetitions the lowest run counts (noise only
// ever adds time), or the median when only aggregates are reported.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const bool usable =
                run.run_type == Run::RT_Iteration ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median");
            if (!usable || run.error_occurred) {
                continue;
            }
            const double ns =
                run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            auto [it, fresh] = nanoseconds.try_emplace(run.run_name.str(), ns);
            if (!fresh && ns < it->second) {
                it->second = ns;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> nanoseconds;
};

void print_summary(const std::map<std::string, double>& ns) {
    auto find = [&](const std::string& name) {
        auto it = ns.find(name);
        return it == ns.end() ? -1.0 : it->second;
    };
    std::printf("\nSummary (CPU time per iteration)\n");
    for (int which : {0, 1}) {
        const double ours = find("BM_DecodeConvertApply/" + std::to_string(which));
        const double theirs = find("BM_MsgpackCUnpack/" + std::to_string(which));
        if (ours < 0 || theirs < 0) {
            continue;
        }
        std::printf(
            "  %-10s (%zu bytes): decode+convert+apply %8.1f ns, msgpack-c unpack %8.1f ns, "
            "ratio %.2fx (goal <= 1.00x)\n",
            document_name(which), document(which).size(), ours, theirs, ours / theirs);
    }
    for (int rows : {100, 10000}) {
        for (int depth : {10, 50}) {
            for (int per_level : {6, 1}) {
                const double t = find("BM_AggregateAndSample/rows:" + std::to_string(rows) +
                                      "/depth:" + std::to_string(depth) +
                                      "/per_level:" + std::to_string(per_level));
                if (t >= 0) {
                    std::printf(
                        "  tick on %5d rows, depth %2d, %d per level: %8.1f us (%.3fx of "
                        "the 1 ms goal)\n",
                        rows, depth, per_level, t / 1000, t / 1e6);
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_summary(reporter.nanoseconds);
    return 0;
}
