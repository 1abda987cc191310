// The page-load log: one row per processed page, and no row without valid state.
#include "store/PageLoadLog.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/Masking.h"
#include "base/Util.h"
#include "base/Session.h"
#include "support/DbWorker.h"
#include "support/Expect.h"
#include "support/PageLogContext.h"
#include "support/TestEnv.h"
#include "store/Database.h"

namespace grumvale {
namespace {

using grumvale::test::printed;

using test::CaptureStdout;
using test::DbWorker;
using test::joined;
using test::TempDir;

// A fixed local zone for the scope, so the time column reads the same everywhere.
class ScopedZone {
public:
    // Setting TZ alone is not enough: tzset() makes the C library read the variable again before
    // the next conversion.
    explicit ScopedZone(const std::string& zone) {
        env_.emplace("TZ", zone);
        tzset();
    }
    // The old TZ must be back before tzset() reads it. Left to the member's own destructor, it
    // would come back after this body, and the library would keep the test's zone.
    ~ScopedZone() {
        env_.reset();
        tzset();
    }

private:
    // Optional so that the destructor can end the override early, ahead of its tzset().
    std::optional<test::ScopedEnv> env_;
};

// Gives each test its own log database, a context that writes to it, and one fixed page load.
// Members are destroyed in reverse order, so the database worker is gone before the directory that
// holds its file.
class PageLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loaded state holds only the name. The rows are expected to show the class as well,
        // so their state columns must come from the snapshots in the LogItem and not from here.
        StateSets loaded;
        loaded.character["name"] = "Bob";
        ref = test::page_log_context(logdb, loaded, "lang=en; PHPSESSID=abc123");

        before.character = {{"name", "Bob"}, {"class", "Sauceror"}};
        // The quotes inside the value check that the state text escapes them.
        before.day = {{"turns", "3"}, {"fight.monster", "a \"goblin\""}};
        // Session and request values are set only to be missing from the expected rows: the state
        // columns hold the character, ascension and day sets.
        before.session = {{"ignored", "x"}};
        before.request = {{"ignored", "y"}};
        after = before;
        after.ascension["path"] = "None";
    }

    // Each row becomes one string with "|" between the columns and NULL for an absent value. Tests
    // call this right after log() without a drain, so they rely on the query running behind the
    // inserts already queued.
    std::vector<std::string> rows() {
        return joined(logdb.query("SELECT idx, time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
                                  "requestedurl, parameters, retrievedurl, pagetext FROM pageloads ORDER BY idx;"));
    }

    // Logs the fixture's page load; only the parameters and the status read after the page differ
    // between calls.
    void log(MaybeParams params, StatusOutcome statusafter) {
        log_page_result(ref, LogItem{.time = load_time,
                                     .statusbefore = status,
                                     .statusafter = std::move(statusafter),
                                     .statebefore = before,
                                     .stateafter = after,
                                     .requestedurl = mkuri("/fight.php?action=attack"),
                                     .parameters = std::move(params),
                                     .retrievedurl = mkuri("http://game.example/fight.php?action=attack"),
                                     .pagetext = page});
    }

    TempDir dir;
    DbWorker logdb{dir.path() + "/" + pageload_db_file_name("Bob", 3)};
    RefType ref;
    StateSets before;
    StateSets after;
    // Member order as the game sent it, not sorted.
    Json status = Json::parse(R"({"turnsplayed":"100","name":"Bob","ascensions":3})");
    // 1709622489 seconds is 2024-03-05 07:08:09 UTC, and the 120000 microseconds show as ".12". In
    // the fixture's zone the hour reads 08.
    TimePoint load_time = TimePoint(std::chrono::seconds(1709622489)) + std::chrono::microseconds(120000);
    // A valid two-byte UTF-8 character, then a lone 0xe9 and a control byte: the column must give
    // back the same bytes even where they are not valid text.
    std::string page = "<html>caf\xc3\xa9 \xe9\x01</html>";
    // POSIX counts the offset westwards, so "CET-1" is one hour ahead of UTC, with no summer time.
    ScopedZone zone{"CET-1"};
};

TEST_F(PageLogTest, RowsWithAndWithoutParametersAndAFailedStatusReload) {
    EXPECT_EQ(pageload_db_file_name("Bob", 3), "Bob-3.ascension-log.sqlite3");
    log(MaybeParams{Params{{"a", "1"}}}, StatusOutcome(Json::parse(R"({"turnsplayed":"101"})")));
    // A status load that failed is passed as its exception and leaves NULL in the statusafter
    // column; the row is still written.
    log(MaybeParams{}, StatusOutcome(std::make_exception_ptr(NotLoggedInException())));
    // Both password fields must come out masked whatever their length. The text is two bytes over
    // the limit, so it is cut to the limit and its full length, 1026 bytes, is noted behind it.
    log(MaybeParams{Params{{"loginname", "Bob"}, {"password", "hunter2"}, {"newpassword", "x"},
                           {"text", std::string(kMaxLoggedFieldBytes + 2, 't')}}},
        StatusOutcome(status));

    // The sets are written in a fixed order, with the keys sorted inside each one: "class" comes
    // before "name", and an empty set still appears.
    const std::string state_before =
        R"([("character",fromList [("class","Sauceror"),("name","Bob")]),("ascension",fromList []),)"
        R"(("day",fromList [("fight.monster","a \"goblin\""),("turns","3")])])";
    const std::string state_after =
        R"([("character",fromList [("class","Sauceror"),("name","Bob")]),("ascension",fromList [("path","None")]),)"
        R"(("day",fromList [("fight.monster","a \"goblin\""),("turns","3")])])";
    // The status keeps the member order it was parsed with; sorted keys would put "ascensions"
    // first.
    const std::string common = "2024-03-05 08:08:09.12 CET|" R"({"turnsplayed":"100","name":"Bob","ascensions":3})";
    // The session column holds the MD5 of the PHPSESSID value, not the cookie itself.
    const std::string tail = "|" + state_before + "|" + state_after + "|" + md5_hex("abc123") +
                             "|/fight.php?action=attack|";
    const std::string end = "|http://game.example/fight.php?action=attack|" + page;
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "1|" + common + R"(|{"turnsplayed":"101"})" + tail + R"([("a","1")])" + end,
                          "2|" + common + "|NULL" + tail + "NULL" + end,
                          "3|" + common + "|" + status.dump() + tail +
                              R"([("loginname","Bob"),("password","********"),("newpassword","********"),)"
                              R"(("text",")" + std::string(kMaxLoggedFieldBytes, 't') + "...(1026 bytes)\")]" + end,
                      }));
}

