#pragma once
// A database given to the queue the server gives it (start_db_worker), with the conveniences tests
// want around it: wait for what was queued, and query behind it.
#include <functional>
#include <string>
#include <vector>

#include "base/Context.h"
#include "store/Database.h"
#include "store/DbWorkers.h"

namespace grumvale::test {

// Rows as "cell|cell|..." with NULL for an absent cell.
std::vector<std::string> joined(const std::vector<DbRow>& rows);

class DbWorker {
public:
    // Opens (creating) the database at the path with the program's settings and gives it to a queue
    // with the label.
    explicit DbWorker(std::string path, std::string label = "grv:dbstatechan");
    ~DbWorker();  // waits for what is queued; the handle closes when the queue's worker lets it go
    DbWorker(const DbWorker&) = delete;
    DbWorker& operator=(const DbWorker&) = delete;

    void enqueue(DbAction action) { queue_(std::move(action)); }
    // Waits until every action queued before this call has run.
    void drain();
    // Runs a query on the queue after everything queued before it, and gives its rows.
    std::vector<DbRow> query(const std::string& sql, const std::vector<DbParam>& params = {});
    const std::string& path() const { return path_; }
    const DbQueue& queue() const { return queue_; }

    // As SessionDataType::with_statedb: ignores the context and queues the action.
    std::function<void(const RefType&, DbAction)> with_db() const;
    // As SessionDataType::with_logdb: ignores the status that names the file and queues the action.
    std::function<void(const Json&, DbAction)> with_log_db() const;

private:
    std::string path_;
    DbQueue queue_;
};

}  // namespace grumvale::test
