#pragma once
// A stand-in for the server's per-database worker: one thread that owns its own SQLite handle and
// runs queued database actions in order, as with_logdb and chatlog_enqueue expect.
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Brask/Concurrency.h"
#include "Brask/Util.h"
#include "Brask/UtilTypes.h"

namespace grumvale::test {

class FakeLogDb {
public:
    // Opens (creating) the database at the path with the program's settings.
    explicit FakeLogDb(const std::string& path);
    // Finishes every queued action, then stops the worker and closes the handle.
    ~FakeLogDb();
    FakeLogDb(const FakeLogDb&) = delete;
    FakeLogDb& operator=(const FakeLogDb&) = delete;

    // Queues an action for the worker. A failing action prints "WARNING: fake db action: <text>" and
    // the worker goes on, as the server's workers do.
    void queue(DbAction action);
    // Waits until every action queued before this call has run.
    void sync();
    // Runs a query on the worker after everything queued before it, and gives its rows.
    std::vector<brask::DbRow> query(const std::string& sql, const std::vector<brask::DbParam>& params = {});

    // As SessionDataType::with_logdb: ignores the context and queues the action.
    std::function<void(const RefType&, DbAction)> with_logdb();
    // As GlobalRefStuff::chatlog_enqueue.
    std::function<void(DbAction)> enqueue();

private:
    sqlite3* db_ = nullptr;
    // An empty item stops the worker.
    brask::Channel<std::optional<DbAction>> actions_;
    std::thread worker_;
};

}  // namespace grumvale::test
