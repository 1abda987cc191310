#include "store/DbWorkers.h"

#include <sqlite3.h>

#include <atomic>
#include <utility>

#include "base/Console.h"

namespace grumvale {

namespace {

std::atomic<std::size_t> checkpoints_done{0};

// Copies a database's write-ahead log back into the file once the log has grown past
// kCheckpointPages. Left to SQLite, the copy and its file syncs would run inside whichever commit
// crossed the bound, in the thread that gave that commit: a page request's turn, or the row its answer
// waits for. So the bulk of the copy runs beside the writer, on a thread and a handle of its own (in
// write-ahead mode a copy and a writer do not block each other). The log starts over only once it has
// been copied whole when a write begins; rows written during a copy keep it from that, so the commit
// that takes the log to kCheckpointWriterPages copies the rest itself (after a copy beside that is
// running), with nothing writing meanwhile, and the next commit starts the log over. With pauses
// between pages, as in play, a copy beside mostly finds nothing written during it, and the log starts
// over without the writer's copy.
class Checkpointer : public std::enable_shared_from_this<Checkpointer> {
public:
    explicit Checkpointer(std::string label) : label_(std::move(label)) {}

    // Takes the checkpoints over from SQLite for the writer's handle, which must not outlive this
    // object.
    void watch(sqlite3* db) {
        const char* file = sqlite3_db_filename(db, "main");
        path_ = file != nullptr ? file : "";
        sqlite3_wal_hook(db, &Checkpointer::committed, this);
    }

private:
    // A failure of the writer's copy is the commit's hook's, not the commit's: reported, and the next
    // commit tries again.
    static int committed(void* self, sqlite3* db, const char*, int pages) {
        try {
            static_cast<Checkpointer*>(self)->after_commit(db, pages);
        } catch (const std::exception& e) {
            console_line("WARNING: " + static_cast<Checkpointer*>(self)->label_ + " exception: " + e.what());
        }
        return SQLITE_OK;
    }

    // On the writer's thread, after each commit; pages is the length of the log.
    void after_commit(sqlite3* db, int pages) {
        if (pages < kCheckpointPages) return;
        if (pages >= kCheckpointWriterPages || path_.empty()) {
            copy_here(db);
            return;
        }
        int copied = copied_.load();
        if (copied > pages) copied = 0;  // copied before the log started over
        if (pages - copied >= kCheckpointPages / 4) start_copy_beside();
    }

    void start_copy_beside() {
        if (copying_.exchange(true)) return;
        try {
            fork_labelled(label_, [self = shared_from_this()] { self->copy_beside(); });
        } catch (const std::exception&) {
            copying_ = false;  // no thread now: the next commit tries again
        }
    }

    // On the copier's thread.
    void copy_beside() {
        struct Done {
            std::atomic<bool>& copying;
            ~Done() {
                copying = false;
                copying.notify_all();
            }
        } done{copying_};
        // Opened for the copy and closed after it, so that an idle database holds no more files open
        // than its writer's.
        const SqliteDb beside = open_db_again(path_);
        int log = 0;
        int copied = 0;
        int rc = sqlite3_wal_checkpoint_v2(beside.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        // Busy: the writer is copying; the next commit looks again.
        if (rc == SQLITE_BUSY) return;
        if (rc != SQLITE_OK) throw SqliteError(rc, std::string("checkpoint: ") + sqlite3_errmsg(beside.get()));
        // SQLite syncs the file only when a copy leaves nothing behind, which under steady writing is
        // the writer's copy: synced here, what this copy wrote is not left for that one to wait for.
        if (copied > 0) sync_file(beside.get());
        copied_ = copied;
        checkpoints_done.fetch_add(1);
    }

    static void sync_file(sqlite3* db) {
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
            file->pMethods == nullptr)
            return;
        int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
        if (rc != SQLITE_OK) throw SqliteError(rc, "checkpoint: cannot sync the database file");
    }

    // Copies what is left on the writer's handle, in its commit's hook (as SQLite's own copies run).
    void copy_here(sqlite3* db) {
        // A copy beside holds SQLite's copy lock: this one would find it busy and leave the log
        // growing. No commit starts another meanwhile: this handle is the only writer.
        copying_.wait(true);
        int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY)
            throw SqliteError(rc, std::string("checkpoint: ") + sqlite3_errmsg(db));
        copied_ = 0;
        checkpoints_done.fetch_add(1);
    }

    const std::string label_;
    std::string path_;  // empty for a database in memory, which the writer copies itself
    std::atomic<bool> copying_{false};  // a copy runs beside the writer
    std::atomic<int> copied_{0};        // the log's length at the end of the last copy beside
};

// What a database's queue owns: the handle goes first, before the checkpointer its hook points to.
struct OwnedDb {
    std::shared_ptr<Checkpointer> checkpointer;
    SqliteDb db;
};

}  // namespace

std::size_t background_checkpoints_done() { return checkpoints_done.load(); }

DbQueue start_db_worker(const std::string& label, SqliteDb db) {
    // The queue owns the handle: its worker runs the actions on it one at a time and in order.
    auto owned = std::make_shared<OwnedDb>();
    owned->checkpointer = std::make_shared<Checkpointer>(label);
    owned->db = std::move(db);
    auto queue = std::make_shared<ServedQueue<DbAction>>(label, [owned](DbAction& action) { action(owned->db.get()); });
    owned->checkpointer->watch(owned->db.get());
    return [queue](DbAction action) { queue->write(std::move(action)); };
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
