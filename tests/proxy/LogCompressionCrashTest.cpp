// A compression killed at any point leaves each log as its plain file or as a complete archive that
// decompresses to it (the plain file possibly beside it), never a partial archive in place; the next
// run finishes the work.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/FileNames.h"
#include "proxy/LogCompression.h"
#include "store/Database.h"
#include "store/PageLoadLog.h"
#include "support/Expect.h"
#include "support/TestEnv.h"

// Starts a child program that compresses logs, kills it with SIGKILL at one of several moments and
// checks the files it left. Two logs are built once and copied into a new folder for each stage,
// so the originals stay as the measure for the comparisons. A stage's predicate watches that
// folder for a file to appear or vanish, which decides when the child dies. The test then runs the
// compression itself on the same folder and expects only archives to remain.
extern char** environ;

namespace grumvale::test {
namespace {

using namespace std::chrono_literals;

std::string log_path(const std::string& data_dir, int n) {
    return data_dir + "/" + kPageLoadDbFolder + pageload_db_file_name("Crashy", n);
}

// A log of a few megabytes that bzip2 cannot shrink much, so compressing it takes many chunks.
void make_log(const std::string& path) {
    SqliteDb db = open_db_path(path);
    create_pageloads_table(db);
    // randomblob(25000) becomes 50,000 hex digits, so 60 rows give 3,000,000 characters of page
    // text.
    for (int i = 0; i < 60; ++i)
        db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl, pagetext) "
                          "VALUES('t', 's', '/', hex(randomblob(25000)));");
}

// Starts the child, waits (bounded) until `reached` holds, then kills it.
void run_and_kill_when(const std::string& data_dir, const std::function<bool()>& reached) {
    const char* child = GRUMVALE_COMPRESSION_CRASH_CHILD;
    char* argv[] = {const_cast<char*>(child), const_cast<char*>(data_dir.c_str()), const_cast<char*>("3"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // On a failed spawn ASSERT_EQ returns from this function; going on with pid 0 would make kill
    // signal the test's own process group.
    ASSERT_EQ(posix_spawn(&pid, child, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!reached() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(reached()) << "the compression never got there";
    ::kill(pid, SIGKILL);
    // Waiting for the child's end reaps it and makes sure that it writes nothing more while the
    // test looks at the files.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(LogCompressionCrash, AKilledRunLeavesWholeFilesAndTheNextRunFinishes) {
    TempDir originals;
    // randomblob gives other bytes on each call, so the logs are made once and copied, not made
    // anew per stage.
    for (int n : {1, 2}) make_log(originals.path() + "/" + std::to_string(n));
    auto exists = [](const std::string& p) { return std::filesystem::exists(p); };

    // The predicates are polled with pauses of a millisecond, so the kill may land somewhat after
    // the moment named. The checks below therefore accept a plain file, an archive or both, as
    // long as the contents are whole.
    const struct {
        const char* name;
        std::function<bool(const std::string&)> reached;
    } stages[] = {
        {"while writing the first archive", [&](const std::string& d) { return exists(log_path(d, 1) + ".bz2.part"); }},
        {"while checking the first archive", [&](const std::string& d) { return exists(log_path(d, 1) + ".bz2"); }},
        {"after removing the first plain file", [&](const std::string& d) { return !exists(log_path(d, 1)); }},
        {"while checking the second archive", [&](const std::string& d) { return exists(log_path(d, 2) + ".bz2"); }},
    };
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.name);
        TempDir dir;
        std::filesystem::create_directories(dir.path() + "/" + kPageLoadDbFolder);
        for (int n : {1, 2}) std::filesystem::copy_file(originals.path() + "/" + std::to_string(n), log_path(dir.path(), n));
        run_and_kill_when(dir.path(), [&] { return stage.reached(dir.path()); });

        for (int n : {1, 2}) {
            const std::string plain = log_path(dir.path(), n), archive = plain + ".bz2";
            const std::string original = originals.path() + "/" + std::to_string(n);
            EXPECT_TRUE(exists(plain) || exists(archive)) << n;
            if (exists(archive)) {
                EXPECT_TRUE(same_after_decompression(original, archive, 0ms)) << n;
            }
            if (exists(plain)) {
                EXPECT_EQ(read_file(plain), read_file(original)) << n;
            }
        }

        // Points the run in this process at the folder the killed child worked in.
        ScopedEnv data{"GRUMVALE_DIRECTORY", dir.path()};
        std::vector<std::string> lines = printed([] { compress_old_logs("Crashy", 3, {}, 0ms); });
        for (int n : {1, 2}) {
            const std::string plain = log_path(dir.path(), n);
            EXPECT_FALSE(exists(plain)) << n;
            EXPECT_TRUE(same_after_decompression(originals.path() + "/" + std::to_string(n), plain + ".bz2", 0ms)) << n;
        }
        // Leaving out the first letter finds both "Error" and "error".
        for (const std::string& line : lines) EXPECT_EQ(line.find("rror"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace grumvale::test
