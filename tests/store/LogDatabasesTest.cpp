/*
 * Checks how page loads and chat replies become rows in SQLite log databases. Each logging test
 * gives a session or a chat fixture a queue into a database in a temporary folder, calls the
 * logging function, then compares the rows read back as joined text, and often the printed lines
 * too. Tables are queued for creation before anything is logged, because the inserts follow them
 * on the same queue. The last tests open the chat log itself through an environment variable that
 * names the data folder, and count descriptors to see that a failed open leaves none behind.
 */
#include "store/LogDatabases.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/Util.h"
#include "support/DbWorker.h"
#include "support/Expect.h"
#include "support/TestEnv.h"
#include "store/Database.h"

namespace grumvale {
namespace {

using grumvale::test::printed;

using test::CaptureStdout;
using test::DbWorker;
using test::TempDir;

// Rows as "cell|cell|..." with NULL for an absent cell.
std::vector<std::string> joined(const std::vector<DbRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            // The separator goes before each cell but the first, so an empty cell still shows:
            // {"1", "", absent} becomes "1||NULL".
            if (i) line += '|';
            line += row[i] ? *row[i] : "NULL";
        }
        out.push_back(line);
    }
    return out;
}

// A fixed local zone for the scope, so the time column reads the same everywhere.
class ScopedZone {
public:
    // The variable has to be set before tzset, which is what makes the C library take up the new
    // TZ value.
    explicit ScopedZone(const std::string& zone) {
        env_.emplace("TZ", zone);
        tzset();
    }
    // The old environment is put back by hand before tzset. Left to the member's own destruction,
    // which comes after this body, tzset would read the test's zone once more and later tests
    // would keep it.
    ~ScopedZone() {
        env_.reset();
        tzset();
    }

private:
    // Optional so that the destructor can end it early, ahead of its tzset call.
    std::optional<test::ScopedEnv> env_;
};

// ---------------------------------------------------------------------------------------------
// Page-load log

class PageLogTest : public ::testing::Test {
protected:
    // Builds a reference that can be logged from: a valid state flag, a loaded state for the
    // session and a queue for the rows. InvalidOrMissingStateWritesNoRow takes these away one at a
    // time.
    void SetUp() override {
        logdb.enqueue([](sqlite3* db) { create_pageloads_table(db); });
        auto session = std::make_shared<SessionDataType>();
        session->with_logdb = logdb.with_db();
        StateSets loaded;
        loaded.character["name"] = "Bob";
        session->loaded_state.set(std::make_shared<const LoadedState>(LoadedState{{"Bob", 3, 12, "sid"}, loaded}));
        ConnectionType connection;
        // The session id is the second cookie here, so it has to be picked out of the header. The
        // sessionid column is expected to hold the MD5 of "abc123", not the cookie and not the
        // "sid" of the loaded state.
        connection.cookie = "lang=en; PHPSESSID=abc123";
        connection.connkind = "s";
        ref.globalstuff = std::make_shared<GlobalRefStuff>();
        ref.otherstuff = OtherRefStuff{connection, session};
        ref.state_ok = true;

        before.character = {{"name", "Bob"}, {"class", "Sauceror"}};
        before.day = {{"turns", "3"}, {"fight.monster", "a \"goblin\""}};
        // The session and request sets are filled only to show that they stay out of the log: the
        // expected state text has character, ascension and day alone.
        before.session = {{"ignored", "x"}};
        before.request = {{"ignored", "y"}};
        after = before;
        // The one difference between the two snapshots, so a row with statebefore and stateafter
        // swapped would not match.
        after.ascension["path"] = "None";
    }

    // Callers read straight after logging without a drain, so they count on the query seeing the
    // inserts queued before it.
    std::vector<std::string> rows() {
        return joined(logdb.query("SELECT idx, time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
                                  "requestedurl, parameters, retrievedurl, pagetext FROM pageloads ORDER BY idx;"));
    }

    void log(MaybeParams params, StatusOutcome statusafter) {
        log_page_result(ref, status, load_time, before, mkuri("/fight.php?action=attack"), std::move(params),
                        mkuri("http://game.example/fight.php?action=attack"), page, std::move(statusafter),
                        after);
    }

