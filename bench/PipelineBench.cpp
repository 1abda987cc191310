// One page through the whole page pipeline (context building, intercept script with its page request,
// fetch with the status reload behind it, process-page, automate and printer scripts, page-load row,
// response) with the shipped default scripts, against the in-process fake game server. Its ratio to
// BM_GameBareExchange (HttpGetpageBench.cpp: bare socket exchanges of the same page, and of the page
// and its status request, with the same fake server in the same run) is what the pipeline costs over
// the network exchange itself.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/Util.h"
#include "base/Session.h"
#include "proxy/PagePipeline.h"
#include "store/PageLoadLog.h"
#include "support/DataFileStamps.h"
#include "support/DbWorker.h"
#include "support/FakeGame.h"
#include "support/TestEnv.h"

using namespace grumvale;

namespace {

constexpr std::size_t kPageBytes = 4096;

std::filesystem::path shipped_scripts() {
    if (auto source = lookup_env("GRUMVALE_SOURCE_DIR")) return std::filesystem::path(*source) / "scripts";
    return std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path().parent_path() / "scripts";
}

// One working directory with the shipped scripts, one game server and one session for the whole run;
// never destroyed, because the session's worker threads outlive every benchmark.
struct PipelineBench {
    PipelineBench() {
        std::filesystem::copy(shipped_scripts(), dir.path() + "/scripts", std::filesystem::copy_options::recursive);
        set_env("GRUMVALE_DIRECTORY", dir.path());
        game.add_account("bench", "hash", test::FakeCharacter{});
        cookie = game.open_session("bench");
        game.set_page("/main.php", std::string(kPageBytes, 'p'));
        ctx = new test::GameContext(game.base_uri(), test::GameContext::Options{cookie, "s", "grumvale-bench"});
        logdb = new test::DbWorker(dir.path() + "/pageloads.sqlite3", "grv:dblogchan");
        logdb->enqueue([](SqliteDb& db) { create_pageloads_table(db); });
        ctx->session()->with_logdb = logdb->with_log_db();
    }

    // The context as the server hands it to the page handler.
    RefType incoming() const {
        RefType ref = ctx->ref();
        ref.processingstuff.reset();
        return ref;
    }

    test::TempDir dir;
    test::FakeGame game;
    std::string cookie;
    test::GameContext* ctx = nullptr;
    test::DbWorker* logdb = nullptr;
};

PipelineBench& bench() {
    static PipelineBench* b = new PipelineBench();
    return *b;
}


}  // namespace

static void BM_PipelineWholePage(benchmark::State& state) {
    PipelineBench& b = bench();
    test::ScopedCwd cwd(b.dir.path());
    test::FreshDataFileStamps stamps;
    const Uri uri = mkuri("/main.php");
    const RefType incoming = b.incoming();
    for (auto _ : state) {
        Response response = handle_browser_request(uri, std::nullopt, incoming);
        if (response.code != 200 || response.body.size() != kPageBytes) state.SkipWithError("wrong page");
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_PipelineWholePage)->UseRealTime()->MinTime(0.3)->Repetitions(7)->ReportAggregatesOnly(true);
