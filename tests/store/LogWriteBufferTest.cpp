#include "store/LogWriteBuffer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "store/Database.h"
#include "support/TestEnv.h"

using namespace grumvale;

namespace {

// A handle of SQLite's own file layer, which reads the files as any other program would.
struct PlainReader {
    sqlite3* db = nullptr;
    explicit PlainReader(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(db, 10000);
    }
    ~PlainReader() { sqlite3_close_v2(db); }

    // The lengths of column b of table t, in row order; "error" and SQLite's message on a failure.
    std::vector<std::string> lengths() const {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT length(b) FROM t ORDER BY a;", -1, &st, nullptr) != SQLITE_OK)
            return {std::string("error ") + sqlite3_errmsg(db)};
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back(std::to_string(sqlite3_column_int64(st, 0)));
        if (rc != SQLITE_DONE) out.push_back(std::string("error ") + sqlite3_errmsg(db));
        sqlite3_finalize(st);
        return out;
    }
};

std::string integrity(sqlite3* db) { return db_query(db, "PRAGMA integrity_check;").at(0).at(0).value_or(""); }

std::int64_t file_size(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

// Each commit is in the files when it returns: another program's handle reads it whole at once, rows
// larger than what a handle gathers included, across copies of the log into the database.
TEST(LogWriteBuffer, EveryCommitIsInTheFileWhenItReturns) {
    test::TempDir dir;
    const std::string path = dir.path() + "/log.sqlite3";
    SqliteDb db = open_db_path(path);
    db_exec(db.get(), "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);");
    PlainReader reader(path);
    const std::vector<std::size_t> sizes = {10, 40 << 10, 3 * kLogWriteBufferBytes, 1, 100 << 10};
    std::vector<std::string> expected;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t size : sizes) {
            db_exec(db.get(), "INSERT INTO t(b) VALUES(?);", {std::string(size, static_cast<char>('a' + round))});
            expected.push_back(std::to_string(size));
            ASSERT_EQ(reader.lengths(), expected) << "round " << round << ", row of " << size << " bytes";
        }
        // Two statements in one transaction: the log holds them only once the transaction commits.
        db_exec(db.get(), "BEGIN;");
        db_exec(db.get(), "INSERT INTO t(b) VALUES(?);", {std::string(5000, 'x')});
        db_exec(db.get(), "INSERT INTO t(b) VALUES(?);", {std::string(7000, 'y')});
        db_exec(db.get(), "COMMIT;");
        expected.insert(expected.end(), {"5000", "7000"});
        ASSERT_EQ(reader.lengths(), expected) << "round " << round;
        db_query(db.get(), "PRAGMA wal_checkpoint(PASSIVE);");
    }
    EXPECT_EQ(integrity(db.get()), "ok");
    db.reset();
    EXPECT_EQ(PlainReader(path).lengths(), expected);
}

// A log write that fails fails its commit, as it did before the writes were gathered: the row is not
// there, the database stays whole and takes the next row.
TEST(LogWriteBuffer, AFailingLogWriteFailsTheCommit) {
    test::TempDir dir;
    const std::string path = dir.path() + "/full.sqlite3";
    SqliteDb db = open_db_path(path);
    db_exec(db.get(), "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);");
    db_exec(db.get(), "INSERT INTO t(b) VALUES(?);", {std::string(1000, 'a')});

    // Files of this process may grow only a little past the log's size now (the log's next write
    // fails with EFBIG instead of raising SIGXFSZ).
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before;
    limited.rlim_cur = static_cast<rlim_t>(file_size(path + "-wal") + (20 << 10));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string failure;
    try {
        // A row that the handle gathers whole: its write is the commit's own.
        db_exec(db.get(), "INSERT INTO t(b) VALUES(?);", {std::string(100 << 10, 'b')});
    } catch (const SqliteError& e) {
        failure = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_NE(failure, "") << "the commit of a row that could not be written succeeded";
    db_exec(db.get(), "INSERT INTO t(b) VALUES(?);", {std::string(3000, 'c')});
    EXPECT_EQ(PlainReader(path).lengths(), (std::vector<std::string>{"1000", "3000"}));
    EXPECT_EQ(integrity(db.get()), "ok");
}
