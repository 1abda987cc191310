/*
 * Runs database actions one after another on a single thread, which uses the SQLite handle alone
 * until it is joined. Callers put actions on a channel, and query waits for its rows in a one-slot
 * box filled by the worker. The destructor sends an empty item, joins the thread and only then
 * closes the handle.
 */
#include "support/FakeLogDb.h"

#include <sqlite3.h>

#include "Brask/Console.h"

namespace grumvale::test {

FakeLogDb::FakeLogDb(const std::string& path) : db_(brask::open_db_path(path)) {
    worker_ = std::thread([this] {
        for (;;) {
            std::optional<DbAction> action = actions_.read();
            if (!action) return;
            try {
                (*action)(db_);
            } catch (const std::exception& e) {
                brask::console_line(std::string("WARNING: fake db action: ") + e.what());
            }
        }
    });
}

FakeLogDb::~FakeLogDb() {
    actions_.write(std::nullopt);
    worker_.join();
    sqlite3_close(db_);
}

void FakeLogDb::queue(DbAction action) { actions_.write(std::move(action)); }

void FakeLogDb::sync() { query("SELECT 1;"); }

std::vector<brask::DbRow> FakeLogDb::query(const std::string& sql, const std::vector<brask::DbParam>& params) {
    auto rows = std::make_shared<brask::OneSlot<brask::Outcome<std::vector<brask::DbRow>>>>();
    // A failing query is captured and raised in the caller, not printed by the worker. Calling
    // query from a queued action would wait for itself.
    queue([rows, sql, params](sqlite3* db) {
        rows->put(brask::Outcome<std::vector<brask::DbRow>>::capture([&] { return brask::db_query(db, sql, params); }));
    });
    return rows->take().get();
}

std::function<void(const RefType&, DbAction)> FakeLogDb::with_logdb() {
    return [this](const RefType&, DbAction action) { queue(std::move(action)); };
}

std::function<void(DbAction)> FakeLogDb::enqueue() {
    return [this](DbAction action) { queue(std::move(action)); };
}

}  // namespace grumvale::test
