// Channel throughput between two threads: one producer coroutine and one consumer coroutine,
// each on its own thread, moving small items through channels of the session capacities.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <thread>

#include "runtime/channel.hpp"

namespace {

namespace asio = boost::asio;
using ostrane::runtime::make_channel;
using ostrane::runtime::Receiver;
using ostrane::runtime::Sender;

// Roughly the size of a depth update.
struct Item {
    std::int64_t values[6];
};

asio::awaitable<void> produce(Sender<Item> tx, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        if (!co_await tx.send(Item{{i, i, i, i, i, i}})) {
            co_return;
        }
    }
}

asio::awaitable<std::int64_t> consume(Receiver<Item> rx) {
    std::int64_t sum = 0;
    while (auto item = co_await rx.receive()) {
        sum += item->values[0];
    }
    co_return sum;
}

void BM_ChannelAcrossThreads(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    constexpr std::int64_t kItems = 200000;
    for (auto _ : state) {
        asio::io_context producer_io;
        asio::io_context consumer_io;
        auto [tx, rx] = make_channel<Item>(capacity);
        asio::co_spawn(producer_io, produce(std::move(tx), kItems), asio::detached);
        auto sum = asio::co_spawn(consumer_io, consume(std::move(rx)), asio::use_future);
        std::thread producer([&] { producer_io.run(); });
        consumer_io.run();
        producer.join();
        benchmark::DoNotOptimize(sum.get());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelAcrossThreads)
    ->Arg(16)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same pair of coroutines on one thread, for the cost without cross-thread wake-ups.
void BM_ChannelOneThread(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    constexpr std::int64_t kItems = 200000;
    for (auto _ : state) {
        asio::io_context io;
        auto [tx, rx] = make_channel<Item>(capacity);
        asio::co_spawn(io, produce(std::move(tx), kItems), asio::detached);
        auto sum = asio::co_spawn(io, consume(std::move(rx)), asio::use_future);
        io.run();
        benchmark::DoNotOptimize(sum.get());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelOneThread)->Arg(16)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
