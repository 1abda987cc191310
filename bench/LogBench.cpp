// The page-load log: how many rows per second one database queue sustains, with the row built and
// queued by log_page_result as the page pipeline does it, and what one row costs when its writer waits
// for it on an idle database; what a queued text-log line costs the calling thread; and what a page's
// lines cost the log writer thread, back to back and at a player's pace.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/Util.h"
#include "store/PageLoadLog.h"
#include "base/Log.h"
#include "base/Globals.h"
#include "base/Channel.h"
#include "support/DbWorker.h"
#include "support/PageLogContext.h"
#include "support/TestEnv.h"
#include "store/Database.h"

namespace grumvale {
namespace {

StateSet filled_set(const std::string& prefix, int entries) {
    StateSet set;
    for (int i = 0; i < entries; ++i) set[prefix + std::to_string(i)] = "value \"" + std::to_string(i * 37) + "\"";
    return set;
}

std::string page_of_size(std::size_t size) {
    const std::string sample = "<tr><td class=\"small\">You gain 12 Meat.</td><td>Caf\xc3\xa9</td></tr>\n";
    std::string page = "<html><body>";
    while (page.size() < size) page += sample;
    page.resize(size);
    return page;
}

// The CPU time of the whole process so far, every thread's.
double process_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A page-load database queue with its table, as the server starts one, and a context whose session
// logs to it.
struct PageLogBench {
    explicit PageLogBench(std::size_t page_size) : page(page_of_size(page_size)) {
        sets.character = filled_set("char.", 20);
        sets.ascension = filled_set("asc.", 20);
        sets.day = filled_set("fight.", 40);
        ref = test::page_log_context(logdb, sets, "PHPSESSID=abc123");
    }

    test::TempDir dir;
    test::DbWorker logdb{dir.path() + "/" + pageload_db_file_name("Bob", 3), "grv:dblogchan"};
    RefType ref;
    StateSets sets;
    Json status = Json::parse(R"({"name":"Bob","turnsplayed":"1234","ascensions":"3","daysthisrun":"12",)"
                              R"("pwd":"0123456789abcdef0123456789abcdef","hp":"100","mp":"50","meat":"12345"})");
    std::string page;
    Uri requested = mkuri("/fight.php?action=attack");
    Uri retrieved = mkuri("http://game.example/fight.php?action=attack");
    MaybeParams params = Params{{"action", "attack"}, {"whichskill", "1005"}};

