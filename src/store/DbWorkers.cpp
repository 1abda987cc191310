#include "store/DbWorkers.h"

#include <sqlite3.h>

#include <atomic>
#include <utility>

#include "base/Console.h"

namespace grumvale {

namespace {

std::atomic<std::size_t> checkpoints_done{0};

// Copies a database's write-ahead log back into the file once the log has grown past
// kCheckpointPages, as an action of its own on the database's worker thread. Left to SQLite, the copy
// and its file syncs would run inside whichever commit crossed the bound, in the thread that gave
// that commit: a page request's turn. As the queue's next action it runs on the writer's own handle
// (a second handle in this process would share the file's locks with it), with nothing writing
// meanwhile, so it copies the whole log and the next commit starts the log over.
class Checkpointer {
public:
    // Takes the checkpoints over from SQLite for the writer's handle; the handle must not outlive
    // this object, and the queue runs every action on that handle.
    void watch(sqlite3* db, std::weak_ptr<ServedQueue<DbAction>> queue) {
        queue_ = std::move(queue);
        sqlite3_wal_hook(db, &Checkpointer::committed, this);
    }

private:
    static int committed(void* self, sqlite3*, const char*, int pages) {
        static_cast<Checkpointer*>(self)->after_commit(pages);
        return SQLITE_OK;
    }

    void after_commit(int pages) {
        if (pages < kCheckpointPages || queued_.exchange(true)) return;
        auto queue = queue_.lock();
        if (!queue) return;
        try {
            queue->write([this](sqlite3* db) {
                queued_ = false;
                int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
                if (rc != SQLITE_OK && rc != SQLITE_BUSY)
                    throw SqliteError(rc, std::string("checkpoint: ") + sqlite3_errmsg(db));
                checkpoints_done.fetch_add(1);
            });
        } catch (const std::exception&) {
            queued_ = false;  // no worker now: the next commit tries again
        }
    }

    std::weak_ptr<ServedQueue<DbAction>> queue_;
    std::atomic<bool> queued_{false};  // a copy waits in the queue
};

// What a database's queue owns: the handle goes first, before the checkpointer its hook points to.
struct OwnedDb {
    std::unique_ptr<Checkpointer> checkpointer;
    SqliteDb db;
};

}  // namespace

std::size_t background_checkpoints_done() { return checkpoints_done.load(); }

DbQueue start_db_worker(const std::string& label, SqliteDb db) {
    // The queue owns the handle: its worker, or the writer that finds it idle, runs the actions on it
    // one at a time and in order. An action for an idle database runs at once in the writer's thread:
    // handing it to a thread costs more than most statements, and a caller that waits for its row
    // then finds it written.
    auto owned = std::make_shared<OwnedDb>();
    owned->checkpointer = std::make_unique<Checkpointer>();
    owned->db = std::move(db);
    auto queue = std::make_shared<ServedQueue<DbAction>>(label, [owned](DbAction& action) { action(owned->db.get()); });
    owned->checkpointer->watch(owned->db.get(), queue);
    return [queue](DbAction action) {
        if (DbAfterTurn::active()) {
            queue->write(std::move(action), ServedBy::Waiter);
            wait_now_or_after_turn([queue] { queue->serve_queued(); });
        } else {
            queue->serve_or_queue(std::move(action));
        }
    };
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
