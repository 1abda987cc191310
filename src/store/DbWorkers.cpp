#include "store/DbWorkers.h"

#include <utility>

#include "base/Console.h"

namespace grumvale {

namespace {

void run_db_worker(const std::string& label, sqlite3* db, Channel<DbAction>& chan) {
    while (true) {
        DbAction action = chan.read();
        try {
            action(db);
        } catch (const std::exception& e) {
            console_line("WARNING: " + label + " exception: " + e.what());
        }
    }
}

}  // namespace

DbQueue start_db_worker(const std::string& label, SqliteDb db) {
    auto chan = std::make_shared<Channel<DbAction>>();
    // The thread owns the handle; should the thread not start, the handle is closed with it.
    fork_labelled(label, [label, db = std::move(db), chan]() { run_db_worker(label, db.get(), *chan); });
    return [chan](DbAction action) { chan->write(std::move(action)); };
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
