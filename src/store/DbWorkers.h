#pragma once
// The queues that own the databases. Every database the server opens is owned by exactly one queue,
// which runs the actions given to it one at a time and in order on the queue's worker thread; no other
// code touches the handle. The
// database's write-ahead log is copied back into its file beside the writer, on a handle of the copy's own.
// A failed action is reported and the next one runs, so no later row is lost and no caller that
// waits on an action's box waits for ever.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/ServedQueue.h"
#include "base/Context.h"
#include "store/Database.h"

namespace grumvale {

// Gives an action to a database's queue: it runs later on the queue's worker. Never waits.
using DbQueue = std::function<void(DbAction)>;

// The queue that owns the handle and runs every action on it; its worker thread is started (through
// fork_labelled with the label) while actions wait. A failing action prints "WARNING: <label>
// exception: <text>".
DbQueue start_db_worker(const std::string& label, SqliteDb db);

// Pages of a database's write-ahead log past which it is copied back into the file beside the writer,
// and past which the commit that takes it there copies the rest itself.
inline constexpr int kCheckpointPages = 1000;
inline constexpr int kCheckpointWriterPages = 3 * kCheckpointPages;
// The copies made so far in this process; for tests.
std::size_t background_checkpoints_done();

// A table of database workers, one per file: the first use of a file opens it and starts its worker.
class DbWorkerTable {
public:
    // kind: the directory kind; label: the worker's thread label; announce: printed with the file name
    // on its first use; on_open: run once on a freshly opened handle (may be empty).
    DbWorkerTable(std::string kind, std::string label, std::string announce, std::function<void(sqlite3*)> on_open);
    // Queues the action for the file's worker, opening the file first if needed (failures of the
    // opening reach the caller and leave the file closed and absent, so the next use tries again).
    void with_file(const std::string& file_name, DbAction action);
    // Whether the file's worker exists: the file is open in this process.
    bool is_open(const std::string& file_name);

private:
    std::string kind_, label_, announce_;
    std::function<void(sqlite3*)> on_open_;
    std::mutex mutex_;
    std::map<std::string, DbQueue> workers_;
};

}  // namespace grumvale
