// What the session channel adds to a page: getpage round trips to the fake game server (queued on the
// session's upstream channel, exchanged in its turn, timed in the http log) next to bare socket
// exchanges of the same bytes with the same server in the same run.
// The difference of the medians is the overhead per page; it must stay well under a millisecond.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "game/Requests.h"
#include "http/Browser.h"
#include "http/Socket.h"
#include "http/Upstream.h"
#include "base/Util.h"
#include "support/BareExchange.h"
#include "support/FakeGame.h"

using namespace grumvale;

namespace {

// One game server and one session context for the whole run; never destroyed, because the
// session's status loads may outlive a benchmark.
struct GameBench {
    GameBench() {
        game.add_account("bench", "hash", test::FakeCharacter{});
        cookie = game.open_session("bench");
        game.set_page("/main.php", std::string(4096, 'p'));
        ctx = new test::GameContext(game.base_uri(), test::GameContext::Options{cookie, "s", "grumvale-bench"});
        ctx->load_status();
    }

    // The request bytes that the channel's worker sends for a GET of the path.
    std::string request_bytes(const std::string& path) const {
        const std::string authority = "127.0.0.1:" + std::to_string(port());
        return "GET http://" + authority + path + " HTTP/1.1\r\nCookie: " + cookie +
               "\r\nUser-Agent: grumvale-bench\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    }
    int port() const { return const_cast<test::FakeGame&>(game).upstream().port(); }

    test::FakeGame game;
    std::string cookie;
    test::GameContext* ctx = nullptr;
};

GameBench& bench() {
    static GameBench* b = new GameBench();
    return *b;
}


}  // namespace

// Arg: exchanges per iteration (1: the page; 2: the page and the status request, as a reload makes).
static void BM_GameBareExchange(benchmark::State& state) {
    GameBench& b = bench();
    const std::string page = b.request_bytes("/main.php");
    const std::string status = b.request_bytes(api_status_path());
    std::string response;
    for (auto _ : state) {
        if (!test::bare_exchange(b.port(), page, response)) state.SkipWithError("page exchange failed");
        if (state.range(0) > 1 && !test::bare_exchange(b.port(), status, response))
            state.SkipWithError("status exchange failed");
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_GameBareExchange)->Arg(1)->Arg(2)->UseRealTime()->MinTime(0.3)->Repetitions(7)->ReportAggregatesOnly(true);

// One channel exchange, made directly: a fresh connection, the request written, the whole response
// read. What getpage adds beyond this is the turn and the log line.
static void BM_GameChannelExchange(benchmark::State& state) {
    GameBench& b = bench();
    const RefType& ref = b.ctx->ref();
    const auto& conn = ref.other().connection;
    auto request = make_request(conn.useragent, conn.cookie, mkuri(b.game.url("/main.php")), std::nullopt, true);
    for (auto _ : state) {
        ConnChanReply reply = ChannelExchange(request.first, request.second).run();
        if (!reply.ok()) state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_GameChannelExchange)->UseRealTime()->MinTime(0.3)->Repetitions(7)->ReportAggregatesOnly(true);

static void BM_GetpageRoundTrip(benchmark::State& state) {
    GameBench& b = bench();
    const Uri uri = mkuri("/main.php");
    for (auto _ : state) {
        PageTriple page = getpage(b.ctx->ref(), uri, std::nullopt, false).page;
        if (page.body.size() != 4096) state.SkipWithError("wrong page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_GetpageRoundTrip)->UseRealTime()->MinTime(0.3)->Repetitions(7)->ReportAggregatesOnly(true);

// A page with the status reload behind it, waited for to the end of the reload: compare with two
// bare exchanges.
static void BM_GetpageWithStatusReload(benchmark::State& state) {
    GameBench& b = bench();
    const Uri uri = mkuri("/main.php");
    for (auto _ : state) {
        FetchedPage fetched = getpage(b.ctx->ref(), uri, std::nullopt, true);
        if (!fetched.slot->read().ok()) state.SkipWithError("status reload failed");
        benchmark::DoNotOptimize(fetched);
    }
}
BENCHMARK(BM_GetpageWithStatusReload)->UseRealTime()->MinTime(0.3)->Repetitions(7)->ReportAggregatesOnly(true);
