// Writing one session value: the change in memory and the statement queued for the state database
// worker (what a script's set_state costs its page), and the rate the worker sustains behind it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "store/State.h"
#include "support/FakeSession.h"
#include "support/TestEnv.h"

using namespace grumvale;

namespace {

// A loaded session with a few values in every set, as a player's state looks after some play.
struct LoadedSession {
    test::TempDir dir;
    test::ScopedEnv env{"GRUMVALE_DIRECTORY", dir.path()};
    test::FakeSession game;
    RefType ref = game.ref();
    std::vector<std::string> names;

    LoadedSession() {
        test::CaptureStdout quiet;
        loadState(ref);
        for (int i = 0; i < 50; ++i) {
            setState(ref, "session", "setting" + std::to_string(i), "value " + std::to_string(i));
            setState(ref, "day", "counter" + std::to_string(i), std::to_string(i));
        }
        for (int i = 0; i < 256; ++i) names.push_back("key" + std::to_string(i));
        game.drain_statedb();
    }
};

}  // namespace

// What the caller pays: memory change under the session lock, the statement queued, and the turn
// row queued. The worker runs behind; the queue is drained outside the timing.
static void BM_SetStateSessionValue(benchmark::State& state) {
    LoadedSession s;
    std::size_t i = 0;
    for (auto _ : state) {
        setState(s.ref, "session", s.names[i++ & 255], "some value");
        if ((i & 4095) == 0) {
            state.PauseTiming();
            s.game.drain_statedb();
            state.ResumeTiming();
        }
    }
    s.game.drain_statedb();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetStateSessionValue);

// Sustained: batches of writes and then the wait until the worker has committed every statement.
static void BM_SetStateSessionValueCommitted(benchmark::State& state) {
    LoadedSession s;
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) setState(s.ref, "session", s.names[static_cast<std::size_t>(i) & 255], "v");
        s.game.drain_statedb();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SetStateSessionValueCommitted)->Arg(1000)->UseRealTime();
