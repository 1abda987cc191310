/*
 * Checks file system helpers in a temporary folder, and the placing of an error box in an HTML
 * page. Files and folders are made for real and judged by content, mode bits and directory
 * listing; the folder test sets its own umask and working folder. The error box is checked on
 * fixed pages and on generated ones, where a regular expression is the reference.
 */
#include "base/Platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/Util.h"
#include "base/ErrorBox.h"
#include "support/TestEnv.h"

using namespace grumvale;

TEST(WriteFileViaTemp, ReplacesWholeWithModeAndLineFeed) {
    test::TempDir dir;
    std::string target = dir.path() + "/target";
    std::ofstream(target) << "old content that is longer";
    ::chmod(target.c_str(), 0644);
    // The explicit length keeps the NUL and the byte after it; without it the string would end at
    // "new".
    std::string bytes("new\0\xff", 5);
    write_file_via_temp(target, dir.path(), bytes);
    EXPECT_EQ(test::read_file(target), bytes + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The old file was 0644, so 0600 shows that the mode of the replaced file is not carried over.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    write_file_via_temp(target, dir.path(), "");
    EXPECT_EQ(test::read_file(target), "\n");
    int files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1);  // no temporary file left behind
    EXPECT_THROW(write_file_via_temp(target, dir.path() + "/missing", "x"), std::system_error);
}

namespace {

// Gives 0 when stat fails, so a missing folder cannot pass for one with mode 0700 or 0755. The
// mask 07777 also lets a stray setuid, setgid or sticky bit fail the comparison.
unsigned mode_of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace

TEST(CreatePrivateDirectories, NewFoldersAreTheUsersAloneAndFoldersThatExistKeepTheirMode) {
    // The usual mask, under which folders made the ordinary way come out 0755.
    const mode_t mask = ::umask(022);
    test::TempDir dir;
    const std::string old_folder = dir.path() + "/old";
    ASSERT_EQ(::mkdir(old_folder.c_str(), 0755), 0);

    create_private_directories(old_folder + "/new/newer/");
    EXPECT_EQ(mode_of(old_folder), 0755u);
    EXPECT_EQ(mode_of(old_folder + "/new"), 0700u);
    EXPECT_EQ(mode_of(old_folder + "/new/newer"), 0700u);

    // Relative, as the working folders are made; and again over folders that are all there.
    ::chmod((old_folder + "/new").c_str(), 0750);
    {
        test::ScopedCwd cwd(old_folder);
        create_private_directories("new/other");
        create_private_directories("new/other");
    }
    // The chmod to 0750 between the calls sets a mode that creation would not give, so a reset to
    // 0700 would show.
    EXPECT_EQ(mode_of(old_folder + "/new"), 0750u);
    EXPECT_EQ(mode_of(old_folder + "/new/other"), 0700u);

    std::ofstream(dir.path() + "/file") << "a file where a folder belongs";
    EXPECT_THROW(create_private_directories(dir.path() + "/file"), std::system_error);
    EXPECT_THROW(create_private_directories(dir.path() + "/file/below"), std::system_error);
    ::umask(mask);
}

TEST(ErrorBox, PlacementFollowsTheLastTableBlockBeforeThePageEnd) {
    const std::string block = "<div style='overflow: auto'><center><table";
    const std::string table_box = "<center><table width=95%><tr><td><pre style=\"color: red\">oops</pre></td></tr></table></center><br>";
    const std::string short_box = "<pre style=\"color: red\">oops</pre>";
    struct Case {
        std::string page;
        std::string want;
    };
    // The box goes right before the last table block that has at least one character before it and
    // at least one between it and the last page end; a page without such a block gets the short
    // box in front.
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
    // insert_error_box takes markup as it is, so its caller must escape; red_error_box escapes the
    // message itself.
    EXPECT_EQ(insert_error_box("green", "<b>ok</b>", ""), "<pre style=\"color: green\"><b>ok</b></pre>");
}

// The placement equals what the original pattern finds, on pages built from the pieces that matter.
TEST(ErrorBox, AgreesWithThePatternOnGeneratedPages) {
    const std::string pieces[] = {"<div style='overflow: auto'><center><table", "</body></html>", "x", "\n", "<"};
    // The first and third groups are greedy, so they settle on the last block and the last page
    // end that still allow a match.
    const std::string pattern = "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";
    unsigned seed = 12345;
    for (int round = 0; round < 3000; ++round) {
        std::string page;
        // Pages have 0 to 6 pieces; a match needs at least four, as in x, block, x, page end.
        int n = round % 7;
        for (int i = 0; i < n; ++i) {
            seed = seed * 1103515245 + 12345;
            // The shift skips the low bits, which repeat with short periods in a generator of this
            // kind.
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
