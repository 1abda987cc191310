/*
 * Gives tests a database behind a worker queue: query waits for its own rows, drain waits for the
 * queued work, and the with_db functions pass actions on without waiting.
 */
#include "support/DbWorker.h"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "base/OneSlot.h"
#include "base/Outcome.h"

namespace grumvale::test {

std::vector<std::string> joined(const std::vector<DbRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) line += '|';
            line += row[i] ? *row[i] : "NULL";
        }
        out.push_back(line);
    }
    return out;
}

// The queue opens the path after it has been moved in, so path_ must be declared before queue_.
DbWorker::DbWorker(std::string path, std::string label)
    : path_(std::move(path)), queue_(start_db_worker(label, open_db_path(path_))) {}

DbWorker::~DbWorker() {
    try {
        // The result is ignored, since a destructor must not throw; drain reports the same
        // timeout.
        drain_db_queue(queue_, std::chrono::minutes(2));
    } catch (const std::exception&) {
        // Nothing can wait for a queue that takes no more actions.
    }
}

void DbWorker::drain() {
    if (!drain_db_queue(queue_, std::chrono::minutes(2))) throw std::runtime_error("database queue stuck: " + path_);
}

std::vector<DbRow> DbWorker::query(const std::string& sql, const std::vector<DbParam>& params) {
    using Rows = Outcome<std::vector<DbRow>>;
    // Shared with the action: it may still be inside put when take has returned here.
    auto box = std::make_shared<OneSlot<Rows>>();
    queue_([box, sql, params](SqliteDb& db) { box->put(Rows::capture([&] { return db_query(db, sql, params); })); });
    return box->take().get();
}

// The queue is captured by copy, so the returned function does not refer to this object.
std::function<void(const RefType&, DbAction)> DbWorker::with_db() const {
    return [queue = queue_](const RefType&, DbAction action) { queue(std::move(action)); };
}

std::function<void(const Json&, DbAction)> DbWorker::with_log_db() const {
    return [queue = queue_](const Json&, DbAction action) { queue(std::move(action)); };
}

}  // namespace grumvale::test
