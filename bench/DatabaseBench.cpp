// One small statement on a database handle: through db_exec, which keeps the statement prepared per
// handle, against preparing and finalizing it for every run as each row once did. A state value
// write is this statement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "store/Database.h"
#include "support/TestEnv.h"

namespace grumvale {
namespace {

constexpr const char* kInsert = "INSERT OR REPLACE INTO day_4_2(name, value) VALUES(?, ?);";

struct StateTable {
    StateTable() : db(open_db_path(dir.path() + "/state.sqlite3")) {
        db_exec(db.get(), "CREATE TABLE day_4_2(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
    }
    test::TempDir dir;
    SqliteDb db;
};

void BM_StateWriteKeptStatement(benchmark::State& state) {
    StateTable t;
    std::int64_t i = 0;
    for (auto _ : state) db_exec(t.db.get(), kInsert, {"name " + std::to_string(i++ % 64), std::string("value")});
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

}  // namespace
}  // namespace grumvale
