// Compression of a character's earlier ascension logs: which files are compressed, checked and
// removed, which are left alone, and the check of a compressed copy against its plain file.
#include <bzlib.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/FileNames.h"
#include "base/Show.h"
#include "proxy/LogCompression.h"
#include "store/Database.h"
#include "store/PageLoadLog.h"
#include "support/Expect.h"
#include "support/TestEnv.h"

namespace grumvale::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// Runs the log compression in a temporary data directory and compares the lines it prints and the
// files it leaves. The fixture's make_log writes databases through the program's own store code,
// while write_foreign_log uses plain SQLite calls to choose the journal mode and whether a
// write-ahead log stays behind. Tests then call compress with the current ascension number and
// unpack the archives to count their rows. This helper builds archives independently of the code
// under test, for the cases where one is already in place and for the direct check of
// same_after_decompression.
std::string bzip2(const std::string& bytes) {
    // The bzip2 library asks for room of the input size plus 1% plus 600 bytes, as data that does
    // not shrink grows a little: 200,000 bytes get 202,600. Empty input still gets 600, enough for
    // the archive's framing.
    std::string out(bytes.size() + bytes.size() / 100 + 600, '\0');
    // Holds the buffer's capacity on the way in and the number of bytes written on the way out, to
    // which the string is then cut.
    unsigned length = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(bytes.data()),
                                       static_cast<unsigned>(bytes.size()), 9, 0, 0),
              BZ_OK);
    out.resize(length);
    return out;
}

class LogCompressionTest : public testing::Test {
protected:
    std::string path(std::int64_t n) { return path_for_kind("sqlite3 log", pageload_db_file_name("Ann-Marie", n)); }
    // A page-load database with `rows` pages, its connection left open so the last rows are still in
    // the write-ahead log.
    SqliteDb make_log(std::int64_t n, int rows) {
        // A caller that drops the returned connection closes it at once; one that keeps it has the
        // database open during the compression.
        SqliteDb db = open_db_path(path(n));
        create_pageloads_table(db);
        for (int i = 0; i < rows; ++i)
            db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl, pagetext) VALUES('t', 's', '/', ?);",
                    {std::string(3000, static_cast<char>('a' + i % 26))});
        return db;
    }
    // Counts rows in an unpacked copy, so the archive itself is not opened as a database.
    static std::size_t rows_of_compressed(const std::string& compressed) {
        SqliteDb copy = open_db_path(temp_logparse_db(compressed, true));
        return std::stoul(*db_query(copy, "SELECT count(*) FROM pageloads;")[0][0]);
    }
    // Returns the printed lines in order, so a test pins down both what was done and in which
    // sequence.
    std::vector<std::string> compress(std::int64_t current, const LogOpenCheck& is_open = {}) {
        return printed([&] { compress_old_logs("Ann-Marie", current, is_open, 0ms); });
    }

    // Members are built in this order and destroyed in reverse: the directory must exist before
    // the environment and working directory point to it, and must outlast them.
    TempDir dir;
    ScopedEnv data{"GRUMVALE_DIRECTORY", dir.path()};
    ScopedCwd cwd{dir.path()};
    // The string stays empty; its initializer is there for the comma expression, which creates the
    // cache folder before a test body runs.
    std::string setup = (std::filesystem::create_directories(dir.path() + "/cache/files"), "");
};

TEST_F(LogCompressionTest, TheFirstAscensionHasNothingToCompress) {
    make_log(1, 3);
    EXPECT_THAT(compress(1), ElementsAre());
    EXPECT_THAT(compress(0), ElementsAre());
    EXPECT_TRUE(std::filesystem::exists(path(1)));
    EXPECT_FALSE(std::filesystem::exists(path(1) + ".bz2"));
}

