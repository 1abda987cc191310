#pragma once
// A stand-in for the server's per-database workers: one thread that owns its own SQLite handle and
// runs queued database actions in order, as with_logdb, with_statedb and chatlog_enqueue expect.
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Channel.h"
#include "base/OneSlot.h"
#include "base/Util.h"
#include "base/Context.h"
#include "store/Database.h"

namespace grumvale::test {

// Rows as "cell|cell|..." with NULL for an absent cell.
std::vector<std::string> joined(const std::vector<DbRow>& rows);

// A failing action prints "WARNING: <label> exception: <text>" and the next one runs, as the server's
// workers do.
class DbWorker {
public:
    // Opens (creating) the database at the path with the program's settings.
    explicit DbWorker(std::string path, std::string label = "grv:dbstatechan");
    ~DbWorker();  // runs what is queued, then closes the handle
    DbWorker(const DbWorker&) = delete;
    DbWorker& operator=(const DbWorker&) = delete;

    void enqueue(DbAction action);
    // Waits until every action queued before this call has run.
    void drain();
    // Runs a query on the worker after everything queued before it, and gives its rows.
    std::vector<DbRow> query(const std::string& sql, const std::vector<DbParam>& params = {});
    const std::string& path() const { return path_; }

    // As SessionDataType::with_statedb: ignores the context and queues the action.
    std::function<void(const RefType&, DbAction)> with_db();
    // As SessionDataType::with_logdb: ignores the status and queues the action.
    std::function<void(const Json&, DbAction)> with_log_db();
    // As GlobalRefStuff::chatlog_enqueue.
    std::function<void(DbAction)> enqueuer();

private:
    std::string path_;
    std::string label_;
    Channel<std::optional<DbAction>> chan_;  // an empty item stops the thread
    std::thread thread_;
};

}  // namespace grumvale::test