    // Declared before the worker, so it is destroyed after it: the folder outlives the database
    // that is open in it.
    TempDir dir;
    DbWorker logdb{dir.path() + "/" + pageload_db_file_name("Bob", 3)};
    RefType ref;
    StateSets before;
    StateSets after;
    // Member order as the game sent it, not sorted.
    Json status = Json::parse(R"({"turnsplayed":"100","name":"Bob","ascensions":3})");
    // 1709622489 is 07:08:09 UTC on 5 March 2024. The zone CET-1 lies one hour east of UTC, so the
    // row reads 08:08:09, and the 120000 microseconds show as ".12" without trailing zeros.
    TimePoint load_time = TimePoint(std::chrono::seconds(1709622489)) + std::chrono::microseconds(120000);
    // Holds a valid two-byte UTF-8 character, then a lone 0xE9 byte that is not valid UTF-8 and a
    // control character. The row must give the same bytes back.
    std::string page = "<html>caf\xc3\xa9 \xe9\x01</html>";
    ScopedZone zone{"CET-1"};
};

// The three rows differ only in statusafter and parameters. A failed status reload and absent
// parameters each become NULL but still leave a row, and the value of the password parameter is
// replaced by eight asterisks while the login name stays readable.
TEST_F(PageLogTest, RowsWithAndWithoutParametersAndAFailedStatusReload) {
    EXPECT_EQ(pageload_db_file_name("Bob", 3), "Bob-3.ascension-log.sqlite3");
    log(MaybeParams{Params{{"a", "1"}}}, StatusOutcome(Json::parse(R"({"turnsplayed":"101"})")));
    log(MaybeParams{}, StatusOutcome::failure(std::make_exception_ptr(NotLoggedInException())));
    log(MaybeParams{Params{{"loginname", "Bob"}, {"password", "hunter2"}}}, StatusOutcome(status));

    // Keys come out sorted, "class" before "name" although SetUp lists them the other way round,
    // an empty set is written as "fromList []", and quotes inside a value are escaped.
    const std::string state_before =
        R"([("character",fromList [("class","Sauceror"),("name","Bob")]),("ascension",fromList []),)"
        R"(("day",fromList [("fight.monster","a \"goblin\""),("turns","3")])])";
    const std::string state_after =
        R"([("character",fromList [("class","Sauceror"),("name","Bob")]),("ascension",fromList [("path","None")]),)"
        R"(("day",fromList [("fight.monster","a \"goblin\""),("turns","3")])])";
    const std::string common = "2024-03-05 08:08:09.12 CET|" R"({"turnsplayed":"100","name":"Bob","ascensions":3})";
    const std::string tail = "|" + state_before + "|" + state_after + "|" + md5_hex("abc123") +
                             "|/fight.php?action=attack|";
    const std::string end = "|http://game.example/fight.php?action=attack|" + page;
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "1|" + common + R"(|{"turnsplayed":"101"})" + tail + R"([("a","1")])" + end,
                          "2|" + common + "|NULL" + tail + "NULL" + end,
                          "3|" + common + "|" + status.dump() + tail +
                              R"([("loginname","Bob"),("password","********")])" + end,
                      }));
}

