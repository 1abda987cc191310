#include "store/DbWorkers.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/Console.h"
#include "base/SerialQueue.h"
#include "base/ThreadAnnotations.h"
#include "base/WorkerPool.h"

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

struct DbWorkerTable::Core : std::enable_shared_from_this<Core> {
    using Clock = std::chrono::steady_clock;

    struct Entry {
        DbQueue queue;
        std::size_t pending = 0;  // actions given and not yet gone, run or not
        Clock::time_point last_used;
        std::uint64_t use_order = 0;  // which of two idle files was used longer ago
    };

    Core(std::string k, std::string l, std::string a, std::function<void(SqliteDb&)> o, DbHandleLimits lim)
        : kind(std::move(k)), label(std::move(l)), announce(std::move(a)), on_open(std::move(o)), limits(lim) {}

    const std::string kind, label, announce;
    const std::function<void(SqliteDb&)> on_open;
    const DbHandleLimits limits;
    Mutex mutex;
    std::condition_variable_any closer_wake;
    std::map<std::string, std::shared_ptr<Entry>> files GUARDED_BY(mutex);
    std::uint64_t uses GUARDED_BY(mutex) = 0;
    bool closer_running GUARDED_BY(mutex) = false;
    // When the sleeping closer wakes by itself: min while it is awake (it looks again before it sleeps),
    // max while it waits for a file to fall idle.
    Clock::time_point closer_wakes_at GUARDED_BY(mutex) = Clock::time_point::min();
    bool stopping GUARDED_BY(mutex) = false;

    // A use by a caller; a drain's marker is none.
    void touch(Entry& entry) REQUIRES(mutex) {
        entry.last_used = Clock::now();
        entry.use_order = ++uses;
    }

    // Takes out of the table the idle files used longest ago, at most `count`; the caller drops them
    // once it no longer holds the lock, which closes them (a close may fold the write-ahead log in).
    std::vector<std::shared_ptr<Entry>> take_least_recent_idle(std::size_t count) REQUIRES(mutex) {
        std::vector<std::shared_ptr<Entry>> taken;
        taken.reserve(count);  // nothing is taken out of the table when this fails
        while (taken.size() < count) {
            auto oldest = files.end();
            for (auto it = files.begin(); it != files.end(); ++it) {
                if (it->second->pending == 0 && (oldest == files.end() || it->second->use_order < oldest->second->use_order))
                    oldest = it;
            }
            if (oldest == files.end()) break;  // all busy: the bound waits until one falls idle
            taken.push_back(std::move(oldest->second));
            files.erase(oldest);
        }
        return taken;
    }

    std::vector<std::shared_ptr<Entry>> take_over_bound() REQUIRES(mutex) {
        return take_least_recent_idle(files.size() > limits.max_open ? files.size() - limits.max_open : 0);
    }

    // The file has fallen idle: the closer must be there, and awake early enough for its idle life.
    void idle_from_now() REQUIRES(mutex) {
        if (stopping || files.empty()) return;
        if (!closer_running) {
            start_closer();
        } else if (closer_wakes_at > Clock::now() + limits.idle_life) {
            closer_wake.notify_one();
        }
    }

    void start_closer() REQUIRES(mutex);
    void close_idle_files();

    // What the table was given for a file, run or dropped unrun: it counts as waiting until it is gone.
    class Pending {
    public:
        Pending(std::shared_ptr<Core> core, std::shared_ptr<Entry> entry) REQUIRES(core->mutex)
            : core_(std::move(core)), entry_(std::move(entry)) {
            ++entry_->pending;
        }
        ~Pending() {
            std::vector<std::shared_ptr<Entry>> closing;
            MutexLock lock(core_->mutex);
            // The idle life counts from the end of the last action.
            entry_->last_used = Clock::now();
            if (--entry_->pending == 0) {
                try {
                    closing = core_->take_over_bound();
                } catch (const std::bad_alloc&) {
                    // The bound is kept again when the next file falls idle.
                }
                core_->idle_from_now();
            }
            // The lock is released before `closing` goes: declared first, destroyed last.
        }
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;

    private:
        std::shared_ptr<Core> core_;
        std::shared_ptr<Entry> entry_;
    };

    // Counts one action given to the file from now on.
    std::shared_ptr<Pending> count_one(const std::shared_ptr<Entry>& entry) REQUIRES(mutex) {
        return std::make_shared<Pending>(shared_from_this(), entry);
    }

    // Gives the action to the file's queue with its count. Not under the lock: a count dropped with an
    // action that no thread could be started for takes the lock. The caller holds the entry, so the
    // file cannot close inside its own queue's write.
    static void give(const Entry& entry, std::shared_ptr<Pending> pending, DbAction action) {
        entry.queue([pending = std::move(pending), action = std::move(action)](SqliteDb& db) { action(db); });
    }
};

