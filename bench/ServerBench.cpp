// "/grumvale-test" over loopback against a server running in this process: latency percentiles and
// throughput with a few concurrent clients.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/Util.h"
#include "proxy/Startup.h"
#include "proxy/Server.h"
#include "support/BareExchange.h"
#include "support/FakeUpstream.h"

using namespace grumvale;

namespace {

// One request on a fresh connection; true when the whole answer arrived.
bool ask(int port) {
    static const std::string request = "GET /grumvale-test HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::string answer;
    // The text is checked too, so a complete answer with other content counts as a failure.
    return test::bare_exchange(port, request, answer) && answer.find("Grumvale is alive.") != std::string::npos;
}

// Starts the server once, in a working directory of its own, and waits until it answers.
int server_port() {
    // Runs on the first call only; later runs with other client counts reuse the same server.
    static int port = [] {
        auto dir = std::filesystem::temp_directory_path() / ("grumvale-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "logs/info");
        std::filesystem::current_path(dir);
        set_env("GRUMVALE_DIRECTORY", dir.string());
        set_env("GRUMVALE_LAUNCH_BROWSER", "0");
        int p = test::free_loopback_port();
        auto none = [](const Uri&, const MaybeParams&, const RefType&) -> Response {
            throw InternalError("no handler in the benchmark");
        };
        // Detached, because the server goes on after this lambda returns; hence p and none are
        // captured by value.
        std::thread([p, none] { run_server(none, none, p); }).detach();
        // Up to 1000 tries with 10 ms pauses, at least 10 s in all. If none succeeds, the port is
        // returned all the same and the requests of the benchmark report the failure.
        for (int i = 0; i < 1000 && !ask(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return p;
    }();
    return port;
}

void BM_GrumvaleTestLoopback(benchmark::State& state) {
    const int port = server_port();
    const int clients = static_cast<int>(state.range(0));
    const int per_client = 200;
    std::vector<double> latencies;
    for (auto _ : state) {
        // One vector per client: each thread appends only to its own, so no lock is needed, and
        // they are merged after the joins.
        std::vector<std::vector<double>> per(static_cast<std::size_t>(clients));
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                for (int i = 0; i < per_client; ++i) {
                    auto t0 = std::chrono::steady_clock::now();
                    if (!ask(port)) state.SkipWithError("request failed");
                    per[static_cast<std::size_t>(c)].push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
                }
            });
        }
        for (auto& t : threads) t.join();
        for (auto& v : per) latencies.insert(latencies.end(), v.begin(), v.end());
    }
    std::sort(latencies.begin(), latencies.end());
    // Takes the sample at the truncated rank, so the vector must be sorted. One client and one
    // iteration give 200 samples: 0.99 * 199 = 197.01, index 197.
    auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.SetItemsProcessed(state.iterations() * clients * per_client);
}
// Wall-clock time, because the requests run in threads of their own, whose CPU time the
// benchmark's main thread does not show.
BENCHMARK(BM_GrumvaleTestLoopback)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
