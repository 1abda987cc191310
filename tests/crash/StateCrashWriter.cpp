// The child of the state store's crash test: writes state values and page-load rows in a loop, and
// after every drain of both database queues prints "acked <n>" (every value and row below n is
// written) on standard output. It never stops by itself: the test kills it.
//
//   grumvale_state_crash_writer <data directory> <key prefix>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/Util.h"
#include "base/Session.h"
#include "store/PageLoadLog.h"
#include "store/State.h"
#include "support/FakeSession.h"
#include "store/Database.h"
#include "store/DbWorkers.h"

using namespace grumvale;

namespace {

int ack_fd = 1;

void say(const std::string& line) {
    std::string whole = line + "\n";
    const char* p = whole.data();
    std::size_t left = whole.size();
    while (left > 0) {
        ssize_t n = ::write(ack_fd, p, left);
        if (n <= 0) _exit(3);  // the test has gone
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

StateSets session_sets(const test::FakeSession& game) { return game.session()->loaded_state()->sets; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <data directory> <key prefix>\n", argv[0]);
        return 2;
    }
    set_env("GRUMVALE_DIRECTORY", std::string(argv[1]));
    const std::string prefix = argv[2];
    // Console lines of the state store stay out of the acknowledgement stream.
    ack_fd = ::dup(1);
    if (ack_fd < 0 || std::freopen("/dev/null", "w", stdout) == nullptr) return 2;

    test::FakeSession game;
    game.set_status(test::fake_api_status("Crashy", 10, 0, 1));
    RefType ref = game.ref();
    loadState(ref);
    // The page-load database of the character, with its own queue as the server gives it.
    const std::string log_path = path_for_kind("sqlite3 log", pageload_db_file_name("Crashy", 1));
    DbQueue logdb = start_db_worker("grv:dblogchan", open_db_path(log_path));
    logdb(create_pageloads_table);
    game.session()->with_logdb = [logdb](const Json&, DbAction action) { logdb(std::move(action)); };
    const StatusOutcome status(game.session()->apistatus_good.get().value());

    for (long i = 0;; ++i) {
        std::string n = std::to_string(i);
        StateSets before = session_sets(game);
        // Session values (one statement each) and ascension values (a statement, the server copy and
        // the turn row) with bytes that must come back unchanged.
        setState(ref, "session", prefix + n, "v" + n + "\"\n\xff");
        if (i % 4 == 0) setState(ref, "ascension", prefix + n, "a" + n);
        Uri page = mkuri("/page.php?key=" + prefix + n);
        log_page_result(ref, LogItem{.time = Clock::now(),
                                     .statusbefore = status,
                                     .statusafter = status,
                                     .statebefore = before,
                                     .stateafter = session_sets(game),
                                     .requestedurl = page,
                                     .parameters = Params{{"n", n}},
                                     .retrievedurl = page,
                                     .pagetext = "<html>" + n + "</html>"});
        if (i % 25 == 24) {
            game.drain_statedb();
            if (!drain_db_queue(logdb, std::chrono::minutes(1))) return 3;
            say("acked " + std::to_string(i + 1));
        }
    }
}