TEST_F(LogCompressionTest, EarlierLogsAreCompressedCheckedAndRemoved) {
    SqliteDb first = make_log(1, 40);
    // There is no log 2, so the run also has to pass over a gap in the numbers without printing
    // anything.
    make_log(3, 5);
    make_log(4, 2);
    // A partial file left by a run that was killed does not stand in the way.
    std::ofstream(path(3) + ".bz2" + kCompressionTempSuffix) << "half";
    EXPECT_THAT(compress(4), ElementsAre("INFO: compressing " + path(1), "INFO: compressed " + path(1),
                                         "INFO: compression ok, removing file " + path(1),
                                         "INFO: compressing " + path(3), "INFO: compressed " + path(3),
                                         "INFO: compression ok, removing file " + path(3)));
    for (std::int64_t n : {1, 3}) {
        EXPECT_FALSE(std::filesystem::exists(path(n)));
        EXPECT_FALSE(std::filesystem::exists(path(n) + "-wal"));
        EXPECT_FALSE(std::filesystem::exists(path(n) + ".bz2" + kCompressionTempSuffix));
    }
    // Every committed row is in the archive, also those that were only in the write-ahead log.
    EXPECT_EQ(rows_of_compressed(path(1) + ".bz2"), 40u);
    EXPECT_EQ(rows_of_compressed(path(3) + ".bz2"), 5u);
    EXPECT_TRUE(std::filesystem::exists(path(4)));
    EXPECT_FALSE(std::filesystem::exists(path(4) + ".bz2"));
    // A later login finds nothing left to do.
    EXPECT_THAT(compress(5), ElementsAre("INFO: compressing " + path(4), "INFO: compressed " + path(4),
                                         "INFO: compression ok, removing file " + path(4)));
}

TEST_F(LogCompressionTest, AnExistingArchiveOrAnOpenLogIsLeftAlone) {
    make_log(1, 1);
    make_log(2, 1);
    std::ofstream(path(1) + ".bz2") << "older archive";
    // The check receives the bare file name, not the path. A log reported as open is passed over
    // silently: the one line expected below belongs to log 1.
    const std::vector<std::string> lines =
        compress(3, [](const std::string& file_name) { return file_name == pageload_db_file_name("Ann-Marie", 2); });
    EXPECT_THAT(lines, ElementsAre("Error: " + show_string(path(1) + ".bz2") + " already exists."));
    EXPECT_EQ(read_file(path(1) + ".bz2"), "older archive");
    EXPECT_TRUE(std::filesystem::exists(path(1)));
    EXPECT_TRUE(std::filesystem::exists(path(2)));
    EXPECT_FALSE(std::filesystem::exists(path(2) + ".bz2"));
}

TEST_F(LogCompressionTest, AMatchingArchiveLeftByAnInterruptedRunIsFinished) {
    make_log(1, 4);
    // The connection from make_log is already closed here, so the archive is made from the bytes
    // the run will find. No "compressing" line follows, since the existing archive is checked and
    // kept.
    std::ofstream(path(1) + ".bz2", std::ios::binary) << bzip2(read_file(path(1)));
    EXPECT_THAT(compress(2), ElementsAre("INFO: compression ok, removing file " + path(1)));
    EXPECT_FALSE(std::filesystem::exists(path(1)));
    EXPECT_EQ(rows_of_compressed(path(1) + ".bz2"), 4u);
}

// A page-load database as another program (or an older run) leaves it: written with SQLite's own
// file layer in the journal mode given, closed. With `log_left_beside` the writer ends without folding
// its write-ahead log in, as after a crash, so the rows are in the log only.
void write_foreign_log(const std::string& path, const char* journal_mode, bool log_left_beside, int rows) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Takes the handle before the result is asserted, because sqlite3_open_v2 can hand one out
    // even on failure and it must still be closed.
    SqliteDb db(raw);
    ASSERT_EQ(rc, SQLITE_OK);
    // Without this setting, closing the last connection would copy the log into the database and
    // delete the log file.
    if (log_left_beside) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // Set before the table is created, so that the table and rows are written in the chosen mode.
    db_query(db, std::string("PRAGMA journal_mode=") + journal_mode + ";");
    create_pageloads_table(db);
    for (int i = 0; i < rows; ++i)
        db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl, pagetext) VALUES('t', 's', '/', ?);",
                {std::string(4000, static_cast<char>('a' + i % 26))});
}

