// Compression of a character's earlier ascension logs: which files are compressed, checked and
// removed, which are left alone, and the check of a compressed copy against its plain file.
#include <bzlib.h>

#include <filesystem>
#include <fstream>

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

std::string bzip2(const std::string& bytes) {
    std::string out(bytes.size() + bytes.size() / 100 + 600, '\0');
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
        SqliteDb db = open_db_path(path(n));
        create_pageloads_table(db);
        for (int i = 0; i < rows; ++i)
            db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl, pagetext) VALUES('t', 's', '/', ?);",
                    {std::string(3000, static_cast<char>('a' + i % 26))});
        return db;
    }
    static std::size_t rows_of_compressed(const std::string& compressed) {
        SqliteDb copy = open_db_path(temp_logparse_db(compressed, true));
        return std::stoul(*db_query(copy, "SELECT count(*) FROM pageloads;")[0][0]);
    }
    std::vector<std::string> compress(std::int64_t current, const LogOpenCheck& is_open = {}) {
        return printed([&] { compress_old_logs("Ann-Marie", current, is_open, 0ms); });
    }

    TempDir dir;
    ScopedEnv data{"GRUMVALE_DIRECTORY", dir.path()};
    ScopedCwd cwd{dir.path()};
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
    std::ofstream(path(1) + ".bz2", std::ios::binary) << bzip2(read_file(path(1)));
    EXPECT_THAT(compress(2), ElementsAre("INFO: compression ok, removing file " + path(1)));
    EXPECT_FALSE(std::filesystem::exists(path(1)));
    EXPECT_EQ(rows_of_compressed(path(1) + ".bz2"), 4u);
}

TEST_F(LogCompressionTest, TheCheckFindsAnyDifference) {
    std::string plain;
    for (int i = 0; i < 200000; ++i) plain += static_cast<char>((i * 7919) % 251);
    const std::string packed = bzip2(plain);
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
        std::ofstream("p", std::ios::binary | std::ios::trunc) << c.plain;
        std::ofstream("p.bz2", std::ios::binary | std::ios::trunc) << c.compressed;
        EXPECT_EQ(same_after_decompression("p", "p.bz2", 0ms), c.same);
    }
}

}  // namespace
}  // namespace grumvale::test
