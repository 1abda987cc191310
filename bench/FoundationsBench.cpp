// Hand-off through a channel between two threads, and the display-form writer on page-sized input.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/Concurrency.h"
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

static void BM_ShowStringPage(benchmark::State& state) {
    std::string page;
    const std::string sample = "<td class=\"x\">Caf\xe9 \x80" "5\n\t</td>";
    while (page.size() < static_cast<std::size_t>(state.range(0))) page += sample;
    page.resize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(show_string(page));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ShowStringPage)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20);