namespace {

// The closing thread's body, on a pooled worker of its own; not a labelled thread, as it holds
// nothing of a caller's and ends once the table has no file open.
class Closer final : public PooledTask {
public:
    explicit Closer(std::shared_ptr<DbWorkerTable::Core> core) : core_(std::move(core)) {}
    void run() override {
        try {
            core_->close_idle_files();
        } catch (...) {
            // Out of memory: the next file that falls idle starts another.
            MutexLock lock(core_->mutex);
            core_->closer_running = false;
        }
    }

private:
    std::shared_ptr<DbWorkerTable::Core> core_;
};

}  // namespace

void DbWorkerTable::Core::start_closer() {
    try {
        run_pooled(std::make_unique<Closer>(shared_from_this()));
        closer_running = true;
    } catch (const std::system_error&) {
        // Without a thread the idle files stay open; the next file that falls idle tries again.
    }
}

void DbWorkerTable::Core::close_idle_files() {
    std::vector<std::shared_ptr<Entry>> closing;
    std::unique_lock<Mutex> lock(mutex);
    for (;;) {
        if (!closing.empty()) {
            lock.unlock();
            closing.clear();
            lock.lock();
        }
        if (stopping || files.empty()) break;
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (auto it = files.begin(); it != files.end();) {
            const Entry& entry = *it->second;
            const auto due = entry.last_used + limits.idle_life;
            if (entry.pending == 0 && due <= now) {
                closing.push_back(std::move(it->second));
                it = files.erase(it);
                continue;
            }
            if (entry.pending == 0) next = std::min(next, due);
            ++it;
        }
        if (!closing.empty()) continue;
        closer_wakes_at = next;
        if (next == Clock::time_point::max()) {
            closer_wake.wait(lock);
        } else {
            closer_wake.wait_until(lock, next);
        }
        closer_wakes_at = Clock::time_point::min();
    }
    closer_running = false;
    closer_wakes_at = Clock::time_point::min();
}

DbWorkerTable::DbWorkerTable(std::string kind, std::string label, std::string announce,
                             std::function<void(SqliteDb&)> on_open, DbHandleLimits limits)
    : core_(std::make_shared<Core>(std::move(kind), std::move(label), std::move(announce), std::move(on_open), limits)) {}

DbWorkerTable::~DbWorkerTable() {
    std::map<std::string, std::shared_ptr<Core::Entry>> files;
    {
        MutexLock lock(core_->mutex);
        core_->stopping = true;
        files.swap(core_->files);
        core_->closer_wake.notify_all();
    }
}

void DbWorkerTable::with_file(const std::string& file_name, DbAction action) {
    Core& core = *core_;
    std::vector<std::shared_ptr<Core::Entry>> closing;
    std::shared_ptr<Core::Entry> entry;
    std::shared_ptr<Core::Pending> pending;
    {
        MutexLock lock(core.mutex);
        auto it = core.files.find(file_name);
        if (it == core.files.end()) {
            if (!core.announce.empty()) console_line(core.announce + file_name);
            SqliteDb db = open_db(core.kind, file_name);
            if (core.on_open) core.on_open(db);
            auto opened = std::make_shared<Core::Entry>();
            opened->queue = start_db_worker(core.label, std::move(db));
            it = core.files.emplace(file_name, std::move(opened)).first;
            if (!core.closer_running) core.start_closer();
        }
        entry = it->second;
        core.touch(*entry);
        // Counted first: past the bound the idle file used longest ago goes, never this one.
        pending = core.count_one(entry);
        closing = core.take_over_bound();
    }
    closing.clear();
    Core::give(*entry, std::move(pending), std::move(action));
}

bool DbWorkerTable::is_open(const std::string& file_name) {
    MutexLock lock(core_->mutex);
    return core_->files.count(file_name) != 0;
}

bool DbWorkerTable::drain(std::chrono::milliseconds timeout) {
    std::vector<std::pair<std::shared_ptr<Core::Entry>, std::shared_ptr<Core::Pending>>> counted;
    {
        MutexLock lock(core_->mutex);
        counted.reserve(core_->files.size());
        for (const auto& [file, entry] : core_->files) counted.emplace_back(entry, core_->count_one(entry));
    }
    // Every marker is given first, so the queues catch up side by side within the one timeout. Each
    // file stays open until its marker has gone, not for as long as this waits. A marker says it was
    // reached only once its count is gone: a drained file is idle when the drain returns.
    struct Marker {
        std::shared_ptr<Core::Pending> pending;
        std::promise<void> reached;
        ~Marker() {
            pending.reset();
            reached.set_value();
        }
    };
    std::vector<std::future<void>> reached;
    for (auto& [entry, pending] : counted) {
        auto marker = std::make_shared<Marker>();
        marker->pending = std::move(pending);
        std::future<void> done = marker->reached.get_future();
        try {
            entry->queue([marker = std::move(marker)](SqliteDb&) {});
        } catch (const std::system_error&) {
            done = {};
        }
        reached.push_back(std::move(done));
    }
    counted.clear();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto& done : reached) {
        if (!reached_by(done, deadline)) return false;
    }
    return true;
}

}  // namespace grumvale
