#include "store/DbWorkers.h"

#include <utility>

#include "base/Console.h"

namespace grumvale {

DbQueue start_db_worker(const std::string& label, SqliteDb db) {
    // The queue owns the handle: its worker, or the writer that finds it idle, runs the actions on it
    // one at a time and in order. An action for an idle database runs at once in the writer's thread:
    // handing it to a thread costs more than most statements, and a caller that waits for its row
    // then finds it written.
    auto handle = std::make_shared<SqliteDb>(std::move(db));
    auto queue = std::make_shared<ServedQueue<DbAction>>(label, [handle](DbAction& action) { action(handle->get()); });
    return [queue](DbAction action) { queue->serve_or_queue(std::move(action)); };
}

DbWorkerTable::DbWorkerTable(std::string kind, std::string label, std::string announce,
                             std::function<void(sqlite3*)> on_open)
    : kind_(std::move(kind)), label_(std::move(label)), announce_(std::move(announce)), on_open_(std::move(on_open)) {}

void DbWorkerTable::with_file(const std::string& file_name, DbAction action) {
    DbQueue queue;
    {
        std::lock_guard lock(mutex_);
        auto it = workers_.find(file_name);
        if (it == workers_.end()) {
            console_line(announce_ + file_name);
            SqliteDb db = open_db(kind_, file_name);
            if (on_open_) on_open_(db.get());
            it = workers_.emplace(file_name, start_db_worker(label_, std::move(db))).first;
        }
        queue = it->second;
    }
    queue(std::move(action));
}

bool DbWorkerTable::is_open(const std::string& file_name) {
    std::lock_guard lock(mutex_);
    return workers_.count(file_name) != 0;
}

}  // namespace grumvale
