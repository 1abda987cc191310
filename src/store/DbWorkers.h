#pragma once
// The queues that own the databases. Every database the server opens is owned by exactly one queue,
// whose actions run one at a time and in order on the queue's worker: a pooled thread, labelled with
// the database's label, that runs only while actions wait (an idle database holds no thread). No
// other code touches the handle. A failed action is reported and the next one runs, so no later row
// is lost.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/Context.h"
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

// Idle life of an open database: the player's own are used every page, a character left alone goes.
inline constexpr std::chrono::milliseconds kDbIdleLife{60000};
// Open databases per table: above a player's own characters, far below the descriptors a process has.
inline constexpr std::size_t kMaxOpenDbsPerTable = 16;

// When a table closes a database that is open but idle.
struct DbHandleLimits {
    std::chrono::milliseconds idle_life = kDbIdleLife;
    std::size_t max_open = kMaxOpenDbsPerTable;
};

// A table of database queues, one per file: a use of a file that is not open opens it and makes its
// queue. A file is closed, with its queue and kept statements, once it has been idle (no action
// running or waiting) for the idle life, or when opening another would take the table past its
// bound; the next use opens it again. A file is never closed while anything given to it waits, so its
// actions keep their order and none is lost. Closing is done by a thread that lives only while some
// file of the table is open and sleeps until the next file is due.
class DbWorkerTable {
public:
    // kind: the directory kind; label: the queue's thread label; announce: printed with the file name
    // each time it is opened (nothing when empty); on_open: run on every freshly opened handle (may be empty).
    DbWorkerTable(std::string kind, std::string label, std::string announce, std::function<void(SqliteDb&)> on_open,
                  DbHandleLimits limits = {});
    // Closes the idle files now; those still busy close once their queues are done.
    ~DbWorkerTable();
    DbWorkerTable(const DbWorkerTable&) = delete;
    DbWorkerTable& operator=(const DbWorkerTable&) = delete;

    // Gives the action to the file's queue, opening the file first if needed (failures of the opening
    // reach the caller and leave the file closed and absent, so the next use tries again). Raises as
    // DbQueue does. Thread-safe.
    void with_file(const std::string& file_name, DbAction action);
    // Whether the file is open in this process (or has actions waiting). Thread-safe.
    bool is_open(const std::string& file_name);
    // Waits until every queue has run what was given to it before this call, for at most the timeout
    // in all; false as drain_db_queue. For a clean shutdown. Thread-safe.
    bool drain(std::chrono::milliseconds timeout);

    struct Core;  // shared with the queues' actions and the closing thread

private:
    std::shared_ptr<Core> core_;
};

}  // namespace grumvale
