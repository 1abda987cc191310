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

// Descriptors of this process open on the database file at the path or on its log and index: on any
// file whose path starts with it.
std::size_t open_files_of(const std::string& path) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().starts_with(path)) ++count;
    }
    return count;
}

// Descriptors of this process open on files under the folder.
std::size_t open_files_under(const std::string& folder) { return open_files_of(folder + "/"); }

// The rows of the query, run on the file's queue behind everything given to it before.
std::vector<DbRow> rows_of(DbWorkerTable& table, const std::string& file, const std::string& sql) {
    auto done = std::make_shared<OneSlot<std::vector<DbRow>>>();
    table.with_file(file, [done, sql](SqliteDb& db) { done->put(db_query(db, sql)); });
    return done->take();
}

void insert(DbWorkerTable& table, const std::string& file, const std::string& value) {
    table.with_file(file, [value](SqliteDb& db) { db_exec(db, "INSERT INTO t VALUES(?);", {DbParam(value)}); });
}

const auto kCreateTable = [](SqliteDb& db) { db_exec(db, "CREATE TABLE IF NOT EXISTS t(x TEXT);"); };

// A table's files go to a data folder of the test's own; what the tables print is kept off the output.
class DbWorkerTableTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv env{"GRUMVALE_DIRECTORY", dir.path()};
    test::CaptureStdout out;
};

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

TEST_F(DbWorkerTableTest, OneQueuePerFileThatSurvivesAFailingAction) {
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

TEST_F(DbWorkerTableTest, AFailedFirstUseClosesTheFileAndTheNextUseTriesAgain) {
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
TEST_F(DbWorkerTableTest, DrainWaitsForEveryFileAndGivesUpAtItsTimeout) {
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

// Past its bound a table closes the idle file used longest ago (not the one opened first); a file
// opened again has every row it was given.
TEST_F(DbWorkerTableTest, PastItsBoundTheLeastRecentlyUsedIdleFileClosesAndKeepsItsRows) {
    DbWorkerTable table("sqlite3 log", "grv:dblogchan", "opening log db: ", kCreateTable,
                        DbHandleLimits{std::chrono::hours(1), 2});
    insert(table, "a.sqlite3", "a1");
    insert(table, "b.sqlite3", "b1");
    insert(table, "a.sqlite3", "a2");
    ASSERT_TRUE(table.drain(std::chrono::seconds(30)));
    insert(table, "c.sqlite3", "c1");
    EXPECT_TRUE(table.is_open("a.sqlite3"));
    EXPECT_FALSE(table.is_open("b.sqlite3"));
    EXPECT_TRUE(table.is_open("c.sqlite3"));
    const std::string b_path = path_for_kind("sqlite3 log", "b.sqlite3");
    EXPECT_TRUE(test::eventually([&] { return open_files_of(b_path) == 0; })) << "b's handle stays open";
    // b comes back, and a, now the one used longest ago, goes.
    EXPECT_EQ(rows_of(table, "b.sqlite3", "SELECT x FROM t;"), (std::vector<DbRow>{{"b1"}}));
    EXPECT_FALSE(table.is_open("a.sqlite3"));
    EXPECT_EQ(rows_of(table, "a.sqlite3", "SELECT x FROM t ORDER BY rowid;"), (std::vector<DbRow>{{"a1"}, {"a2"}}));
    auto lines = out.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "opening log db: a.sqlite3"), 2);
}

// A file closes once it has been idle for its life, never while an action runs on it or waits for
// it. The witness is a second file given its action later: once that one is closed, the first one
// would have been too, had its being busy not kept it open.
TEST_F(DbWorkerTableTest, AFileClosesAfterItsIdleLifeButNeverWhileBusy) {
    DbWorkerTable table("state", "grv:dbstatechan", "opening state db: ", kCreateTable,
                        DbHandleLimits{std::chrono::milliseconds(1), 16});
    auto started = std::make_shared<OneSlot<bool>>();
    auto gate = std::make_shared<OneSlot<bool>>();
    table.with_file("a.sqlite3", [started, gate](SqliteDb&) {
        started->fill(true);
        gate->read();
    });
    started->read();
    insert(table, "a.sqlite3", "waited");
    insert(table, "b.sqlite3", "b1");
    EXPECT_TRUE(test::eventually([&] { return !table.is_open("b.sqlite3"); })) << "an idle file stays open";
    EXPECT_TRUE(table.is_open("a.sqlite3"));
    EXPECT_GT(open_files_of(path_for_kind("state", "a.sqlite3")), 0u);
    gate->fill(true);
    EXPECT_TRUE(test::eventually([&] { return !table.is_open("a.sqlite3") && open_files_under(dir.path()) == 0; }))
        << "no handle should be left once every file is idle";
    EXPECT_EQ(rows_of(table, "a.sqlite3", "SELECT x FROM t;"), (std::vector<DbRow>{{"waited"}}));
}

// Files close and open again all the time (twelve files, three open at most, an idle life of 1 ms)
// while four threads give each file numbered rows: every row is there, in the order its thread gave it.
TEST_F(DbWorkerTableTest, NothingGivenIsLostOrReorderedWhileFilesCloseAndOpen) {
    DbWorkerTable table("sqlite3 log", "grv:dblogchan", "opening log db: ",
                        [](SqliteDb& db) { db_exec(db, "CREATE TABLE IF NOT EXISTS t(giver TEXT, n INTEGER);"); },
                        DbHandleLimits{std::chrono::milliseconds(1), 3});
    constexpr int kFiles = 12, kGivers = 4, kRows = 100;
    auto file = [](int f) { return "f" + std::to_string(f) + ".sqlite3"; };
    std::vector<std::thread> givers;
    for (int g = 0; g < kGivers; ++g) {
        givers.emplace_back([&, g] {
            for (int n = 0; n < kRows; ++n) {
                for (int f = 0; f < kFiles; ++f) {
                    table.with_file(file(f), [g, n](SqliteDb& db) {
                        db_exec(db, "INSERT INTO t VALUES(?, ?);", {DbParam(std::to_string(g)), DbParam(std::to_string(n))});
                    });
                }
            }
        });
    }
    for (auto& t : givers) t.join();
    for (int f = 0; f < kFiles; ++f) {
        std::vector<std::vector<int>> seen(kGivers);
        for (const DbRow& row : rows_of(table, file(f), "SELECT giver, n FROM t ORDER BY rowid;"))
            seen.at(std::stoul(*row.at(0))).push_back(std::stoi(*row.at(1)));
        std::vector<int> expected(kRows);
        for (int n = 0; n < kRows; ++n) expected[n] = n;
        for (int g = 0; g < kGivers; ++g) EXPECT_EQ(seen[g], expected) << file(f) << ", giver " << g;
    }
    // The files did close and open again while rows came.
    auto lines = out.lines();
    EXPECT_GT(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("opening log db: "); }),
              kFiles);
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