// The bytes that tell SQLite the file's journal mode (1 rollback, 2 write-ahead log).
std::string journal_mode_bytes(const std::string& database) { return database.substr(18, 2); }

TEST_F(LogCompressionTest, APlainFileIsCompressedAsItIsAndOnlyAWriteAheadLogIsFoldedIn) {
    enum class Archive { None, Other, OfThePlainFileAlone };
    // The last case is the treacherous one: its archive matches the plain file exactly, yet the
    // rows are only in the log beside it. Removing the plain file on the strength of that match
    // would lose them.
    const struct {
        const char* name;
        const char* journal_mode;
        bool log_left_beside;
        Archive archive;
    } cases[] = {
        {"rollback journal", "DELETE", false, Archive::None},
        {"write-ahead log folded in by its writer", "WAL", false, Archive::None},
        {"write-ahead log beside", "WAL", true, Archive::None},
        {"rollback journal, another archive in place", "DELETE", false, Archive::Other},
        {"write-ahead log beside, another archive in place", "WAL", true, Archive::Other},
        {"write-ahead log beside, archive of the plain file alone", "WAL", true, Archive::OfThePlainFileAlone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use log 1, so files from the case before must go first.
        std::filesystem::remove_all(dir_for_kind("sqlite3 log"));
        write_foreign_log(path(1), c.journal_mode, c.log_left_beside, 30);
        ASSERT_EQ(std::filesystem::exists(path(1) + "-wal"), c.log_left_beside);
        const std::string plain = read_file(path(1));
        const std::string log = c.log_left_beside ? read_file(path(1) + "-wal") : "";
        if (c.log_left_beside) {
            // 30 rows of 4000 characters need at least 120,000 bytes, so a smaller file cannot
            // hold them all.
            ASSERT_LT(plain.size(), 30u * 4000u) << "the rows are in the log only";
        }
        std::optional<std::string> archive;
        if (c.archive == Archive::Other) archive = "older archive";
        if (c.archive == Archive::OfThePlainFileAlone) archive = bzip2(plain);
        if (archive) std::ofstream(path(1) + ".bz2", std::ios::binary) << *archive;

        const std::vector<std::string> lines = compress(2);
        if (archive) {
            // Left byte for byte as it was, the log beside it too, and nothing added beside it.
            EXPECT_THAT(lines, ElementsAre("Error: " + show_string(path(1) + ".bz2") + " already exists."));
            EXPECT_EQ(read_file(path(1)), plain);
            EXPECT_EQ(read_file(path(1) + ".bz2"), *archive);
            EXPECT_EQ(std::filesystem::exists(path(1) + "-wal"), c.log_left_beside);
            if (c.log_left_beside) {
                EXPECT_EQ(read_file(path(1) + "-wal"), log);
            } else {
                // A shared-memory file here would show that the run had switched a
                // rollback-journal database to a write-ahead log.
                EXPECT_FALSE(std::filesystem::exists(path(1) + "-shm"));
            }
            continue;
        }
        EXPECT_THAT(lines, ElementsAre("INFO: compressing " + path(1), "INFO: compressed " + path(1),
                                       "INFO: compression ok, removing file " + path(1)));
        for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(path(1) + suffix)) << suffix;
        const std::string unpacked = read_file(temp_logparse_db(path(1) + ".bz2", true));
        // Folding the log in changes the plain file, so byte equality can be asked only where
        // there was none.
        if (!c.log_left_beside) {
            EXPECT_EQ(unpacked, plain);  // the player's bytes, the header included
        }
        EXPECT_EQ(journal_mode_bytes(unpacked), journal_mode_bytes(plain));
        EXPECT_EQ(rows_of_compressed(path(1) + ".bz2"), 30u);
    }
}

