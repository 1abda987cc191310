// The database queues: one queue per database owns its handle and runs every action in order.
#include "store/DbWorkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/OneSlot.h"
#include "base/WorkerPool.h"
#include "store/Database.h"
#include "support/TestEnv.h"

using namespace grumvale;

namespace {

// Descriptors of this process open on files under the folder.
std::size_t open_files_under(const std::string& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind(folder + "/", 0) == 0) ++count;
    }
    return count;
}

}  // namespace

// Every action runs on the queue's worker, never in the giver's thread, in order, and a failing one
// is reported without stopping the next. Once the queue and its worker are done with the handle, it
// closes, and its file with it.
TEST(DbQueue, RunsEveryActionInOrderOnItsWorkerAndClosesTheHandleWhenDone) {
    test::TempDir dir;
    test::CaptureStdout out;
    const std::size_t threads_before = labelled_threads_running();
    DbQueue queue = start_db_worker("grv:chatlogchan", open_db_path(dir.path() + "/w.sqlite3"));
    auto done = std::make_shared<OneSlot<std::vector<DbRow>>>();
    auto ran_on = std::make_shared<OneSlot<std::thread::id>>();
    queue([](SqliteDb& db) { db_exec(db, "CREATE TABLE t(x TEXT);"); });
    queue([ran_on](SqliteDb& db) {
        db_exec(db, "INSERT INTO t VALUES('1');");
        ran_on->fill(std::this_thread::get_id());
    });
    queue([](SqliteDb&) { throw InternalError("broken action"); });
    queue([](SqliteDb& db) { db_exec(db, "INSERT INTO t VALUES('2');"); });
    queue([done](SqliteDb& db) { done->put(db_query(db, "SELECT x FROM t ORDER BY rowid;")); });
    EXPECT_EQ(done->take(), (std::vector<DbRow>{{"1"}, {"2"}}));
    EXPECT_NE(ran_on->read(), std::this_thread::get_id());
    auto lines = out.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "WARNING: grv:chatlogchan exception: Internal error: broken action"),
              lines.end());
    EXPECT_TRUE(test::settle_labelled_threads(threads_before)) << "an idle database holds a thread";
    EXPECT_GT(open_files_under(dir.path()), 0u);
    queue = nullptr;
    EXPECT_EQ(open_files_under(dir.path()), 0u);
}

// When no thread can be started for a queue, the giver gets the failure and the action never runs,
// so nobody waits for an action that is not queued. The queue works again once threads can be had.
TEST(DbQueue, TheGiverGetsTheFailureWhenNoThreadCanBeStarted) {
    test::TempDir dir;
    DbQueue queue = start_db_worker("grv:dbstatechan", open_db_path(dir.path() + "/w.sqlite3"));
    bool ran = false;
    {
        test::RefusedThreadStarts no_threads;
        EXPECT_THROW(queue([&ran](SqliteDb&) { ran = true; }), std::system_error);
    }
    EXPECT_TRUE(drain_db_queue(queue, std::chrono::seconds(30)));
    EXPECT_FALSE(ran);
}

TEST(DbWorkerTable, OneQueuePerFileThatSurvivesAFailingAction) {
    test::TempDir dir;
    test::ScopedEnv env("GRUMVALE_DIRECTORY", dir.path());
    test::CaptureStdout out;
    DbWorkerTable table("sqlite3 log", "grv:dblogchan", "opening log db: ",
                        [](SqliteDb& db) { db_exec(db, "CREATE TABLE IF NOT EXISTS t(x TEXT);"); });
    auto done = std::make_shared<OneSlot<std::vector<DbRow>>>();
    table.with_file("a.sqlite3", [](SqliteDb& db) { db_exec(db, "INSERT INTO t VALUES('1');"); });
    table.with_file("a.sqlite3", [](SqliteDb&) { throw InternalError("broken action"); });
    table.with_file("a.sqlite3", [](SqliteDb& db) { db_exec(db, "INSERT INTO t VALUES('2');"); });
    table.with_file("a.sqlite3", [done](SqliteDb& db) { done->put(db_query(db, "SELECT x FROM t ORDER BY x;")); });
    EXPECT_EQ(done->take(), (std::vector<DbRow>{{"1"}, {"2"}}));
    auto lines = out.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "opening log db: a.sqlite3"), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "WARNING: grv:dblogchan exception: Internal error: broken action"),
              lines.end());
}

