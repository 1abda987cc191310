// One small statement on a database handle: through db_exec, which keeps the statement prepared per
// handle, against preparing and finalizing it for every run as each row once did. A state value
// write is this statement. And the same write given to the database's queue by a page whose answer
// waits until it is written.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <memory>

#include "base/OneSlot.h"
#include "store/Database.h"
#include "store/DbWorkers.h"
#include "support/TestEnv.h"

namespace grumvale {
namespace {

constexpr const char* kInsert = "INSERT OR REPLACE INTO day_4_2(name, value) VALUES(?, ?);";

struct StateTable {
    StateTable() : db(open_db_path(dir.path() + "/state.sqlite3")) {
        db_exec(db, "CREATE TABLE day_4_2(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
    }
    test::TempDir dir;
    SqliteDb db;
};

void BM_StateWriteKeptStatement(benchmark::State& state) {
    StateTable t;
    std::int64_t i = 0;
    for (auto _ : state) db_exec(t.db, kInsert, {"name " + std::to_string(i++ % 64), std::string("value")});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateWriteKeptStatement);

void BM_StateWritePreparedPerRow(benchmark::State& state) {
    StateTable t;
    std::int64_t i = 0;
    for (auto _ : state) {
        const std::string name = "name " + std::to_string(i++ % 64);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(t.db.get(), kInsert, -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, "value", 5, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
        sqlite3_finalize(stmt);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateWritePreparedPerRow);

double process_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A state write and the wait for it on an idle database, as the page's answer waits for its scripts'
// writes: the time columns are the wait; "cpu_us/write" the whole process's CPU per write.
void BM_StateWriteWaited(benchmark::State& state) {
    test::TempDir dir;
    DbQueue queue = start_db_worker("grv:dbstatechan", open_db_path(dir.path() + "/state.sqlite3"));
    auto wait = [&queue] {
        auto done = std::make_shared<OneSlot<bool>>();
        queue([done](SqliteDb&) { done->fill(true); });
        done->read();
    };
    queue([](SqliteDb& db) {
        db_exec(db, "CREATE TABLE day_4_2(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
    });
    wait();
    std::int64_t i = 0;
    const double cpu_before = process_cpu_us();
    for (auto _ : state) {
        queue([name = "name " + std::to_string(i++ % 64)](SqliteDb& db) {
            db_exec(db, kInsert, {name, std::string("value")});
        });
        wait();
    }
    state.counters["cpu_us/write"] = (process_cpu_us() - cpu_before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateWriteWaited)->UseRealTime();

}  // namespace
}  // namespace grumvale