    // A page's row as the page pipeline gives it, loaded now.
    LogItem item() const {
        return LogItem{.time = Clock::now(),
                       .statusbefore = status,
                       .statusafter = status,
                       .statebefore = sets,
                       .stateafter = sets,
                       .requestedurl = requested,
                       .parameters = params,
                       .retrievedurl = retrieved,
                       .pagetext = page};
    }
};

constexpr int kBatch = 500;

// The whole road: log_page_result builds and queues each row on the calling thread while the worker
// inserts; a batch counts once every row is in the database.
void BM_PageLoadRowsSustained(benchmark::State& state) {
    PageLogBench b(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            log_page_result(b.ref, b.item());
        }
        b.logdb.drain();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}
BENCHMARK(BM_PageLoadRowsSustained)->Arg(2 << 10)->Arg(40 << 10)->UseRealTime()->Unit(benchmark::kMillisecond);

// The worker alone: rows made beforehand, so only the INSERTs on the worker's handle are timed.
void BM_PageLoadWorkerInserts(benchmark::State& state) {
    PageLogBench b(static_cast<std::size_t>(state.range(0)));
    LogItem item{Clock::now(), b.status, b.status, b.sets, b.sets, "sid", b.requested, b.params, b.retrieved, b.page};
    std::vector<DbParam> row = pageload_row(item);
    const std::string insert =
        "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
        "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) b.logdb.enqueue([&](SqliteDb& db) { db_exec(db, insert, row); });
        b.logdb.drain();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PageLoadWorkerInserts)->Arg(2 << 10)->Arg(40 << 10)->UseRealTime()->Unit(benchmark::kMillisecond);

// One row at a time on an idle database, its writer waiting until it is written, as a page at a
// player's pace finds it: the time columns are the writer's wait; "cpu_us/row" is the CPU the whole
// process spends per row (the row's making, the hand-offs and the insert).
void BM_PageLoadRowWaited(benchmark::State& state) {
    PageLogBench b(static_cast<std::size_t>(state.range(0)));
    b.logdb.drain();
    const double cpu_before = process_cpu_us();
    for (auto _ : state) {
        log_page_result(b.ref, b.item());
        b.logdb.drain();
    }
    state.counters["cpu_us/row"] = (process_cpu_us() - cpu_before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageLoadRowWaited)->Arg(2 << 10)->Arg(40 << 10)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What building and queuing one row costs the page pipeline's logging thread.
void BM_PageLoadRowBuild(benchmark::State& state) {
    PageLogBench b(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        LogItem item{Clock::now(), b.status, b.status, b.sets, b.sets, "sid", b.requested, b.params, b.retrieved, b.page};
        benchmark::DoNotOptimize(pageload_row(item));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageLoadRowBuild)->Arg(2 << 10)->Arg(40 << 10);

// A running log writer and a context whose timing lines go to it, in a folder of its own.
struct LogWriterBench {
    LogWriterBench() {
        start_log_writer(logchan);
        ref.globalstuff = std::make_shared<GlobalRefStuff>();
        ref.globalstuff->timing_log = std::make_shared<TextLog>(dir.path() + "/timing-log.txt");
        ref.logstuff = LogRefStuff{logchan, logchan};
    }
    test::TempDir dir;
    LogChan logchan = std::make_shared<Channel<LogAction>>();
    RefType ref;
};

void BM_TracedStepOnTheCallingThread(benchmark::State& state) {
    LogWriterBench b;
    const LogChan& logchan = b.logchan;
    const RefType& ref = b.ref;
    for (auto _ : state) {
        benchmark::DoNotOptimize(trace_call(ref, "creating response for: /main.php", [] { return 1; }));
    }
    drain_log_channel(logchan);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TracedStepOnTheCallingThread);

double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The CPU time the log writer thread has used so far, read on that thread.
double writer_cpu_us(const RefType& ref) {
    auto reading = std::make_shared<std::promise<double>>();
    std::future<double> got = reading->get_future();
    enqueue_log(ref, [reading] { reading->set_value(thread_cpu_us()); });
    return got.get();
}

// A page's lines (range 0) queued one by one from a producer that works for range 1 microseconds
// between them, as the page road does, while the writer runs. The time columns are the producer's
// (its work included); "writer_us/line" is the CPU the writer thread spends per line, wakes included.
void BM_PageLinesQueuedWhileTheWriterRuns(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    const auto gap = std::chrono::microseconds(state.range(1));
    LogWriterBench b;
    const LogChan& logchan = b.logchan;
    const RefType& ref = b.ref;
    const double writer_before = writer_cpu_us(ref);
    const double cpu_before = process_cpu_us();
    for (auto _ : state) {
        for (int i = 0; i < lines; ++i) {
            for (auto until = std::chrono::steady_clock::now() + gap; std::chrono::steady_clock::now() < until;) {
            }
            log_to(ref, TextLogKind::Timing, "  [2024-03-05 07:08:09.12 UTC          :>] creating response");
        }
    }
    drain_log_channel(logchan);
    const double writer_used = writer_cpu_us(ref) - writer_before;
    const auto queued = static_cast<double>(state.iterations()) * lines;
    state.SetItemsProcessed(state.iterations() * lines);
    state.counters["writer_us/line"] = writer_used / queued;
    state.counters["cpu_us/line"] = (process_cpu_us() - cpu_before) / queued;
}
// A fixed count, so that a syscall count of a run (perf stat, strace -c) divides into lines.
BENCHMARK(BM_PageLinesQueuedWhileTheWriterRuns)->Args({40, 0})->Args({40, 25})->Iterations(500)->UseRealTime();

// A page's 40 lines queued back to back, then a pause of range 0 milliseconds before the next page, as
// a player clicks; "cpu_us/page" is the CPU the whole process spends per page's lines, the pause
// included (a writer that looks for lines while none come spends it there).
void BM_PageLinesAtAPlayersPace(benchmark::State& state) {
    const auto pause = std::chrono::milliseconds(state.range(0));
    LogWriterBench b;
    const LogChan& logchan = b.logchan;
    const RefType& ref = b.ref;
    drain_log_channel(logchan);
    const double cpu_before = process_cpu_us();
    for (auto _ : state) {
        for (int i = 0; i < 40; ++i)
            log_to(ref, TextLogKind::Timing, "  [2024-03-05 07:08:09.12 UTC          :>] creating response");
        std::this_thread::sleep_for(pause);
    }
    state.counters["cpu_us/page"] = (process_cpu_us() - cpu_before) / static_cast<double>(state.iterations());
    drain_log_channel(logchan);
}
BENCHMARK(BM_PageLinesAtAPlayersPace)->Arg(20)->Arg(100)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace grumvale
