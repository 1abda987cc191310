#pragma once
// The queues that own the databases. Every database the server opens is owned by exactly one queue,
// whose actions run one at a time and in order on the queue's worker: a pooled thread, labelled with
// the database's label, that runs only while actions wait (an idle database holds no thread). No
// other code touches the handle. A failed action is reported and the next one runs, so no later row
// is lost.
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "base/Context.h"
#include "base/ThreadAnnotations.h"
#include "store/Database.h"

namespace grumvale {

// Gives an action to a database's queue; never waits for earlier actions. Raises std::system_error
// when no thread can be started to run it: the action is then dropped unrun, and the giver knows it.
using DbQueue = std::function<void(DbAction)>;

// The queue that owns the handle and runs every action on it. A failing action prints
// "WARNING: <label> exception: <text>". The handle, with its kept statements, closes once the queue
// and its worker are both done with it.
DbQueue start_db_worker(const std::string& label, SqliteDb db);

// How long a clean shutdown waits for the databases to run what they were given.
inline constexpr std::chrono::milliseconds kDbDrainTimeout{10000};

// Waits until the queue has run every action given to it before this call; false when the timeout
// passed first or no thread could be started for the queue.
bool drain_db_queue(const DbQueue& queue, std::chrono::milliseconds timeout);

// A table of database queues, one per file: the first use of a file opens it and makes its queue.
class DbWorkerTable {
public:
    // kind: the directory kind; label: the queue's thread label; announce: printed with the file name
    // on its first use; on_open: run once on a freshly opened handle (may be empty).
    DbWorkerTable(std::string kind, std::string label, std::string announce, std::function<void(SqliteDb&)> on_open);
    // Gives the action to the file's queue, opening the file first if needed (failures of the opening
    // reach the caller and leave the file closed and absent, so the next use tries again). Raises as
    // DbQueue does. Thread-safe.
    void with_file(const std::string& file_name, DbAction action);
    // Whether the file's queue exists: the file is open in this process. Thread-safe.
    bool is_open(const std::string& file_name);
    // Waits until every queue has run what was given to it before this call, for at most the timeout
    // in all; false as drain_db_queue. For a clean shutdown. Thread-safe.
    bool drain(std::chrono::milliseconds timeout);

private:
    const std::string kind_, label_, announce_;
    const std::function<void(SqliteDb&)> on_open_;
    Mutex mutex_;
    std::map<std::string, DbQueue> queues_ GUARDED_BY(mutex_);
};

}  // namespace grumvale
