// A writer of state values and page-load rows killed with SIGKILL must leave intact databases that
// hold every value and row it had seen written (acknowledged after a drain of its queues).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Util.h"
#include "support/TestEnv.h"
#include "store/Database.h"

// POSIX leaves this declaration to the program; it hands the writer this process's environment.
extern char** environ;

using namespace grumvale;

namespace {

// Starts the writer and reads its acknowledgements; kills it once it acknowledged at least `wanted`
// values. Gives the highest acknowledged count.
long run_and_kill(const std::string& data_dir, const std::string& prefix, long wanted) {
    // O_CLOEXEC closes both pipe ends in the writer. Only the copy that adddup2 makes as its
    // standard output stays open, so the pipe reports its end once the writer is gone and the
    // parent has closed its own write end.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const char* writer = GRUMVALE_STATE_CRASH_WRITER;
    char* argv[] = {const_cast<char*>(writer), const_cast<char*>(data_dir.c_str()), const_cast<char*>(prefix.c_str()),
                    nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, writer, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawn returns the error number itself, and no child needs to be waited for in this
    // case.
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + std::string(writer));
    }

    long acked = 0;
    // Holds the start of a line whose end has not arrived yet, since a read can stop anywhere.
    std::string pending;
    // A writer that hangs ends the loop here with too low a count, which the caller's ASSERT_GE
    // reports.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (acked < wanted && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // The one-second timeout lets the loop look at the deadline even when the writer prints
        // nothing.
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;  // the writer died on its own
        pending.append(buffer, static_cast<std::size_t>(n));
        // Takes whole lines only. From "acked 12\nacked 1" it reads 12 and keeps "acked 1" until
        // the rest arrives, so a cut number is never taken for a count.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            std::string line = pending.substr(0, nl);
            if (line.rfind("acked ", 0) == 0) acked = std::stol(line.substr(6));
        }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended before it was killed";
    // A lower bound: the writer may have stored more between its last line read here and the kill.
    return acked;
}

}  // namespace

TEST(StateCrash, AKilledWriterLeavesIntactDatabasesWithEveryAcknowledgedWrite) {
    test::TempDir dir;
    const std::string db_path = dir.path() + "/state/character-Crashy.state.sqlite3";
    const std::string log_path = dir.path() + "/logs/raw/Crashy-1.ascension-log.sqlite3";
    const std::string session_table = "session_1_1_" + md5_hex("abc123");
    std::vector<std::pair<std::string, long>> rounds;
    // All rounds share one directory, so the second and third writers start on files left by a
    // killed one. Each round also checks the rows of the rounds before it.
    for (long wanted : {100L, 300L, 50L}) {
        std::string prefix = "r" + std::to_string(rounds.size()) + ".";
        long acked = run_and_kill(dir.path(), prefix, wanted);
        ASSERT_GE(acked, wanted);
        rounds.emplace_back(prefix, acked);

        // Reopened as the proxy opens it after a crash.
        SqliteDb owner = open_db_path(db_path);
        SqliteDb& db = owner;
        EXPECT_EQ(db_query(db, "PRAGMA integrity_check;"), (std::vector<DbRow>{{"ok"}}));
        for (const auto& [p, n] : rounds) {
            auto rows = db_query(db, "SELECT name, value FROM " + session_table + " WHERE name LIKE ?;",
                                        {p + "%"});
            std::map<std::string, std::string> values;
            for (const auto& row : rows) values[*row[0]] = *row[1];
            for (long i = 0; i < n; ++i) {
                std::string k = std::to_string(i);
                auto it = values.find(p + k);
                ASSERT_NE(it, values.end()) << "lost " << p << k << " of " << n << " acknowledged";
                // The quote, the newline and the byte 0xff show that a value survives unchanged,
                // not just its key.
                EXPECT_EQ(it->second, "v" + k + "\"\n\xff");
            }
            auto ascension = db_query(db, "SELECT count(*) FROM ascension_1 WHERE name LIKE ?;", {p + "%"});
            // At least one ascension value is expected for every four acknowledged ones, rounded
            // up: 100 gives 25, 101 gives 26. More is fine, as the writer may have gone further.
            EXPECT_GE(std::stol(*ascension.at(0).at(0)), (n + 3) / 4);
        }
        // Closed before the next round, so the next writer does not share the file with this
        // handle.
        owner.reset();

        SqliteDb log_owner = open_db_path(log_path);
        SqliteDb& log = log_owner;
        EXPECT_EQ(db_query(log, "PRAGMA integrity_check;"), (std::vector<DbRow>{{"ok"}}));
        std::set<std::string> pages;
        // A set is enough, as each key has its own URL and the order of the rows does not matter.
        for (const auto& row : db_query(log, "SELECT requestedurl FROM pageloads;")) pages.insert(*row[0]);
        for (const auto& [p, n] : rounds) {
            for (long i = 0; i < n; ++i) {
                ASSERT_TRUE(pages.count("/page.php?key=" + p + std::to_string(i)))
                    << "lost the page-load row " << p << i << " of " << n << " acknowledged";
            }
        }
    }
}
