#include "base/Platform.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/Util.h"
#include "base/ErrorBox.h"
#include "support/TestEnv.h"
#include "store/Database.h"

using namespace grumvale;

TEST(WriteFileViaTemp, ReplacesWholeWithModeAndLineFeed) {
    test::TempDir dir;
    std::string target = dir.path() + "/target";
    std::ofstream(target) << "old content that is longer";
    ::chmod(target.c_str(), 0644);
    std::string bytes("new\0\xff", 5);
    write_file_via_temp(target, dir.path(), bytes);
    EXPECT_EQ(test::read_file(target), bytes + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    write_file_via_temp(target, dir.path(), "");
    EXPECT_EQ(test::read_file(target), "\n");
    int files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1);  // no temporary file left behind
    EXPECT_THROW(write_file_via_temp(target, dir.path() + "/missing", "x"), std::system_error);
}

namespace {

// Column a of table t, in row order.
std::vector<std::string> rows_of(const std::string& path) {
    SqliteDb db = open_db_path(path);
    std::vector<std::string> out;
    for (const auto& row : db_query(db.get(), "SELECT a FROM t ORDER BY rowid;")) out.push_back(row[0].value_or("NULL"));
    return out;
}

// A database with table t holding the rows, still open as its worker keeps it.
SqliteDb database_with(const std::string& path, const std::vector<std::string>& rows) {
    SqliteDb db = open_db_path(path);
    db_exec(db.get(), "CREATE TABLE t(a TEXT);");
    for (const auto& row : rows) db_exec(db.get(), "INSERT INTO t VALUES(?);", {row});
    return db;
}

std::string bzip2(const std::string& content) {
    std::string compressed(content.size() + content.size() / 100 + 1000, '\0');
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
    test::ScopedCwd cwd(dir.path());
    std::filesystem::create_directories("cache/files");
    // The worker still has the database open: its latest rows are only in the write-ahead log.
    SqliteDb live = database_with("plain.sqlite3", {"p1", "p2"});
    EXPECT_EQ(temp_logparse_db("plain.sqlite3", false), "cache/files/temp-logparse-file.sqlite3");
    EXPECT_EQ(rows_of(kTempLogparseDb), (std::vector<std::string>{"p1", "p2"}));
    live.reset();
    EXPECT_EQ(rows_of("plain.sqlite3"), (std::vector<std::string>{"p1", "p2"}));  // the source is untouched

    std::string content(100000, 'x');
    for (std::size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>(i);
    std::string compressed = bzip2(content);
    std::ofstream("log.bz2", std::ios::binary) << compressed;
    std::filesystem::remove(kTempLogparseDb);
    temp_logparse_db("log.bz2", true);
    EXPECT_EQ(test::read_file(kTempLogparseDb), content);

    std::ofstream("broken.bz2", std::ios::binary) << compressed.substr(0, compressed.size() / 2);
    EXPECT_ANY_THROW(temp_logparse_db("broken.bz2", true));
    EXPECT_THROW(temp_logparse_db("missing.sqlite3", false), std::system_error);
}

TEST(TempLogparseDb, LeftoversOfAnEarlierCopyAreNotApplied) {
    for (bool compressed : {false, true}) {
        test::TempDir dir;
        test::ScopedCwd cwd(dir.path());
        std::filesystem::create_directories("cache/files");
        // An earlier copy was written to and not closed cleanly: its write-ahead log stays beside it.
        database_with("old.sqlite3", {"old"});
        temp_logparse_db("old.sqlite3", false);
        const std::string wal = std::string(kTempLogparseDb) + "-wal";
        SqliteDb copy = open_db_path(kTempLogparseDb);
        db_exec(copy.get(), "INSERT INTO t VALUES('stale');");
        const std::string stale_log = test::read_file(wal);
        copy.reset();
        ASSERT_FALSE(stale_log.empty());
        std::ofstream(wal, std::ios::binary) << stale_log;

        database_with("new.sqlite3", {"n1"});
        std::string source = "new.sqlite3";
        if (compressed) {
            source += ".bz2";
            std::ofstream(source, std::ios::binary) << bzip2(test::read_file("new.sqlite3"));
        }
        temp_logparse_db(source, compressed);
        EXPECT_EQ(rows_of(kTempLogparseDb), std::vector<std::string>{"n1"}) << "compressed " << compressed;
    }
}

TEST(ErrorBox, PlacementFollowsTheLastTableBlockBeforeThePageEnd) {
    const std::string block = "<div style='overflow: auto'><center><table";
    const std::string table_box = "<center><table width=95%><tr><td><pre style=\"color: red\">oops</pre></td></tr></table></center><br>";
    const std::string short_box = "<pre style=\"color: red\">oops</pre>";
    struct Case {
        std::string page;
        std::string want;
    };
    const Case cases[] = {
        {"<!doctype html><html><body>x</body></html>", short_box + "<!doctype html><html><body>x</body></html>"},
        {"<html>" + block + ">a</body></html>", "<html>" + table_box + block + ">a</body></html>"},
        {"<html>" + block + "1" + block + "2</body></html>!",
         "<html>" + block + "1" + table_box + block + "2</body></html>!"},
        // A block after the last page end, or one that starts the page, does not count.
        {"<html>" + block + "1</body></html>" + block, "<html>" + table_box + block + "1</body></html>" + block},
        {block + "x</body></html>", short_box + block + "x</body></html>"},
        // Nothing between the block and the page end: no match.
        {"<p>" + block + "</body></html>", short_box + "<p>" + block + "</body></html>"},
        {"", short_box},
    };
    for (const auto& c : cases) EXPECT_EQ(red_error_box("oops", c.page), c.want) << c.page;
}

TEST(ErrorBox, MessagesFromOutsideAreEscapedLineFeedsKept) {
    EXPECT_EQ(red_error_box("a<b>\n&'\"", "page"), "<pre style=\"color: red\">a&lt;b&gt;\n&amp;&#39;&quot;</pre>page");
    EXPECT_EQ(insert_error_box("green", "<b>ok</b>", ""), "<pre style=\"color: green\"><b>ok</b></pre>");
}

// The placement equals what the original pattern finds, on pages built from the pieces that matter.
TEST(ErrorBox, AgreesWithThePatternOnGeneratedPages) {
    const std::string pieces[] = {"<div style='overflow: auto'><center><table", "</body></html>", "x", "\n", "<"};
    const std::string pattern = "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";
    unsigned seed = 12345;
    for (int round = 0; round < 3000; ++round) {
        std::string page;
        int n = round % 7;
        for (int i = 0; i < n; ++i) {
            seed = seed * 1103515245 + 12345;
            page += pieces[(seed >> 16) % 5];
        }
        std::string want;
        auto m = grumvale::regex_groups(pattern, page);
        if (m.size() == 1 && m[0].size() == 5) {
            want = m[0][0] + "<center><table width=95%><tr><td><pre style=\"color: red\">m</pre></td></tr></table></center><br>" +
                   m[0][1] + m[0][2] + m[0][3] + m[0][4];
        } else {
            want = "<pre style=\"color: red\">m</pre>" + page;
        }
        ASSERT_EQ(red_error_box("m", page), want) << page;
    }
}
