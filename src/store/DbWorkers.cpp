#include "store/DbWorkers.h"

#include <sqlite3.h>

#include <atomic>
#include <utility>

#include "base/Console.h"

namespace grumvale {

namespace {

std::atomic<std::size_t> checkpoints_done{0};

// Checkpoint calls one copy makes at most while they leave frames behind.
constexpr int kCheckpointRounds = 8;

// Copies a database's write-ahead log back into the file on a handle of its own, on a thread of its
// own, once the log has grown past kCheckpointPages. Left to SQLite, the copy and its file syncs
// would run inside whichever commit crossed the bound: a page's row, which the page then waits for.
// A passive copy never blocks the writer; commits that come while it runs are copied by another
// round.
class Checkpointer : public std::enable_shared_from_this<Checkpointer> {
public:
    Checkpointer(std::string label, std::string path) : label_(std::move(label)), path_(std::move(path)) {}

    // Takes the checkpoints over from SQLite for the writer's handle; the handle must not outlive
    // this object.
    void watch(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::committed, this); }

private:
    static int committed(void* self, sqlite3*, const char*, int pages) {
        static_cast<Checkpointer*>(self)->after_commit(pages);
        return SQLITE_OK;
    }

    void after_commit(int pages) {
        if (pages < kCheckpointPages) return;
        wanted_ = true;
        if (running_.exchange(true)) return;  // the running copy looks at wanted_ before it ends
        try {
            fork_labelled(label_, [self = shared_from_this()] { self->run(); });
        } catch (const std::exception&) {
            running_ = false;  // no thread now: the next commit tries again
        }
    }

    // Copies until no commit asked for a copy while the last one ran: the log then ends whole in the
    // file, and the next commit starts it over.
    void run() {
        try {
            for (;;) {
                wanted_ = false;
                copy();
                checkpoints_done.fetch_add(1);
                running_ = false;
                if (!wanted_ || running_.exchange(true)) return;
            }
        } catch (...) {
            running_ = false;
            throw;
        }
    }

    // Passive rounds copy while the writer goes on; once the log is in the file a last call starts the
    // log over. That one holds new commits back for a moment (little or nothing is left to copy), but
    // without it a writer that never pauses would never find the log copied whole and start it over
    // itself, and the log would grow without end.
    void copy() {
        if (!handle_) {
            handle_ = open_db_path(path_);
            // Never waits for the writer or a reader: a busy database is copied after a later commit.
            sqlite3_busy_timeout(handle_.get(), 0);
        }
        for (int round = 0; round < kCheckpointRounds; ++round) {
            if (!checkpoint(SQLITE_CHECKPOINT_PASSIVE)) break;
        }
        checkpoint(SQLITE_CHECKPOINT_RESTART);
    }

    // True while frames are left behind (false when the database was busy).
    bool checkpoint(int mode) {
        int in_log = 0, copied = 0;
        int rc = sqlite3_wal_checkpoint_v2(handle_.get(), nullptr, mode, &in_log, &copied);
        if (rc == SQLITE_BUSY) return false;
        if (rc != SQLITE_OK) throw SqliteError(rc, "checkpoint: " + std::string(sqlite3_errmsg(handle_.get())));
        return copied < in_log;
    }

    const std::string label_, path_;
    std::atomic<bool> running_{false};
    std::atomic<bool> wanted_{false};  // a commit past the bound came since the last copy began
    SqliteDb handle_;  // used by one checkpoint at a time
};

// What a database's queue owns: the handle goes first, before the checkpointer its hook points to.
struct OwnedDb {
    std::shared_ptr<Checkpointer> checkpointer;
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
    const char* path = sqlite3_db_filename(db.get(), "main");
    if (path != nullptr && *path != '\0') {
        owned->checkpointer = std::make_shared<Checkpointer>(label, path);
        owned->checkpointer->watch(db.get());
    }
    owned->db = std::move(db);
    auto queue = std::make_shared<ServedQueue<DbAction>>(label, [owned](DbAction& action) { action(owned->db.get()); });
    return [queue](DbAction action) {
        if (ToDbWorker::active()) {
            queue->write(std::move(action));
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