TEST(DbWorkerTable, AFailedFirstUseClosesTheFileAndTheNextUseTriesAgain) {
    test::TempDir dir;
    test::ScopedEnv env("GRUMVALE_DIRECTORY", dir.path());
    test::CaptureStdout out;
    DbWorkerTable table("sqlite3 log", "grv:dblogchan", "opening log db: ",
                        [](SqliteDb&) { throw InternalError("no table"); });
    bool ran = false;
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(table.with_file("a.sqlite3", [&ran](SqliteDb&) { ran = true; }), GrumvaleException);
    }
    EXPECT_EQ(open_files_under(dir.path()), 0u);
    auto lines = out.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "opening log db: a.sqlite3"), 3);
    EXPECT_FALSE(ran);
}

// A drain waits for what every file's queue was given before it, and gives up at its timeout on a
// queue that does not get there.
TEST(DbWorkerTable, DrainWaitsForEveryFileAndGivesUpAtItsTimeout) {
    test::TempDir dir;
    test::ScopedEnv env("GRUMVALE_DIRECTORY", dir.path());
    test::CaptureStdout out;
    DbWorkerTable table("state", "grv:dbstatechan", "opening state db: ", nullptr);
    auto gate = std::make_shared<OneSlot<bool>>();
    auto written = std::make_shared<std::atomic<int>>(0);
    for (const char* file : {"a.sqlite3", "b.sqlite3"}) {
        table.with_file(file, [gate](SqliteDb&) { gate->read(); });
        table.with_file(file, [written](SqliteDb&) { ++*written; });
    }
    EXPECT_FALSE(table.drain(std::chrono::milliseconds(20)));
    gate->fill(true);
    EXPECT_TRUE(table.drain(std::chrono::seconds(30)));
    EXPECT_EQ(*written, 2);
}

// The log grows past SQLite's bound and SQLite copies it back itself, on the queue, without losing a
// row: the log stays bounded however many large rows are written back to back.
TEST(DbQueue, TheLogStaysBoundedUnderLargeRowsBackToBack) {
    test::TempDir dir;
    const std::string path = dir.path() + "/big.sqlite3";
    DbQueue queue = start_db_worker("grv:dblogchan", open_db_path(path));
    queue([](SqliteDb& db) { db_exec(db, "CREATE TABLE t(x TEXT);"); });
    const std::string row(40 * 1024, 'r');
    constexpr int kRows = 1300;  // over 50 MB: some 13,000 pages of 4 KiB
    for (int i = 0; i < kRows; ++i) {
        queue([&row](SqliteDb& db) { db_exec(db, "INSERT INTO t VALUES(?);", {DbParam(row)}); });
    }
    auto done = std::make_shared<OneSlot<std::vector<DbRow>>>();
    queue([done](SqliteDb& db) { done->put(db_query(db, "SELECT count(*) FROM t;")); });
    EXPECT_EQ(done->take(), (std::vector<DbRow>{{std::to_string(kRows)}}));
    // SQLite's bound is 1,000 pages; a commit may take the log past it by one row before the copy.
    EXPECT_LT(std::filesystem::file_size(path + "-wal"), std::uintmax_t{1100} * (4096 + 24) + row.size() * 2);
    SqliteDb reader = open_db_path(path);
    EXPECT_EQ(db_query(reader, "PRAGMA integrity_check;"), (std::vector<DbRow>{{"ok"}}));
}
