// Hand-off through a channel between two threads, an action started through fork_labelled (a pooled
// worker) beside a thread made for it, and the display-form writer on page-sized input.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/Channel.h"
#include "base/OneSlot.h"
#include "base/WorkerPool.h"
#include "base/Show.h"

using namespace grumvale;

static void BM_ChannelHandOff(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Channel<int> channel;
        std::thread reader([&] {
            long sum = 0;
            for (int i = 0; i < items; ++i) sum += channel.read();
            benchmark::DoNotOptimize(sum);
        });
        for (int i = 0; i < items; ++i) channel.write(i);
        reader.join();
    }
    state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_ChannelHandOff)->Arg(1000)->Arg(100000)->UseRealTime();

// One action started and awaited: what every connection, handler step and upstream exchange pays.
static void BM_ForkLabelledRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        OneSlot<int> done;
        fork_labelled("bench:fork", [&done] { done.fill(1); });
        benchmark::DoNotOptimize(done.take());
    }
}
BENCHMARK(BM_ForkLabelledRoundTrip)->UseRealTime();

// The same with a thread made for the action, as before the pool.
static void BM_ThreadPerActionRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        OneSlot<int> done;
        std::thread([&done] { done.fill(1); }).detach();
        benchmark::DoNotOptimize(done.take());
    }
}
BENCHMARK(BM_ThreadPerActionRoundTrip)->UseRealTime();

static void BM_ShowStringPage(benchmark::State& state) {
    std::string page;
    const std::string sample = "<td class=\"x\">Caf\xe9 \x80" "5\n\t</td>";
    while (page.size() < static_cast<std::size_t>(state.range(0))) page += sample;
    page.resize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(show_string(page));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ShowStringPage)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20);
