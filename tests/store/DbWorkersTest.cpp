// The database workers: one thread per database that owns its handle and runs every action in order.
#include "store/DbWorkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TestEnv.h"

using namespace grumvale;

TEST(DbWorker, RunsEveryActionInOrderAndSurvivesAFailingOne) {
    test::TempDir dir;
    test::CaptureStdout out;
    DbQueue queue = start_db_worker("grv:chatlogchan", open_db_path(dir.path() + "/w.sqlite3"));
    auto done = std::make_shared<OneSlot<std::vector<DbRow>>>();
    queue([](sqlite3* db) { db_exec(db, "CREATE TABLE t(x TEXT);"); });
    queue([](sqlite3* db) { db_exec(db, "INSERT INTO t VALUES('1');"); });
    queue([](sqlite3*) { throw InternalError("broken action"); });
    queue([](sqlite3* db) { db_exec(db, "INSERT INTO t VALUES('2');"); });
    queue([done](sqlite3* db) { done->put(db_query(db, "SELECT x FROM t ORDER BY rowid;")); });
    EXPECT_EQ(done->take(), (std::vector<DbRow>{{"1"}, {"2"}}));
    auto lines = out.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "WARNING: grv:chatlogchan exception: Internal error: broken action"),
              lines.end());
}

TEST(DbWorkerTable, OneWorkerPerFileThatSurvivesAFailingAction) {
    test::TempDir dir;
    test::ScopedEnv env("GRUMVALE_DIRECTORY", dir.path());
    test::CaptureStdout out;
    DbWorkerTable table("sqlite3 log", "grv:dblogchan", "opening log db: ",
                        [](sqlite3* db) { db_exec(db, "CREATE TABLE IF NOT EXISTS t(x TEXT);"); });
    auto done = std::make_shared<OneSlot<std::vector<DbRow>>>();
    table.with_file("a.sqlite3", [](sqlite3* db) { db_exec(db, "INSERT INTO t VALUES('1');"); });
    table.with_file("a.sqlite3", [](sqlite3*) { throw InternalError("broken action"); });
    table.with_file("a.sqlite3", [](sqlite3* db) { db_exec(db, "INSERT INTO t VALUES('2');"); });
    table.with_file("a.sqlite3", [done](sqlite3* db) { done->put(db_query(db, "SELECT x FROM t ORDER BY x;")); });
    EXPECT_EQ(done->take(), (std::vector<DbRow>{{"1"}, {"2"}}));
    auto lines = out.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "opening log db: a.sqlite3"), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "WARNING: grv:dblogchan exception: Internal error: broken action"),
              lines.end());
}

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

TEST(DbWorkerTable, AFailedFirstUseClosesTheFileAndTheNextUseTriesAgain) {
    test::TempDir dir;
    test::ScopedEnv env("GRUMVALE_DIRECTORY", dir.path());
    test::CaptureStdout out;
    DbWorkerTable table("sqlite3 log", "grv:dblogchan", "opening log db: ",
                        [](sqlite3*) { throw InternalError("no table"); });
    bool ran = false;
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(table.with_file("a.sqlite3", [&ran](sqlite3*) { ran = true; }), GrumvaleException);
    }
    EXPECT_EQ(open_files_under(dir.path()), 0u);
    auto lines = out.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "opening log db: a.sqlite3"), 3);
    EXPECT_FALSE(ran);
}


namespace {

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

// A database whose write-ahead log grows past the bound is copied back into its file in the background,
// and started over: the log stays bounded however many large rows are written back to back, nothing
// written is lost, and the copies leave no files open but the one descriptor that SQLite keeps of the
// copier's handle (it may not close it while the writer holds a lock on the file) for the next copy.
TEST(DbWorker, CopiesItsGrowingLogBackInTheBackground) {
    test::TempDir dir;
    const std::string path = dir.path() + "/big.sqlite3";
    DbQueue queue = start_db_worker("grv:dblogchan", open_db_path(path));
    auto created = std::make_shared<OneSlot<bool>>();
    queue([created](sqlite3* db) {
        db_exec(db, "CREATE TABLE t(x TEXT);");
        created->fill(true);
    });
    created->read();  // the writer's files are open once the worker has run it
    const std::size_t writer_files = open_files_under(dir.path());
    const std::string row(40 * 1024, 'r');
    constexpr int kRowsPerRound = 130;  // about 1,300 pages of 4 KiB: past the bound each round
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        const std::size_t before = background_checkpoints_done();
        for (int i = 0; i < kRowsPerRound; ++i)
            queue([&row](sqlite3* db) { db_exec(db, "INSERT INTO t VALUES(?);", {DbParam(row)}); });
        ASSERT_TRUE(eventually([&] { return background_checkpoints_done() > before; }));
    }
    // Without the copies the log would hold every row: over 50 MB. With them it passes its bound by a
    // row at most (and its frames' headers), however many rows wait in the queue.
    EXPECT_LT(std::filesystem::file_size(path + "-wal"),
              std::uintmax_t{kCheckpointWriterPages} * (4096 + 24) / 10 * 11);
    auto done = std::make_shared<OneSlot<std::vector<DbRow>>>();
    queue([done](sqlite3* db) { done->put(db_query(db, "SELECT count(*) FROM t;")); });
    EXPECT_EQ(done->take(), (std::vector<DbRow>{{std::to_string(kRounds * kRowsPerRound)}}));
    EXPECT_TRUE(eventually([&] { return open_files_under(dir.path()) <= writer_files + 1; }))
        << open_files_under(dir.path()) << " files open, the writer's " << writer_files;
    SqliteDb reader = open_db_path(path);
    EXPECT_EQ(db_query(reader.get(), "PRAGMA integrity_check;"), (std::vector<DbRow>{{"ok"}}));
}
