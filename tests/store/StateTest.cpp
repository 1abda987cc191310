/*
 * Checks the text form of state sets, the naming of their tables, loading and storing them in the
 * database, and the chat state files. In the database tests the API status and the session cookie
 * give an identity, loadState fills the sets from that identity's tables and makes them the
 * session's loaded state, and later calls work on that state. So a load comes first wherever
 * values are set or stored, and a changed status or cookie leads the next load to other tables.
 * Tables are prepared and inspected with plain SQL, so a mistake in the state functions cannot
 * hide itself.
 */
#include "store/State.h"
#include "base/Show.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/Util.h"
#include "base/Session.h"
#include "support/FakeSession.h"
#include "support/StateFixture.h"
#include "support/TestEnv.h"

using namespace grumvale;
using grumvale::test::FakeSession;
using grumvale::test::raised;
using grumvale::test::raised_any;
using grumvale::test::Rows;
using grumvale::test::StateFixture;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {
using Kind = GrumvaleException::Kind;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Text form

TEST(StateSetText, TrickyValuesAndTheirReaderRoundTrip) {
    // One text per set, used in both directions: the set must print as the text, and the text must
    // read back as the set.
    struct Case {
        StateSet set;
        std::string text;
    };
    // Keys are sorted by byte, so "B" comes before "a". Bytes outside printable ASCII become
    // decimal escapes, and "\&" ends an escape that the next character would extend: byte 200
    // followed by "5" is "\200\&5", as "\2005" would be another number. In the same way "\SO\&H"
    // keeps byte 14 and an "H" apart from "\SOH", which is byte 1.
    const Case cases[] = {
        {{}, "fromList []"},
        {{{"", ""}}, "fromList [(\"\",\"\")]"},
        {{{"b", "2"}, {"B", "1"}, {"a", "3"}}, "fromList [(\"B\",\"1\"),(\"a\",\"3\"),(\"b\",\"2\")]"},
        {{{"q", "say \"hi\"\n\xc8" "5"}}, "fromList [(\"q\",\"say \\\"hi\\\"\\n\\200\\&5\")]"},
        {{{"back\\slash", "tab\there"}}, "fromList [(\"back\\\\slash\",\"tab\\there\")]"},
        {{{"c", std::string("\0\x01\x07\x08\x0b\x0c\x0d\x1b\x7f", 9)}},
         "fromList [(\"c\",\"\\NUL\\SOH\\a\\b\\v\\f\\r\\ESC\\DEL\")]"},
        {{{"so", "\x0eH\x0ex"}}, "fromList [(\"so\",\"\\SO\\&H\\SOx\")]"},
        {{{"utf8", "caf\xc3\xa9!"}, {"hi", "\xff" "a\xff"}},
         "fromList [(\"hi\",\"\\255a\\255\"),(\"utf8\",\"caf\\195\\169!\")]"},
        {{{"fight.hp", "3"}, {"fightx", "1,2"}}, "fromList [(\"fight.hp\",\"3\"),(\"fightx\",\"1,2\")]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show_from_list(c.set), c.text);
        EXPECT_EQ(readStateSet(c.text), c.set) << c.text;
        // One newline at the end is accepted, as the chat state files end with one.
        EXPECT_EQ(readStateSet(c.text + "\n"), c.set) << c.text;
    }
}

TEST(StateSetText, ReaderAcceptsBlanksBetweenTokensAndRefusesTrailingText) {
    EXPECT_EQ(readStateSet("  fromList [ ( \"a\" , \"1\" ) ,(\"b\",\"2\")]"), (StateSet{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(readStateSet("fromList [(\"a\",\"1\"),(\"a\",\"2\")]"), (StateSet{{"a", "2"}}));  // later pair wins
    // What may follow the closing bracket is nothing or a single newline; a second newline, a
    // blank or a tab is refused. The other texts lack a part, have one too many, or hold an
    // unknown escape or an unclosed string.
    const char* refused[] = {
        "fromList []\n\n", "fromList [] ", "fromList []\t", "fromList [(\"a\",\"1\")] x", "",
        "fromList", "[(\"a\",\"1\")]", "fromList [(\"a\")]", "fromList [(\"a\",\"1\",\"2\")]",
        "fromList [(\"a\",\"1\"]", "fromList [(\"a\",\"\\q\")]", "fromList [(\"a,\"1\")]",
    };
    // Bad text gives nullopt and not an exception, so the caller decides how to report it.
    for (const char* text : refused) EXPECT_EQ(readStateSet(text), std::nullopt) << text;
}

// ---------------------------------------------------------------------------------------------
// Identity and table names

TEST(FightKey, MapsFightValuesIntoTheDaySet) {
    using P = std::pair<std::string, std::string>;
    // Only the exact set name "fight" is mapped: the value goes to the day set with "fight."
    // before its key. Names already in that form, and names in another case, pass through
    // unchanged.
    EXPECT_EQ(fightKey("fight", "monster"), (P{"day", "fight.monster"}));
    EXPECT_EQ(fightKey("day", "fight.monster"), (P{"day", "fight.monster"}));
    EXPECT_EQ(fightKey("session", "x"), (P{"session", "x"}));
    EXPECT_EQ(fightKey("Fight", "x"), (P{"Fight", "x"}));
}

class StateNames : public StateFixture {};

TEST_F(StateNames, TableNamesFollowTheApiStatus) {
    game.set_status(test::fake_api_status("Tester", 100, 2, 0));  // ascension 3, day 0
    const std::string sid = md5_hex("abc123");
    EXPECT_EQ(stateTableName(ref, "ascension"), "ascension_3");
    EXPECT_EQ(stateTableName(ref, "character"), "character");
    EXPECT_EQ(stateTableName(ref, "day"), "day_3_0");
    EXPECT_EQ(stateTableName(ref, "session"), "session_3_0_" + sid);
    // The ascension in the names is one more than the status helper's third argument: 11 gives 12
    // here, as 2 gave 3 above.
    game.set_status(test::fake_api_status("Tester", 100, 11, 345));
    EXPECT_EQ(stateTableName(ref, "day"), "day_12_345");
    // The request set has no table, and "fight" has to go through fightKey first. Names are
    // compared with their case, and the empty name leaves the message ending after the colon.
    for (const char* set : {"request", "fight", "Day", ""}) {
        EXPECT_STREQ(raised([&] { stateTableName(ref, set); }).what(),
                     (std::string("Internal error: Invalid state table type: ") + set).c_str());
    }
    EXPECT_EQ(getSessionId(ref), (StateIdentity{"Tester", 12, 345, sid}));
}

TEST_F(StateNames, NoSessionCookieNoIdentity) {
    RefType no_cookie = game.ref(true, std::nullopt);
    EXPECT_EQ(raised([&] { getSessionId(no_cookie); }).kind(), Kind::InternalError);
    // Only the session table's name contains the cookie's hash. The day table can still be named
    // without a cookie, as the next line shows.
    EXPECT_EQ(raised([&] { stateTableName(no_cookie, "session"); }).kind(), Kind::InternalError);
    EXPECT_EQ(stateTableName(no_cookie, "day"), "day_3_5");
    // A load needs the whole identity, so the missing cookie stops it even though three of the
    // four tables could be named.
    EXPECT_EQ(raised([&] { loadState(no_cookie); }).kind(), Kind::InternalError);
    // A failed status keeps its own kind of exception on the way out, so callers can tell a lost
    // login from an internal error.
    game.fail_status(std::make_exception_ptr(NotLoggedInException()));
    EXPECT_EQ(raised([&] { getSessionId(ref); }).kind(), Kind::NotLoggedInException);
}

// ---------------------------------------------------------------------------------------------
// Loading

class LoadState : public StateFixture {};

TEST_F(LoadState, FirstLoadMakesTheFourSessionEntriesAndEmptiesTheScriptCache) {
    // The session table has a row but none named 'character'. The loader takes such a table as not
    // yet set up: it leaves the stored row out and builds the session set from the API status.
    exec("CREATE TABLE character(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
         "INSERT INTO character VALUES('c', '1');"
         "CREATE TABLE ascension_3(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
         "INSERT INTO ascension_3 VALUES('a', '2');"
         "CREATE TABLE day_3_5(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
         "INSERT INTO day_3_5 VALUES('fight.hp', '3');"
         "CREATE TABLE " + session_table() + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
         "INSERT INTO " + session_table() + " VALUES('left', 'over');");
    // The marker stands for cached scripts; whether it is still there later shows if the load
    // emptied the cache.
    put_lua_marker();
    StateSets sets;
    auto lines = test::printed([&] { sets = loadState(ref); });
    EXPECT_THAT(lines, ElementsAre("INFO: Loading local state from database...", "  DB: Retrieving session data...",
                                   "  DB: retrieved name=Tester"));
    EXPECT_EQ(sets.session, (StateSet{{"ascension number", "3"}, {"character", "Tester"}, {"day", "5"}, {"pwd", "pwd123"}}));
    EXPECT_EQ(sets.character, (StateSet{{"c", "1"}}));
    EXPECT_EQ(sets.ascension, (StateSet{{"a", "2"}}));
    EXPECT_EQ(sets.day, (StateSet{{"fight.hp", "3"}}));
    EXPECT_THAT(sets.request, IsEmpty());
    EXPECT_THAT(*session().lua_instances.get(), IsEmpty());
    auto loaded = session().loaded_state();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->identity, (StateIdentity{"Tester", 3, 5, md5_hex("abc123")}));
    // The sets handed back and those published for the session must agree, since later calls read
    // the published ones.
    EXPECT_EQ(loaded->sets, sets);
    // The rows set aside stay in their table; the four entries are not written.
    EXPECT_EQ(query("SELECT name, value FROM " + session_table()), (Rows{{"left", "over"}}));
}

TEST_F(LoadState, SameIdentityTouchesNoDatabaseAndKeepsTheCache) {
    loadState(ref);
    // The request set has no table, so the call throws, but only after the value has been put in
    // memory. The check of sets.request below depends on that.
    EXPECT_THROW(setState(ref, "request", "r", "1"), GrumvaleException);  // memory only
    put_lua_marker();
    // Taken after the first load and the failed set, so any rise comes from the second load alone.
    int before = statedb_calls();
    StateSets sets;
    EXPECT_THAT(test::printed([&] { sets = loadState(ref); }), IsEmpty());
    EXPECT_EQ(statedb_calls(), before);
    EXPECT_EQ(sets.request, (StateSet{{"r", "1"}}));
    // The marker survives because the identity is the same; the cache is emptied when a load
    // brings in a new one.
    EXPECT_EQ(session().lua_instances.get()->size(), 1u);
}

TEST_F(LoadState, ANewDayOrLoginStartsNewDayAndSessionTables) {
    // One value in each kind of set, so the second load shows which sets belong to a day and which
    // to the ascension.
    loadState(ref);
    setState(ref, "day", "d", "old day");
    setState(ref, "session", "s", "old session");
    setState(ref, "ascension", "a", "kept");
    EXPECT_THROW(setState(ref, "request", "r", "gone"), GrumvaleException);
    put_lua_marker();

    // Only the day changes, from 5 to 6, while the ascension stays 3. The next load therefore uses
    // new day and session tables but the same ascension table.
    game.set_status(test::fake_api_status("Tester", 120, 2, 6));
    StateSets sets;
    EXPECT_EQ(test::printed([&] { sets = loadState(ref); }).at(0), "INFO: Loading local state from database...");
    EXPECT_THAT(sets.day, IsEmpty());
    EXPECT_EQ(sets.session.at("day"), "6");
    // The session table's name contains the day too, so the old value is out of reach although the
    // cookie is unchanged.
    EXPECT_EQ(sets.session.count("s"), 0u);
    EXPECT_EQ(sets.ascension, (StateSet{{"a", "kept"}}));
    EXPECT_THAT(sets.request, IsEmpty());
    EXPECT_THAT(*session().lua_instances.get(), IsEmpty());
    // The count works only if the load has created the table, even though there is nothing to put
    // in it yet.
    EXPECT_EQ(query("SELECT count(*) FROM day_3_6"), (Rows{{"0"}}));
    // Moving to a new day leaves the old day's rows where they were.
    EXPECT_EQ(query("SELECT value FROM day_3_5"), (Rows{{"old day"}}));

    // A new browser login is a new identity as well.
    RefType other_login = game.ref(true, std::string("PHPSESSID=zzz9"));
    EXPECT_EQ(loadState(other_login).session.at("character"), "Tester");
    EXPECT_EQ(session().loaded_state()->identity.session_id, md5_hex("zzz9"));
}

TEST_F(LoadState, ASessionTableWithItsCharacterRowIsLoadedAsItIs) {
    // The 'character' row marks the session table as already set up. The load then takes its rows
    // unchanged, adds no entries such as "pwd", and prints no lines about retrieving session data.
    exec("CREATE TABLE " + session_table() + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
         "INSERT INTO " + session_table() + " VALUES('character', 'Tester'), ('x', 'y');");
    StateSets sets;
    EXPECT_THAT(test::printed([&] { sets = loadState(ref); }), ElementsAre("INFO: Loading local state from database..."));
    EXPECT_EQ(sets.session, (StateSet{{"character", "Tester"}, {"x", "y"}}));
}

TEST_F(LoadState, ABadRowFailsTheLoadAndChangesNothing) {
    loadState(ref);
    put_lua_marker();
    // Keeps the pointer, so the check below shows that the very same object is still published and
    // not just an equal one.
    auto before = session().loaded_state();
    // The new day gives a new identity. With the old one loadState would answer from memory and
    // never reach the bad row.
    game.set_status(test::fake_api_status("Tester", 100, 2, 9));
    // A table made elsewhere without the NOT NULL columns can hold a row the loader refuses.
    exec("CREATE TABLE day_3_9(name TEXT, value TEXT);"
         "INSERT INTO day_3_9 VALUES('x', NULL);");
    std::vector<std::string> lines;
    std::string failure;
    {
        // The lines have to be read while the capture is still open, so both results are copied
        // out of this block.
        test::CaptureStdout out;
        failure = raised_any([&] { loadState(ref); });
        lines = out.lines();
    }
    EXPECT_EQ(failure, "Internal error: Error loading state from database");
    EXPECT_THAT(lines, ElementsAre("INFO: Loading local state from database...", "  DB: Retrieving session data...",
                                   "  DB: retrieved name=Tester",
                                         "DEBUG loadState exception: Internal error: Error loading state from database",
                                         "log:read state from db exception: Internal error: Error loading state from database"));
    EXPECT_EQ(session().loaded_state(), before);
    // The script cache must outlive a failed load, because the old state it belongs to stays in
    // use.
    EXPECT_EQ(session().lua_instances.get()->size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The API status is read by the caller, never by the database worker

class StateStatusReads : public StateFixture {
protected:
    // The context's status function, wrapped to note the thread of every read and to give the
    // statuses in turn (the last one from then on).
    void status_in_turn(std::vector<Json> statuses) {
        // The function captures shared pointers and not the fixture, so what it uses stays alive
        // for as long as the context keeps it. The list of statuses must not be empty, as each
        // read takes its front.
        auto record = reads_;
        auto queue = std::make_shared<std::vector<Json>>(std::move(statuses));
        auto mutex = std::make_shared<std::mutex>();
        auto pages = test::FakePages::of(ref);
        pages->status = [record, queue, mutex](const RefType&) {
            // Statuses can be asked for on more than one thread, and a read changes both the list
            // and the record.
            std::lock_guard lock(*mutex);
            record->push_back(std::this_thread::get_id());
            Json status = queue->front();
            // The last status is never removed, so front() stays valid however many reads follow.
            if (queue->size() > 1) queue->erase(queue->begin());
            return std::make_shared<OneSlot<StatusOutcome>>(StatusOutcome(std::move(status)));
        };
        pages->install(ref);
    }
    // Copies without taking the lock, so call it once the database worker has drained.
    std::vector<std::thread::id> reads() const { return *reads_; }

private:
    std::shared_ptr<std::vector<std::thread::id>> reads_ = std::make_shared<std::vector<std::thread::id>>();
};

TEST_F(StateStatusReads, NoDatabaseActionWaitsForAStatus) {
    status_in_turn({test::fake_api_status("Tester", 100, 2, 5)});
    // Runs each kind of state call once, so that a status read inside any of their database
    // actions would be recorded with the worker's thread.
    test::printed([&] {
        loadState(ref);
        setState(ref, "day", "fight.x", "1");
        setState(ref, "session", "s", "1");
        unsetState(ref, "session", "s");
        resetFightState(ref);
        storeLoadedStateInDb(ref);
        // Actions may still be queued when the calls return; the drain lets them finish before the
        // reads are counted.
        game.drain_statedb();
    });
    const auto all = reads();
    // Without a single read the comparison below would hold for an empty list and prove nothing.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(std::count(all.begin(), all.end(), std::this_thread::get_id()), static_cast<std::ptrdiff_t>(all.size()))
        << "status reads on another thread";
}

TEST_F(StateStatusReads, TheLoadedIdentityAndItsTablesComeFromOneStatus) {
    // The status changes day after its first read: everything of this load still belongs to day 5.
    status_in_turn({test::fake_api_status("Tester", 100, 2, 5), test::fake_api_status("Tester", 130, 2, 6)});
    StateSets sets;
    test::printed([&] { sets = loadState(ref); });
    // If the identity were built from one read and the tables from another, the two would
    // disagree: the second read already says day 6.
    EXPECT_EQ(session().loaded_state()->identity.days_this_run, 5);
    EXPECT_EQ(sets.session.at("day"), "5");
    // A second read used for the table names would have left a day_3_6 table here.
    EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE name LIKE 'day%'"), (Rows{{"day_3_5"}}));
}

// ---------------------------------------------------------------------------------------------
// Storing the loaded sets

class StoreLoadedState : public StateFixture {
protected:
    // The load creates the tables and the loaded state that the tests change. The session value
    // gives the session table a row that storing must not touch.
    void SetUp() override {
        loadState(ref);
        setState(ref, "session", "s", "1");
    }
    // Changes the sets in memory only, so that they differ from the tables until they are stored.
    // The identity and the session set stay as loaded.
    void replace_sets(StateSet character, StateSet ascension, StateSet day) {
        MutexLock lock(session().state_lock);
        // Publishes a changed copy and leaves the old object alone, as others may still hold it.
        // The lock covers both the copy and the exchange, so no change made in between is lost.
        auto next = std::make_shared<LoadedState>(*session().loaded_state());
        next->sets.character = std::move(character);
        next->sets.ascension = std::move(ascension);
        next->sets.day = std::move(day);
        session().set_loaded_state(next);
    }
};

TEST_F(StoreLoadedState, ReplacesTheThreeTablesAndLeavesTheSessionTable) {
    // These rows are in the tables but not in memory, so they go away only if storing replaces the
    // tables and does not merely add to them.
    exec("INSERT INTO character VALUES('stale', 'x');"
         "INSERT INTO day_3_5 VALUES('stale', 'x');");
    replace_sets({{"c", "1"}, {"c2", "2"}}, {{"a", "\"q\""}}, {});
    EXPECT_THAT(test::printed([&] { storeLoadedStateInDb(ref); }),
                ElementsAre("INFO: stored loaded settings in database."));
    EXPECT_EQ(query("SELECT name, value FROM character ORDER BY name"), (Rows{{"c", "1"}, {"c2", "2"}}));
    EXPECT_EQ(query("SELECT name, value FROM ascension_3"), (Rows{{"a", "\"q\""}}));
    // An empty set has to empty its table as well; skipping it would leave the stale row.
    EXPECT_EQ(query("SELECT count(*) FROM day_3_5"), (Rows{{"0"}}));
    // The loaded session set also holds the four entries made from the status; none of them is
    // written here.
    EXPECT_EQ(query("SELECT name, value FROM " + session_table()), (Rows{{"s", "1"}}));
}

TEST_F(StoreLoadedState, AFailingStepRollsEverythingBack) {
    // The trigger refuses every insert into the day table, so the store fails as soon as it writes
    // the value "d". The row in the character table shows whether what was done before that is
    // undone.
    exec("DELETE FROM character; INSERT INTO character VALUES('old', 'row');"
         "CREATE TRIGGER refuse BEFORE INSERT ON day_3_5 BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    replace_sets({{"new", "row"}}, {}, {{"d", "1"}});
    std::string e;
    test::printed([&] { e = raised_any([&] { storeLoadedStateInDb(ref); }); });
    // SQLite's own message reaches the caller, so the cause of a failed store is not lost.
    EXPECT_THAT(e, testing::HasSubstr("refused"));
    EXPECT_EQ(query("SELECT name, value FROM character"), (Rows{{"old", "row"}}));
    // The handle is out of the transaction: the next write of the worker commits on its own.
    setState(ref, "session", "after", "1");
    // A transaction left open would keep this later write from being committed.
    EXPECT_EQ(query("SELECT value FROM " + session_table() + " WHERE name = 'after'"), (Rows{{"1"}}));
}

TEST_F(StoreLoadedState, NeedsALoadedState) {
    {
        MutexLock lock(session().state_lock);
        session().set_loaded_state(nullptr);
    }
    // The context is valid here but nothing is loaded. The next check turns this round with a
    // context marked as not valid, and expects an internal error too.
    EXPECT_EQ(raised([&] { storeLoadedStateInDb(ref); }).kind(), Kind::InternalError);
    EXPECT_STREQ(raised([&] { storeLoadedStateInDb(game.ref(false)); }).what(),
                 "Internal error: Invalid state while trying to read");
}

// ---------------------------------------------------------------------------------------------
// Chat state files

class ChatStateFiles : public StateFixture {};

TEST_F(ChatStateFiles, FirstUseWriteAndReadBack) {
    const std::string file = chat_state_file_name("Tester");
    EXPECT_EQ(file, "chat-Tester.state");
    StateSet first;
    // A missing file is the normal first use: it reads as an empty set with a notice, not as an
    // error.
    EXPECT_THAT(test::printed([&] { first = readStateFile(file); }),
                ElementsAre("State file chat-Tester.state does not already exist."));
    EXPECT_THAT(first, IsEmpty());
    // The change starts from the set that was read, here the empty one, and the result is written
    // back with a newline at its end.
    changeStateFile(file, [](StateSet& s) { s["k"] = "v"; });
    EXPECT_EQ(test::read_file(dir.path() + "/state/chat-Tester.state"), "fromList [(\"k\",\"v\")]\n");
    // A quote, a newline, a backslash and an empty value are what an unescaped file would lose or
    // misread.
    StateSet tricky{{"k", "v"}, {"q", "a \"quoted\"\nline\\"}, {"empty", ""}};
    writeStateFile(file, tricky);
    EXPECT_EQ(readStateFile(file), tricky);
}

TEST_F(ChatStateFiles, UnreadableFilesAndNamesOutsideTheDirectoryFail) {
    std::filesystem::create_directories(dir.path() + "/state");
    const std::string path = dir.path() + "/state/chat-Two.state";
    // The reader refuses the second newline. A file that exists but cannot be read must be an
    // error, because taking it as empty would let the next change wipe it.
    test::write_text(path, "fromList []\n\n");
    EXPECT_EQ(raised([&] { readStateFile("chat-Two.state"); }).kind(), Kind::InternalError);
    EXPECT_EQ(raised([&] { changeStateFile("chat-Two.state", [](StateSet& s) { s["a"] = "b"; }); }).kind(),
              Kind::InternalError);
    // The change failed while reading, so nothing was written and the old content can still be
    // rescued.
    EXPECT_EQ(test::read_file(path), "fromList []\n\n");

    // A file name that would leave the state directory names no file (the names made from a character
    // name never do: they are refused when made).
    const std::string outside[] = {"chat-a/b.state", std::string("chat-a\0b.state", 14), ".."};
    for (const std::string& name : outside) {
        EXPECT_EQ(raised([&] { readStateFile(name); }).kind(), Kind::InternalError);
        EXPECT_EQ(raised([&] { writeStateFile(name, {}); }).kind(), Kind::InternalError);
    }
    // Shows that no directory was made for the name with the slash, and that the name with the NUL
    // was not cut short to "chat-a" and created.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/state/chat-a"));
}

// Every change reads the file, adds one key and writes it all back. If two changes overlapped, the
// later write would drop the other's key.
TEST_F(ChatStateFiles, ConcurrentChangesOfOneFileKeepEveryValue) {
    const std::string file = chat_state_file_name("Busy");
    {
        test::CaptureStdout quiet;  // the first reader prints the missing-file line
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // Each thread captures its own copy of t, since the loop variable goes on changing.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 20; ++i) {
                    // The keys run from "0.0" to "7.19" and none is used twice, so a missing key
                    // means a lost change.
                    changeStateFile(file, [&](StateSet& s) { s[std::to_string(t) + "." + std::to_string(i)] = "x"; });
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    // 8 threads with 20 keys each make 160.
    EXPECT_EQ(readStateFile(file).size(), 160u);
}