TEST_F(PageLogTest, InvalidOrMissingStateWritesNoRow) {
    struct Case {
        std::string name;
        bool state_ok;
        bool loaded;
        bool snapshots;
        std::string error;
        std::vector<std::string> console;
    };
    // Each case breaks one condition and leaves the others intact. The error text tells a bad or
    // unloaded state from an absent snapshot, and only the invalid flag also prints a line.
    const Case cases[] = {
        {"state not valid", false, true, true, "Internal error: Invalid state while trying to read",
         {"State invalid while logging and trying to get session state"}},
        {"nothing loaded", true, false, true, "Internal error: Invalid state while trying to read", {}},
        {"snapshot absent", true, true, false, "Internal error: Invalid state while logging", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RefType r = ref;
        r.state_ok = c.state_ok;
        // Copying the reference copies only a pointer to the session, so this cell is shared by
        // every case. That is why the loaded state is kept aside and set again after the call.
        auto& cell = ref_sessiondata(r)->loaded_state;
        auto loaded = cell.get();
        if (!c.loaded) cell.set(nullptr);
        std::string error;
        auto console = printed([&] {
            // Caught inside the capture, so the printed lines are still returned and can be
            // compared along with the error.
            try {
                log_page_result(r, status, load_time, c.snapshots ? std::optional<StateSets>(before) : std::nullopt,
                                mkuri("/main.php"), std::nullopt, mkuri("http://game.example/main.php"),
                                page, status, after);
            } catch (const GrumvaleException& e) {
                error = e.what();
            }
        });
        cell.set(loaded);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(console, c.console);
    }
    EXPECT_TRUE(rows().empty());
}

TEST_F(PageLogTest, FailingInsertIsReportedOnTheWorkerAndLaterRowsStillLand) {
    // With the table gone, the insert fails when the worker runs it, not when it is queued, so log
    // itself returns normally.
    logdb.enqueue([](sqlite3* db) { db_exec(db, "DROP TABLE pageloads;"); });
    auto lines = printed([&] {
        log(std::nullopt, StatusOutcome(status));
        // The drain has to happen inside the capture: the failure is printed by the worker,
        // perhaps after log has returned.
        logdb.drain();
    });
    ASSERT_EQ(lines.size(), 3u);  // db_query's two lines and the worker's warning
    EXPECT_EQ(lines[0].rfind("db exception: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("  for query: INSERT INTO pageloads(time, statusbefore,", 0), 0u);

    // The same worker must still accept work after the failure. The table is new, so the single
    // row counted below is the one logged after it.
    logdb.enqueue([](sqlite3* db) { create_pageloads_table(db); });
    log(std::nullopt, StatusOutcome(status));
    EXPECT_EQ(rows().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Chat log

struct ChatLogFixture {
    // Only the global part of the reference is filled in, as the chat log gets its queue from
    // there and needs no session.
    ChatLogFixture() {
        db.enqueue([](sqlite3* handle) { create_chat_log_tables(handle); });
        ref.globalstuff = std::make_shared<GlobalRefStuff>();
        ref.globalstuff->chatlog_enqueue = db.enqueuer();
    }
    std::vector<std::string> table(const std::string& sql) { return joined(db.query(sql)); }

    TempDir dir;
    DbWorker db{dir.path() + "/" + kChatLogFileName};
    RefType ref;
};

// What a list of replies should leave in each table and on the console. An empty list is checked
// too: that table must have no rows.
struct ChatCase {
    std::string name;
    std::vector<std::string> replies;
    std::vector<std::string> publics;   // mid|time|channel|playerid|msg|rawjson
    std::vector<std::string> privates;  // time|playerid|msg|rawjson
    std::vector<std::string> others;    // time|msg|rawjson
    // Raw JSON of objects whose type, time or msg is missing or cannot be read.
    std::vector<std::string> unrecognized;
    // Whole replies, byte for byte, from which no msgs array could be read.
    std::vector<std::string> oldchat;
    std::vector<std::string> console;
};

TEST(ChatLog, MessagesGoToTheTableOfTheirKind) {
    const std::string pub = R"({"type":"public","mid":"7","time":100,"channel":"games","who":{"id":"42","name":"Al"},"msg":"hi"})";
    // The type is not the first member, the id is a number and the time a string, so this covers
    // both the kept member order and the conversion to integers.
    const std::string priv = R"({"msg":"psst","type":"private","who":{"id":9},"time":"1700000000"})";
    // The literal is split because escapes such as \xc3 are not processed inside a raw string.
    const std::string unicode = R"({"type":"private","time":5,"who":{"id":1},"msg":"caf)" "\xc3\xa9" R"("})";
    // A private message without a usable who, or a public one without a channel, falls back to the
    // other table instead of being dropped. A message seen again in a later reply is stored once.
    // Fractional times go to the nearest integer and ties to the even one: 12.6 gives 13, 12.5
    // gives 12 and 13.5 gives 14.
    const ChatCase cases[] = {
        {"empty msgs", {R"({"msgs":[]})"}, {}, {}, {}, {}, {}, {}},
        {"public stored once",
         {R"({"msgs":[)" + pub + "]}", R"({"last":"8","msgs":[)" + pub + "]}"},
         {"7|100|games|42|hi|" + pub},
         {}, {}, {}, {}, {}},
        {"private, member order kept", {R"({"msgs":[)" + priv + "," + unicode + "]}"},
         {}, {"1700000000|9|psst|" + priv, "5|1|caf\xc3\xa9|" + unicode}, {}, {}, {}, {}},
        {"private without who is other",
         {R"({"msgs":[{"type":"private","time":1,"msg":"a"},{"type":"private","time":2,"msg":"b","who":5}]})"},
         {}, {},
         {R"(1|a|{"type":"private","time":1,"msg":"a"})", R"(2|b|{"type":"private","time":2,"msg":"b","who":5})"},
         {}, {}, {}},
        {"public without channel is other",
         {R"({"msgs":[{"type":"public","mid":3,"time":1,"who":{"id":2},"msg":"m"}]})"},
         {}, {}, {R"(1|m|{"type":"public","mid":3,"time":1,"who":{"id":2},"msg":"m"})"}, {}, {}, {}},
        {"times: string, rounding halves to even",
         {R"({"msgs":[{"type":"event","time":" 12\n","msg":"a"},{"type":"event","time":12.6,"msg":"b"},)"
          R"({"type":"event","time":12.5,"msg":"c"},{"type":"event","time":13.5,"msg":"d"}]})"},
         {}, {},
         {R"(12|a|{"type":"event","time":" 12\n","msg":"a"})", R"(13|b|{"type":"event","time":12.6,"msg":"b"})",
          R"(12|c|{"type":"event","time":12.5,"msg":"c"})", R"(14|d|{"type":"event","time":13.5,"msg":"d"})"},
         {}, {}, {}},
        {"unreadable members are unrecognized",
         {R"({"msgs":[{"type":"event"},{"type":"private","time":"12x","msg":"a","who":{"id":1}},)"
          R"({"time":1,"msg":"no type"},{"type":7,"time":1,"msg":"m"},{"type":"event","time":1,"msg":5}]})"},
         {}, {}, {},
         {R"({"type":"event"})", R"({"type":"private","time":"12x","msg":"a","who":{"id":1}})",
          R"({"time":1,"msg":"no type"})", R"({"type":7,"time":1,"msg":"m"})", R"({"type":"event","time":1,"msg":5})"},
         {},
         std::vector<std::string>(5, "WARNING: unrecognized chat type")},
        {"elements that are no objects are dropped",
         {R"({"msgs":[5,"x",{"type":"event","time":1,"msg":"kept"}]})"},
         {}, {}, {R"(1|kept|{"type":"event","time":1,"msg":"kept"})"}, {}, {},
         {"WARNING: unrecognized chat message", "WARNING: unrecognized chat message"}},
        {"unreadable replies kept whole",
         {"not json \xff", R"([{"type":"event","time":1,"msg":"m"}])", R"({"msgs":{"type":"event"}})", R"({"other":1})",
          R"({"msgs":[{"type":"event","time":1,"msg":"m"})"},
         {}, {}, {}, {},
         {"not json \xff", R"([{"type":"event","time":1,"msg":"m"}])", R"({"msgs":{"type":"event"}})", R"({"other":1})",
          R"({"msgs":[{"type":"event","time":1,"msg":"m"})"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case, so rows and idx values do not carry over.
        ChatLogFixture f;
        auto console = printed([&] {
            for (const auto& reply : c.replies) log_chat_messages(f.ref, reply);
        });
        EXPECT_EQ(f.table("SELECT mid, time, channel, playerid, msg, rawjson FROM public ORDER BY mid;"), c.publics);
        EXPECT_EQ(f.table("SELECT time, playerid, msg, rawjson FROM private ORDER BY idx;"), c.privates);
        EXPECT_EQ(f.table("SELECT time, msg, rawjson FROM other ORDER BY idx;"), c.others);
        EXPECT_EQ(f.table("SELECT rawjson FROM unrecognized ORDER BY idx;"), c.unrecognized);
        EXPECT_EQ(f.table("SELECT text FROM oldchat ORDER BY idx;"), c.oldchat);
        EXPECT_EQ(console, c.console);
    }
}

TEST(ChatLog, IntegersAreStoredAsIntegers) {
    ChatLogFixture f;
    log_chat_messages(f.ref, R"({"msgs":[{"type":"public","mid":"7","time":"100","channel":"c","who":{"id":"42"},"msg":"m"}]})");
    // Joined text looks the same for the integer 7 and the string "7", so the stored type is asked
    // for directly. The reply gives all three values as strings to make the conversion count.
    EXPECT_EQ(f.table("SELECT typeof(mid), typeof(time), typeof(playerid) FROM public;"),
              std::vector<std::string>{"integer|integer|integer"});
}

TEST(ChatLog, AFailureWithOneMessageDoesNotStopTheOthers) {
    ChatLogFixture f;
    int calls = 0;
    auto enqueue = f.db.enqueuer();
    // Throws before passing the first action on, so message "a" reaches no table, while the second
    // call goes through to the real queue. Only "2|b" is left to find.
    f.ref.globalstuff->chatlog_enqueue = [&](DbAction action) {
        if (++calls == 1) throw std::runtime_error("queue refused");
        enqueue(std::move(action));
    };
    auto console = printed([&] {
        log_chat_messages(f.ref, R"({"msgs":[{"type":"event","time":1,"msg":"a"},{"type":"event","time":2,"msg":"b"}]})");
    });
    EXPECT_EQ(console, std::vector<std::string>{"ERROR: handle_msg exception: queue refused"});
    EXPECT_EQ(f.table("SELECT time, msg FROM other ORDER BY idx;"), std::vector<std::string>{"2|b"});
}

TEST(ChatLog, OpensTheChatLogInTheDataDirectory) {
    TempDir dir;
    test::ScopedEnv data("GRUMVALE_DIRECTORY", dir.path());
    SqliteDb owner = open_chat_log();
    sqlite3* db = owner.get();
    // Tables that SQLite makes for itself are left out, and ordering by rowid lists the rest as
    // they were created.
    auto tables = joined(db_query(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                             "'sqlite_%' ORDER BY rowid;"));
    EXPECT_EQ(tables, (std::vector<std::string>{"public", "private", "other", "unrecognized", "oldchat"}));
    // Opening again keeps what is there.
    create_chat_log_tables(db);
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/logs/chat/chat-log.sqlite3"));
}

// Descriptors of this process open on the file.
int descriptors_on(const std::string& path) {
    int count = 0;
    // The links are compared with the exact path, so the database's -wal and -shm files do not
    // count. An entry that vanishes during the walk sets the error code instead of throwing, and
    // is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path && !ec) ++count;
    }
    return count;
}

TEST(ChatLog, AChatLogWhoseTablesCannotBeMadeIsClosedAgain) {
    TempDir dir;
    test::ScopedEnv data("GRUMVALE_DIRECTORY", dir.path());
    const std::string path = path_for_kind("sqlite3 chatlog", kChatLogFileName);
    {
        SqliteDb db = open_db_path(path);
        // A name the first table needs is taken by an index.
        db_exec(db.get(), "CREATE TABLE t(x);");
        // Tables and indexes share one set of names in SQLite, so creating the table "public"
        // fails even when it is asked for only if absent.
        db_exec(db.get(), "CREATE INDEX public ON t(x);");
    }
    // The setup handle closed with its scope. A descriptor still open here would spoil the count
    // at the end.
    ASSERT_EQ(descriptors_on(path), 0);
    // Repeated so that a handle kept by each failed open would add up. The capture only keeps the
    // failure's printed lines off the test output.
    for (int i = 0; i < 3; ++i) {
        printed([&] { EXPECT_THROW(open_chat_log(), SqliteError); });
    }
    EXPECT_EQ(descriptors_on(path), 0);
}

}  // namespace
}  // namespace grumvale