TEST_F(LogCompressionTest, AWriteAheadLogInUseElsewhereIsLeftForALaterLogin) {
    write_foreign_log(path(1), "WAL", true, 5);
    const std::string log = read_file(path(1) + "-wal");
    // Another program reads the log.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path(1).c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // BEGIN alone takes no lock; the SELECT starts the read, and the open transaction holds it
    // until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM pageloads;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_THAT(compress(2), ElementsAre("WARNING: the write-ahead log of " + path(1) +
                                         " is in use; left for a later login."));
    EXPECT_TRUE(std::filesystem::exists(path(1)));
    // A size above zero shows that the log was not emptied under the reader.
    EXPECT_GT(std::filesystem::file_size(path(1) + "-wal"), 0u);
    EXPECT_FALSE(std::filesystem::exists(path(1) + ".bz2"));
    EXPECT_FALSE(std::filesystem::exists(path(1) + ".bz2" + kCompressionTempSuffix));
    sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(reader);

    EXPECT_THAT(compress(2), ElementsAre("INFO: compressing " + path(1), "INFO: compressed " + path(1),
                                         "INFO: compression ok, removing file " + path(1)));
    EXPECT_EQ(rows_of_compressed(path(1) + ".bz2"), 5u);
}

TEST_F(LogCompressionTest, ANameThatWouldLeaveTheLogFolderTouchesNoFile) {
    // "../../victim" would name a file two folders up from the log folder: the data directory.
    const std::string victim = dir.path() + "/victim-1.ascension-log.sqlite3";
    // Number 1 is below the current number 2 used below, so the number alone would not keep this
    // file from being compressed.
    write_foreign_log(victim, "DELETE", false, 2);
    const std::string bytes = read_file(victim);
    // The second name hides the climb behind an ordinary folder: "a/.." cancels out and "../.."
    // remains. The third passes its length, 7, so that the zero byte stays in the string instead
    // of ending it.
    const std::string names[] = {"../../victim", "a/../../../victim", std::string("victim\0", 7)};
    for (const std::string& name : names) {
        SCOPED_TRACE(show_string(name));
        const GrumvaleException e = raised([&] { printed([&] { compress_old_logs(name, 2, {}, 0ms); }); });
        EXPECT_EQ(e.kind(), GrumvaleException::Kind::InternalError);
        EXPECT_THAT(e.what(), testing::HasSubstr("Invalid character name for a file name: " + show_string(name)));
    }
    EXPECT_EQ(read_file(victim), bytes);
    EXPECT_FALSE(std::filesystem::exists(victim + ".bz2"));
    EXPECT_FALSE(std::filesystem::exists(victim + "-wal"));
}

TEST_F(LogCompressionTest, TheCheckFindsAnyDifference) {
    std::string plain;
    // The values run from 0 to 250 and repeat every 251 bytes. The largest product, 199,999 *
    // 7919, is about 1.58 billion and still fits a 32-bit int.
    for (int i = 0; i < 200000; ++i) plain += static_cast<char>((i * 7919) % 251);
    const std::string packed = bzip2(plain);
    // The changed byte at index 1000 was 201 and becomes '#', which is 35, with the length kept.
    // The longer and shorter files agree with the archive as far as both go, so only a check that
    // both end together tells them apart. Trailing bytes count as a difference even though the
    // stream before them unpacks to the plain file.
    const struct {
        const char* name;
        std::string plain;
        std::string compressed;
        bool same;
    } cases[] = {
        {"equal", plain, packed, true},
        {"empty", "", bzip2(""), true},
        {"one byte differs", plain.substr(0, 1000) + "#" + plain.substr(1001), packed, false},
        {"plain is longer", plain + "x", packed, false},
        {"plain is shorter", plain.substr(0, plain.size() - 1), packed, false},
        {"archive cut short", plain, packed.substr(0, packed.size() / 2), false},
        {"archive with trailing bytes", plain, packed + "x", false},
        {"not bzip2 at all", plain, "this is no archive", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each temporary stream closes at the end of its statement, so both files are fully
        // written before the check reads them.
        std::ofstream("p", std::ios::binary | std::ios::trunc) << c.plain;
        std::ofstream("p.bz2", std::ios::binary | std::ios::trunc) << c.compressed;
        EXPECT_EQ(same_after_decompression("p", "p.bz2", 0ms), c.same);
    }
}

}  // namespace
}  // namespace grumvale::test
