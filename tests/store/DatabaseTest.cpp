/*
 * Checks the SQLite layer and the choice of paths: copying a log to the temporary file for
 * parsing, mapping kinds of files to folders, opening databases, and running statements that stay
 * prepared between runs. Each test works in a temporary directory of its own. Where the code under
 * test uses relative paths or the environment, the test first points the working directory or the
 * variables there. Small helpers build databases and compressed files, and leaks are found by
 * counting open descriptors or statements before and after.
 */
#include "store/Database.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/Util.h"
#include "support/TestEnv.h"

using namespace grumvale;

namespace {

// Column a of table t, in row order.
std::vector<std::string> rows_of(const std::string& path) {
    // This opens a connection of its own, so SQLite also applies a write-ahead log lying beside
    // the file. The test for leftovers depends on that.
    SqliteDb db = open_db_path(path);
    std::vector<std::string> out;
    for (const auto& row : db_query(db, "SELECT a FROM t ORDER BY rowid;")) out.push_back(row[0].value_or("NULL"));
    return out;
}

// A database with table t holding the rows, still open as its worker keeps it.
SqliteDb database_with(const std::string& path, const std::vector<std::string>& rows) {
    // The caller decides how long the database stays open. A call whose result is dropped closes
    // it at once, which leaves a complete main file without a write-ahead log.
    SqliteDb db = open_db_path(path);
    db_exec(db, "CREATE TABLE t(a TEXT);");
    for (const auto& row : rows) db_exec(db, "INSERT INTO t VALUES(?);", {row});
    return db;
}

std::string bzip2(const std::string& content) {
    // Data that does not compress grows a little, and bzip2 wants room for one percent more plus
    // 600 bytes. This gives one percent plus 1000: 102000 bytes for an input of 100000.
    std::string compressed(content.size() + content.size() / 100 + 1000, '\0');
    // The size goes in as the room available and comes back as the length used, to which the
    // buffer is cut below.
    unsigned int size = static_cast<unsigned int>(compressed.size());
    if (BZ2_bzBuffToBuffCompress(compressed.data(), &size, const_cast<char*>(content.data()),
                                 static_cast<unsigned int>(content.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2 failed");
    compressed.resize(size);
    return compressed;
}

}  // namespace

TEST(TempLogparseDb, CopiesPlainAndDecompressedFiles) {
    test::TempDir dir;
    // The copy goes to a path relative to the working directory, so the test moves into its own
    // directory and makes the folder there.
    test::ScopedCwd cwd(dir.path());
    std::filesystem::create_directories("cache/files");
    // The worker still has the database open: its latest rows are only in the write-ahead log.
    SqliteDb live = database_with("plain.sqlite3", {"p1", "p2"});
    // The copy must hold both rows although the source is still open; copying only the main file's
    // bytes could miss them.
    EXPECT_EQ(temp_logparse_db("plain.sqlite3", false), "cache/files/temp-logparse-file.sqlite3");
    EXPECT_EQ(rows_of(kTempLogparseDb), (std::vector<std::string>{"p1", "p2"}));
    live.reset();
    EXPECT_EQ(rows_of("plain.sqlite3"), (std::vector<std::string>{"p1", "p2"}));  // the source is untouched

    std::string content(100000, 'x');
    // Every seventh byte is overwritten with its position modulo 256. As 7 and 256 have no common
    // factor, all byte values occur, zero bytes included.
    for (std::size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>(i);
    std::string compressed = bzip2(content);
    std::ofstream("log.bz2", std::ios::binary) << compressed;
    // With the earlier copy gone, what is compared next can only come from the decompression.
    std::filesystem::remove(kTempLogparseDb);
    temp_logparse_db("log.bz2", true);
    // The content is no database, so the result is compared byte by byte and not through SQLite.
    EXPECT_EQ(test::read_file(kTempLogparseDb), content);

    // Half a compressed stream must be reported as an error and not pass for a shorter file.
    std::ofstream("broken.bz2", std::ios::binary) << compressed.substr(0, compressed.size() / 2);
    EXPECT_ANY_THROW(temp_logparse_db("broken.bz2", true));
    EXPECT_THROW(temp_logparse_db("missing.sqlite3", false), std::system_error);
}

TEST(TempLogparseDb, LeftoversOfAnEarlierCopyAreNotApplied) {
    // The plain and the compressed source are both tried, since either must deal with the old
    // write-ahead log.
    for (bool compressed : {false, true}) {
        test::TempDir dir;
        test::ScopedCwd cwd(dir.path());
        std::filesystem::create_directories("cache/files");
        // An earlier copy was written to and not closed cleanly: its write-ahead log stays beside it.
        database_with("old.sqlite3", {"old"});
        temp_logparse_db("old.sqlite3", false);
        const std::string wal = std::string(kTempLogparseDb) + "-wal";
        SqliteDb copy = open_db_path(kTempLogparseDb);
        db_exec(copy, "INSERT INTO t VALUES('stale');");
        // The log has to be read while the copy is still open, because closing the last connection
        // removes it. Writing it back afterwards gives the state that an unclean end leaves.
        const std::string stale_log = test::read_file(wal);
        copy.reset();
        // With an empty log there would be nothing to apply, and the test would pass without
        // showing anything.
        ASSERT_FALSE(stale_log.empty());
        std::ofstream(wal, std::ios::binary) << stale_log;

        // The handle is dropped at once, so the row is in the main file. The compressed case needs
        // this, as it reads only that file.
        database_with("new.sqlite3", {"n1"});
        std::string source = "new.sqlite3";
        if (compressed) {
            source += ".bz2";
            std::ofstream(source, std::ios::binary) << bzip2(test::read_file("new.sqlite3"));
        }
        temp_logparse_db(source, compressed);
        // If the old log were applied to the new copy, its pages would replace the new ones and
        // "n1" would not be the only row.
        EXPECT_EQ(rows_of(kTempLogparseDb), std::vector<std::string>{"n1"}) << "compressed " << compressed;
    }
}

TEST(DataDirectory, KindsMapToFoldersUnderTheDataDirectory) {
    test::TempDir dir;
    {
        test::ScopedEnv env("GRUMVALE_DIRECTORY", dir.path());  // no trailing "/"
        EXPECT_EQ(path_for_kind("sqlite3 chatlog", "chat-log.sqlite3"), dir.path() + "/logs/chat/chat-log.sqlite3");
        EXPECT_EQ(dir_for_kind("sqlite3 log"), dir.path() + "/logs/raw/");
        // Asking for the folder also creates it, with its parents.
        EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/logs/raw"));
        try {
            dir_for_kind("elsewhere");
            FAIL();
        } catch (const GrumvaleException& e) {
            EXPECT_STREQ(e.what(), "Internal error: Invalid directory path type: elsewhere");
        }
    }
    // Without the variable the folder is found through HOME instead, under ".grumvale".
    test::ScopedEnv unset("GRUMVALE_DIRECTORY", std::nullopt);
    test::ScopedEnv home("HOME", dir.path());
    EXPECT_EQ(dir_for_kind("state"), dir.path() + "/.grumvale/state/");
}

TEST(DataDirectory, AFileNameThatWouldLeaveItsFolderNamesNoPath) {
    test::TempDir dir;
    test::ScopedEnv env("GRUMVALE_DIRECTORY", dir.path());
    for (const std::string name : {"../../victim", "..", ".", ""}) {
        SCOPED_TRACE(name);
        try {
            path_for_kind("state", name);
            FAIL();
        } catch (const GrumvaleException& e) {
            EXPECT_EQ(e.kind(), GrumvaleException::Kind::InternalError);
            // Only the part up to "it" is compared, which leaves the wording of the reason free.
            const std::string expected = "Internal error: Invalid state file name \"" + name + "\": it ";
            EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
        }
    }
    // A refused name must fail before any folder is made. This has to be checked before the next
    // call, which asks for a valid path of the same kind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/state"));
    // Three dots are an ordinary file name, unlike "." and "..", and must not be refused with
    // them.
    EXPECT_EQ(path_for_kind("state", "..."), dir.path() + "/state/...");
}

TEST(DataDirectory, AnEmptySettingMeansTheDefault) {
    test::TempDir dir;
    test::ScopedEnv home("HOME", dir.path());
    // The first setting leaves the variable unset and the second sets it to an empty text; both
    // must lead to the folder under HOME.
    for (const std::optional<std::string>& setting : {std::optional<std::string>(), std::optional<std::string>("")}) {
        test::ScopedEnv env("GRUMVALE_DIRECTORY", setting);
        EXPECT_EQ(data_directory(), dir.path() + "/.grumvale/");
    }
}

TEST(DbQuery, CellsAreOptionalTextsAndBytesSurvive) {
    test::TempDir dir;
    SqliteDb owner = open_db_path(dir.path() + "/t.sqlite3");
    SqliteDb& db = owner;
    db_exec(db, "CREATE TABLE t(a INTEGER, b TEXT, c TEXT);");
    // The length is given because the text contains a zero byte, at which a plain literal would
    // end. The last two bytes are not valid UTF-8 and must come back unchanged.
    const std::string bytes("x\0y\xe9\xff", 5);
    db_exec(db, "INSERT INTO t VALUES(?, ?, ?);", {std::string("-42"), bytes, std::nullopt});
    auto rows = db_query(db, "SELECT a, b, c, 7 FROM t;");
    ASSERT_EQ(rows.size(), 1u);
    // Integers come back as decimal texts, from a column or a constant alike, and NULL as an empty
    // optional, which keeps it apart from an empty text.
    EXPECT_EQ(rows[0], (DbRow{"-42", bytes, std::nullopt, "7"}));
    // A floating-point cell is refused rather than turned into text.
    EXPECT_THROW(db_query(db, "SELECT 1.5;"), GrumvaleException);
    EXPECT_EQ(db_query(db, "PRAGMA journal_mode;")[0][0], "wal");
}

TEST(DbQuery, OpeningAFileThatIsNoDatabaseLeavesNothingOpen) {
    test::TempDir dir;
    const std::string path = dir.path() + "/garbage.sqlite3";
    // These bytes lack the header of a SQLite file, so opening fails only once the file is read,
    // after a descriptor has been taken.
    std::ofstream(path) << std::string(5000, 'g');
    auto open_files = [] {
        int n = 0;
        // The descriptor that the listing itself uses is in both counts, so it does not affect the
        // comparison.
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    int before = 0, after = 0, refused = 0;
    {
        // The capture starts before the first count and ends after the second, so descriptors of
        // its own cannot look like a leak.
        test::CaptureStdout out;  // the db exception lines
        before = open_files();
        for (int i = 0; i < 3; ++i) {
            try {
                open_db_path(path);
            } catch (const SqliteError&) {
                ++refused;
            }
        }
        after = open_files();
    }
    // The counts mean something only if every attempt really was refused.
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(after, before);
}

TEST(DbQuery, FailurePrintsTwoLinesAndRethrowsSqlitesError) {
    test::TempDir dir;
    SqliteDb owner = open_db_path(dir.path() + "/t.sqlite3");
    SqliteDb& db = owner;
    db_exec(db, "CREATE TABLE t(a TEXT NOT NULL);");
    test::CaptureStdout out;
    // The NOT NULL rule makes the statement fail when it runs, not when it is prepared, so the
    // printed query is the text with its placeholder and not the bound value.
    EXPECT_THROW(db_exec(db, "INSERT INTO t VALUES(?);", {std::nullopt}), SqliteError);
    auto lines = out.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("db exception: ", 0), 0u);
    EXPECT_NE(lines[0].find("NOT NULL constraint failed"), std::string::npos);
    EXPECT_EQ(lines[1], "  for query: INSERT INTO t VALUES(?);");
}

TEST(OpenDbPath, ANewDatabaseAndItsJournalFilesAreOwnerOnly) {
    test::TempDir dir;
    const std::string path = dir.path() + "/new.sqlite3";
    // With this mask a file created in the usual way would get mode 0644, so 0600 can only come
    // from open_db_path. The mask belongs to the whole process and is put back right after the
    // opening.
    const mode_t old_mask = ::umask(022);
    SqliteDb db = open_db_path(path);
    ::umask(old_mask);
    db_exec(db, "CREATE TABLE t(x TEXT);");
    // The writes bring the -wal and -shm files into being, and they stay as long as db is open, so
    // it must not be closed before the loop.
    db_exec(db, "INSERT INTO t VALUES('a');");
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
}

namespace {

// Statements the handle has open right now (kept ones included).
int open_statements(sqlite3* db) {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) ++n;
    return n;
}

}  // namespace

TEST(DbQuery, AStatementIsPreparedOncePerHandleAndKeepsNothingOfItsLastRun) {
    test::TempDir dir;
    SqliteDb owner = open_db_path(dir.path() + "/t.sqlite3");
    SqliteDb& db = owner;
    db_exec(db, "CREATE TABLE t(a TEXT, b TEXT);");
    // Statements already kept at this point, such as the one just run, are part of the baseline.
    const int before = open_statements(db.get());
    for (int i = 0; i < 50; ++i) db_exec(db, "INSERT INTO t VALUES(?, ?);", {std::to_string(i), "b"});
    // Fifty runs of the same text with different values add a single statement.
    EXPECT_EQ(open_statements(db.get()), before + 1);
    // Fewer parameters than the last run: the missing one is NULL, not the old value.
    db_exec(db, "INSERT INTO t VALUES(?, ?);", {std::string("short")});
    EXPECT_EQ(db_query(db, "SELECT b FROM t WHERE a = 'short';"), (std::vector<DbRow>{{std::nullopt}}));
    // A failed run does not spoil the text's next run.
    db_exec(db, "CREATE TABLE u(a TEXT NOT NULL);");
    {
        test::CaptureStdout out;
        // The failure leaves the kept statement in the middle of a run. It has to be reset before
        // the same text is used again below.
        EXPECT_THROW(db_exec(db, "INSERT INTO u VALUES(?);", {std::nullopt}), SqliteError);
    }
    db_exec(db, "INSERT INTO u VALUES(?);", {std::string("x")});
    EXPECT_EQ(db_query(db, "SELECT count(*) FROM u;")[0][0], "1");
    // A kept statement follows a change of the table it reads.
    EXPECT_EQ(db_query(db, "SELECT * FROM u;")[0].size(), 1u);
    db_exec(db, "ALTER TABLE u ADD COLUMN b TEXT;");
    // The same text now gives two cells where it gave one, so the number of columns must not be
    // remembered from the first run.
    EXPECT_EQ(db_query(db, "SELECT * FROM u;")[0].size(), 2u);
}

TEST(DbQuery, KeptStatementsAreBoundedAndTheNewestStay) {
    test::TempDir dir;
    const std::string path = dir.path() + "/t.sqlite3";
    SqliteDb owner = open_db_path(path);
    SqliteDb& db = owner;
    const int before = open_statements(db.get());
    // Twenty more texts than may be kept, each different, so older statements have to be finalized
    // to make room.
    const int texts = static_cast<int>(kMaxCachedStatements) + 20;
    for (int i = 0; i < texts; ++i) db_query(db, "SELECT " + std::to_string(i) + ";");
    // The baseline is added because statements open before the loop are in the count as well.
    EXPECT_LE(open_statements(db.get()), before + static_cast<int>(kMaxCachedStatements));
    const int kept = open_statements(db.get());
    db_query(db, "SELECT " + std::to_string(texts - 1) + ";");  // the newest is kept: nothing new opens
    EXPECT_EQ(open_statements(db.get()), kept);
    // The kept statements go with the handle to its next owner, and closing that one finalizes them,
    // so the handle really closes: the last connection of a write-ahead-logged database removes its
    // log file.
    db_exec(db, "CREATE TABLE t(a TEXT);");
    // The log file has to exist now, or its absence at the end would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    SqliteDb next = std::move(owner);
    // The move has left owner empty, so this reset closes nothing, as the log file that is still
    // there shows.
    owner.reset();
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    db_query(next, "SELECT " + std::to_string(texts - 1) + ";");
    EXPECT_EQ(open_statements(next.get()), kept);  // still kept: nothing new opens
    // SQLite does not fully close a connection that has unfinalized statements. One forgotten
    // statement would therefore leave the log file in place and fail the next check.
    next.reset();
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}
