#include "store/DbWorkers.h"

#include <future>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/Console.h"
#include "base/SerialQueue.h"

namespace grumvale {

DbQueue start_db_worker(const std::string& label, SqliteDb db) {
    // Shared by the queue's serve function, which its worker holds while it runs.
    auto owned = std::make_shared<SqliteDb>(std::move(db));
    auto queue = std::make_shared<SerialQueue<DbAction>>(label, [owned](DbAction& action) { action(*owned); });
    return [queue](DbAction action) { queue->write(std::move(action)); };
}

namespace {

// Gives the queue an action that only says it has been reached; an invalid future when no thread could
// be started for it. Shared with the marker: a waiter that gives up may go before the queue reaches it.
std::future<void> give_marker(const DbQueue& queue) {
    auto reached = std::make_shared<std::promise<void>>();
    std::future<void> done = reached->get_future();
    try {
        queue([reached](SqliteDb&) { reached->set_value(); });
    } catch (const std::system_error&) {
        return {};
    }
    return done;
}

bool reached_by(std::future<void>& done, std::chrono::steady_clock::time_point deadline) {
    return done.valid() && done.wait_until(deadline) == std::future_status::ready;
}

}  // namespace

bool drain_db_queue(const DbQueue& queue, std::chrono::milliseconds timeout) {
    std::future<void> done = give_marker(queue);
    return reached_by(done, std::chrono::steady_clock::now() + timeout);
}

DbWorkerTable::DbWorkerTable(std::string kind, std::string label, std::string announce,
                             std::function<void(SqliteDb&)> on_open)
    : kind_(std::move(kind)), label_(std::move(label)), announce_(std::move(announce)), on_open_(std::move(on_open)) {}

void DbWorkerTable::with_file(const std::string& file_name, DbAction action) {
    DbQueue queue;
    {
        MutexLock lock(mutex_);
        auto it = queues_.find(file_name);
        if (it == queues_.end()) {
            console_line(announce_ + file_name);
            SqliteDb db = open_db(kind_, file_name);
            if (on_open_) on_open_(db);
            it = queues_.emplace(file_name, start_db_worker(label_, std::move(db))).first;
        }
        queue = it->second;
    }
    queue(std::move(action));
}

bool DbWorkerTable::is_open(const std::string& file_name) {
    MutexLock lock(mutex_);
    return queues_.count(file_name) != 0;
}

bool DbWorkerTable::drain(std::chrono::milliseconds timeout) {
    std::vector<DbQueue> queues;
    {
        MutexLock lock(mutex_);
        for (const auto& [file, queue] : queues_) queues.push_back(queue);
    }
    // Every marker is given first, so the queues catch up side by side within the one timeout.
    std::vector<std::future<void>> reached;
    for (const DbQueue& queue : queues) reached.push_back(give_marker(queue));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto& done : reached) {
        if (!reached_by(done, deadline)) return false;
    }
    return true;
}

}  // namespace grumvale
