// Costs of the script host on the paths every page takes: one cached run of a process-page script
// on a 40 KiB page (argument table, protected call, result), the preparation of a script with every
// function of its kind, and a raw_submit_page round trip through a page function that answers at
// once. BM_ScriptHostCopyPage is the yardstick: one copy of the same page.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/Channel.h"
#include "base/Log.h"
#include "script/Instances.h"
#include "script/RunProtocol.h"
#include "script/Runners.h"
#include "support/FakeSession.h"
#include "support/TestEnv.h"

namespace grumvale {
namespace {

constexpr std::size_t kPageBytes = 40 * 1024;

// A working directory with the scripts, and a context of a fake session whose page function answers
// a canned page at once. Its queued log lines are dropped by the benchmark's own thread (drop_logs):
// a writer thread woken for every line would measure the log channel's wake-ups instead, about
// 3 us per run on the reference machine.
class ScriptBench {
public:
    ScriptBench() : cwd_(dir_.path()) {
        std::filesystem::create_directories(dir_.path() + "/scripts");
        write("process-page.lua", "return function(t) return t.text end");
        write("automate.lua",
              "return function(t) local page, url = raw_submit_page('GET', '/inventory.php', "
              "{{key = 'which', value = '2'}}) return page end");
        ref = session_.ref(true);
        ref.logstuff = LogRefStuff{chan_, chan_};
        auto page = std::make_shared<const PageResult>(
            PageResult{false, PageTriple{std::string(kPageBytes, 'p'), *parse_uri_reference("/inventory.php"), {}}});
        auto pages = test::FakePages::of(ref);
        pages->page = [page](const RefType&, const Uri&, const MaybeParams&) { return *page; };
        pages->install(ref);
    }
    ~ScriptBench() { lua::clear_lua_instances(*session_.session()); }

    // Drops the log lines queued so far, unwritten.
    void drop_logs() {
        while (chan_->size() > 0) chan_->read();
    }

    RefType ref;

private:
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_.path() + "/scripts/" + name, std::ios::binary | std::ios::trunc) << text;
    }
    test::TempDir dir_;
    test::ScopedCwd cwd_;
    test::FakeSession session_;
    LogChan chan_ = std::make_shared<Channel<LogAction>>();
};

void BM_ScriptHostCopyPage(benchmark::State& state) {
    const std::string page(kPageBytes, 'x');
    for (auto _ : state) {
        std::string copy = page;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_ScriptHostCopyPage)->Unit(benchmark::kMicrosecond);

void BM_ScriptHostCachedProcessPageRun(benchmark::State& state) {
    ScriptBench bench;
    const std::string page(kPageBytes, 'x');
    const Uri request = *parse_uri_reference("/fight.php?action=attack");
    const Uri page_uri = *parse_uri_reference("http://game.example/fight.php");
    const Params params{{"action", "attack"}};
    lua::run_process_page_script(bench.ref, request, page_uri, page, params);  // prepares and caches
    for (auto _ : state) {
        auto result = lua::run_process_page_script(bench.ref, request, page_uri, page, params);
        if (result.index() != 1) state.SkipWithError("script failed");
        benchmark::DoNotOptimize(result);
        bench.drop_logs();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_ScriptHostCachedProcessPageRun)->Unit(benchmark::kMicrosecond);

void BM_ScriptHostPrepareWithAllFunctions(benchmark::State& state) {
    ScriptBench bench;
    for (auto _ : state) {
        auto prepared = lua::setup_lua(ScriptKind::INTERCEPT, "scripts/automate.lua", bench.ref);
        if (prepared.index() != 1) state.SkipWithError("preparation failed");
        benchmark::DoNotOptimize(prepared);
        bench.drop_logs();
    }
}
BENCHMARK(BM_ScriptHostPrepareWithAllFunctions)->Unit(benchmark::kMicrosecond);

// A cached automate run whose entry function makes one raw_submit_page call; its cost beyond the
// plain cached run is the round trip.
void BM_ScriptHostRawSubmitPageRun(benchmark::State& state) {
    ScriptBench bench;
    const Uri request = *parse_uri_reference("/main.php");
    const Params params;
    lua::run_automate_script(bench.ref, request, request, "", params);
    for (auto _ : state) {
        auto result = lua::run_automate_script(bench.ref, request, request, "", params);
        if (result.index() != 1) state.SkipWithError("script failed");
        benchmark::DoNotOptimize(result);
        bench.drop_logs();
    }
}
BENCHMARK(BM_ScriptHostRawSubmitPageRun)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace grumvale