TEST_F(PageLogTest, InvalidOrMissingStateWritesNoRow) {
    // Each case breaks one of the three conditions for a row and leaves the other two met, so the
    // error can only come from that one.
    struct Case {
        std::string name;
        bool state_ok;
        bool loaded;
        bool snapshots;
        std::string error;
        std::vector<std::string> console;
    };
    const Case cases[] = {
        {"state not valid", false, true, true, "Internal error: Invalid state while trying to read",
         {"State invalid while logging and trying to get session state"}},
        {"nothing loaded", true, false, true, "Internal error: Invalid state while trying to read", {}},
        {"snapshot absent", true, true, false, "Internal error: Invalid state while logging", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is changed on a copy, but the copy still leads to the same session data. That
        // is why the loaded state is saved here and put back after each case.
        RefType r = ref;
        r.state_ok = c.state_ok;
        SessionDataType& session = *ref_sessiondata(r);
        auto loaded = session.loaded_state();
        if (!c.loaded) {
            MutexLock lock(session.state_lock);
            session.set_loaded_state(nullptr);
        }
        std::string error;
        auto console = printed([&] {
            try {
                log_page_result(r, LogItem{.time = load_time,
                                           .statusbefore = status,
                                           .statusafter = status,
                                           .statebefore = c.snapshots ? std::optional<StateSets>(before) : std::nullopt,
                                           .stateafter = after,
                                           .requestedurl = mkuri("/main.php"),
                                           .parameters = std::nullopt,
                                           .retrievedurl = mkuri("http://game.example/main.php"),
                                           .pagetext = page});
            } catch (const GrumvaleException& e) {
                // The error is kept and compared after the capture ends, together with the printed
                // lines.
                error = e.what();
            }
        });
        {
            // Without this the next case would also run with nothing loaded, and would fail for
            // the wrong reason.
            MutexLock lock(session.state_lock);
            session.set_loaded_state(loaded);
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(console, c.console);
    }
    // Checked once after all cases, so a row from any of them fails the test.
    EXPECT_TRUE(rows().empty());
}

TEST_F(PageLogTest, FailingInsertIsReportedOnTheWorkerAndLaterRowsStillLand) {
    // Queued ahead of the insert on the same worker, so the table is gone by the time the row
    // arrives.
    logdb.enqueue([](SqliteDb& db) { db_exec(db, "DROP TABLE pageloads;"); });
    auto lines = printed([&] {
        log(std::nullopt, StatusOutcome(status));
        // The insert fails on the worker and not in log(). Draining inside the capture makes sure
        // its lines are printed before the capture ends.
        logdb.drain();
    });
    ASSERT_EQ(lines.size(), 3u);  // db_query's two lines and the worker's warning
    // rfind with position 0 tests for a prefix; the rest of the line is SQLite's own message.
    EXPECT_EQ(lines[0].rfind("db exception: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("  for query: INSERT INTO pageloads(time, statusbefore,", 0), 0u);

    logdb.enqueue([](SqliteDb& db) { create_pageloads_table(db); });
    log(std::nullopt, StatusOutcome(status));
    // One row, not two: the failed insert is not tried again once the table is back.
    EXPECT_EQ(rows().size(), 1u);
}

// A row goes to the file of the status loaded behind its page, so the page that ends an ascension is
// logged with the new one; the status before names it when that load failed.
TEST_F(PageLogTest, TheStatusAfterThePageNamesTheRowsFile) {
    std::vector<std::int64_t> named;
    auto with_logdb = logdb.with_log_db();
    // Notes the ascension number of the status it is given, then passes the action on to the
    // fixture's database, so both rows land in one file and can be counted there.
    ref.other().sessiondata->with_logdb = [&named, with_logdb](const Json& status, DbAction action) {
        named.push_back(status.at("ascensions").get<std::int64_t>());
        with_logdb(status, std::move(action));
    };
    // The status after the page says 4 while the fixture's status before it says 3, so 4 must be
    // noted. The next call has no status after and falls back to 3.
    log(std::nullopt, StatusOutcome(Json::parse(R"({"turnsplayed":"101","name":"Bob","ascensions":4})")));
    log(std::nullopt, StatusOutcome(std::make_exception_ptr(NotLoggedInException())));
    EXPECT_EQ(named, (std::vector<std::int64_t>{4, 3}));
    EXPECT_EQ(rows().size(), 2u);
}

}  // namespace
}  // namespace grumvale
