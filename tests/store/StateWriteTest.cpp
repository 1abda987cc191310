/*
 * Checks how state values travel between three places: the loaded sets in memory, the database
 * tables, and the copy kept inside the game's action bar. Three fixtures build on each other: the
 * first loads state before each test, the second adds swapping whole sets in memory, and the third
 * starts from values marked "local" so that values marked "server" stand out. Tests read memory
 * through getState or sets(), rows through query, and the action bar through the fake game. Where
 * a call must do no database work, the test compares statedb_calls() before and after.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/Util.h"
#include "base/Session.h"
#include "store/State.h"
#include "support/StateFixture.h"

using namespace grumvale;
using grumvale::test::FakeSession;
using grumvale::test::raised;
using grumvale::test::Rows;
using grumvale::test::StateFixture;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {
using Kind = GrumvaleException::Kind;
}  // namespace

class StateWrites : public StateFixture {
protected:
    // Loading comes first because the operations tested here refuse to run without loaded state.
    // What the load prints is captured here, apart from the lines the tests collect.
    void SetUp() override {
        test::CaptureStdout quiet;
        loadState(ref);
    }
    // Returned by value, so a test can keep the result as a "before" picture while later writes go
    // on.
    StateSets sets() { return session().loaded_state()->sets; }
    // The turn of the last change has to be read from the table, since a write does not put it
    // into the character set in memory. No row means that no write has got as far as its last
    // step.
    Rows turn_row() { return query("SELECT value FROM character WHERE name = 'turnsplayed last state change'"); }
    // Fetches and stores both go to this path, so an unchanged count shows that neither took
    // place.
    int actionbar_requests() {
        int n = 0;
        for (const auto& r : game.requests()) n += r.uri.path == "/actionbar.php";
        return n;
    }
};

// The quote inside the value shows that it reaches the table as data and not as part of the SQL
// text. The turn row holds 100, the turnsplayed the fake game reports at the start.
TEST_F(StateWrites, ASessionValueChangesMemoryAndIsQueuedWithTheTurn) {
    setState(ref, "session", "k", "v\"1");
    EXPECT_EQ(getState(ref, "session", "k"), "v\"1");
    EXPECT_EQ(query("SELECT name, value FROM " + session_table()), (Rows{{"k", "v\"1"}}));
    EXPECT_EQ(turn_row(), (Rows{{"100"}}));
    EXPECT_EQ(actionbar_requests(), 0);  // the session set is not in the server copy

    // An empty value means removal: the entry leaves both memory and the table, and is not kept as
    // an empty string. A value that is not empty is set as usual.
    setOrUnsetState(ref, "session", "k", "");
    EXPECT_EQ(getState(ref, "session", "k"), std::nullopt);
    EXPECT_EQ(query("SELECT count(*) FROM " + session_table()), (Rows{{"0"}}));
    setOrUnsetState(ref, "session", "k", "again");
    EXPECT_EQ(getState(ref, "session", "k"), "again");
    // Removing a name that does not exist must neither throw nor leave an entry behind.
    unsetState(ref, "session", "never there");
    EXPECT_EQ(sets().session.count("never there"), 0u);
}

// The fight set has no storage of its own. Its names get the prefix "fight." and live in the day
// set, so fight/hp and day/fight.hp are the same entry.
TEST_F(StateWrites, FightValuesAreDayValuesAndStayOutOfTheServerCopy) {
    auto lines = test::printed([&] { setState(ref, "fight", "hp", "3"); });
    EXPECT_EQ(getState(ref, "day", "fight.hp"), "3");
    EXPECT_EQ(getState(ref, "fight", "hp"), "3");
    EXPECT_EQ(query("SELECT name, value FROM day_3_5"), (Rows{{"fight.hp", "3"}}));
    // The first store of a process always stores.
    ASSERT_EQ(lines.size(), 1u);
    // The byte count is left open, but the reason is not: it names the value by its place in the
    // day set.
    EXPECT_THAT(lines[0], testing::MatchesRegex("INFO: stored settings on server \\([0-9]+ bytes.\\) because: wrote day/fight.hp"));
    // Counted after the first store, so the two fight changes below must add neither a fetch nor a
    // store. They leave the copy as it was last stored.
    int requests = actionbar_requests();
    lines = test::printed([&] {
        setState(ref, "fight", "hp", "4");
        unsetState(ref, "fight", "hp");
    });
    EXPECT_EQ(actionbar_requests(), requests);
    EXPECT_THAT(lines, IsEmpty());
}

// Memory is changed before the table is looked up, and the request set has no table. Both calls
// therefore throw, yet the value is set after the first and gone after the second.
TEST_F(StateWrites, TheRequestSetLivesInMemoryOnly) {
    int calls = statedb_calls();
    EXPECT_STREQ(raised([&] { setState(ref, "request", "r", "1"); }).what(),
                 "Internal error: Invalid state table type: request");
    EXPECT_EQ(getState(ref, "request", "r"), "1");
    EXPECT_EQ(statedb_calls(), calls);  // neither the value nor the turn
    EXPECT_EQ(raised([&] { unsetState(ref, "request", "r"); }).kind(), Kind::InternalError);
    EXPECT_EQ(getState(ref, "request", "r"), std::nullopt);
}

// Set names are matched exactly, so "Day" is refused just like a name that does not exist. The
// refusal has to come before the first change, unlike for the request set, which memory does know.
TEST_F(StateWrites, AnUnknownSetChangesNothing) {
    StateSets before = sets();
    int calls = statedb_calls();
    for (const char* set : {"weekly", "Day", ""}) {
        EXPECT_STREQ(raised([&] { setState(ref, set, "x", "1"); }).what(),
                     (std::string("Internal error: Invalid state table type: ") + set).c_str());
        EXPECT_EQ(raised([&] { unsetState(ref, set, "x"); }).kind(), Kind::InternalError);
        EXPECT_EQ(raised([&] { getState(ref, set, "x"); }).kind(), Kind::InternalError);
    }
    EXPECT_EQ(sets(), before);
    EXPECT_EQ(statedb_calls(), calls);
}

// Two separate preconditions are tested with the same operations: first a ref that is not valid
// while state is loaded, then a valid ref after the loaded state has been taken away.
TEST_F(StateWrites, NothingWorksOnStateThatIsNotValidOrNotLoaded) {
    RefType invalid = game.ref(false);
    // The ref is a parameter and not captured, so one list serves both halves of the test.
    const std::function<void(const RefType&)> operations[] = {
        [](const RefType& r) { getState(r, "session", "x"); },
        [](const RefType& r) { setState(r, "session", "x", "1"); },
        [](const RefType& r) { unsetState(r, "session", "x"); },
        [](const RefType& r) { setOrUnsetState(r, "session", "x", ""); },
        [](const RefType& r) { resetFightState(r); },
        [](const RefType& r) { storeServerState(r, "why"); },
        [](const RefType& r) { makeServerStateJson(r); },
    };
    int calls = statedb_calls();
    for (const auto& op : operations) {
        EXPECT_STREQ(raised([&] { op(invalid); }).what(), "Internal error: Invalid state while trying to read");
    }
    {
        // The lock is held just for the swap. The block releases it before the operations run.
        MutexLock lock(session().state_lock);
        session().set_loaded_state(nullptr);
    }
    for (const auto& op : operations) EXPECT_EQ(raised([&] { op(ref); }).kind(), Kind::InternalError);
    EXPECT_EQ(statedb_calls(), calls);
}

// The prefix that counts is "fight." with its dot, so fightx stays. The value b is written before
// a, which lets the expected order a, b show sorting by name and not the order of writing.
TEST_F(StateWrites, ResetFightStateDeletesOnlyFightValuesInNameOrder) {
    test::printed([&] {
        setState(ref, "day", "fight.b", "2");
        setState(ref, "fight", "a", "1");
        setState(ref, "day", "fightx", "keep");
        setState(ref, "day", "plain", "keep");
    });
    // The trigger adds one row for each deleted row, so the table records the order of the
    // deletes, which the final contents of day_3_5 could not show.
    exec("CREATE TABLE deleted(name TEXT);"
         "CREATE TRIGGER note_delete AFTER DELETE ON day_3_5 BEGIN INSERT INTO deleted VALUES(old.name); END;");
    resetFightState(ref);
    EXPECT_EQ(sets().day, (StateSet{{"fightx", "keep"}, {"plain", "keep"}}));
    EXPECT_EQ(query("SELECT name FROM deleted"), (Rows{{"fight.a"}, {"fight.b"}}));
    EXPECT_EQ(query("SELECT name FROM day_3_5 ORDER BY name"), (Rows{{"fightx"}, {"plain"}}));

    // The unchanged count also rules out a write of the turn: a reset that removes nothing is not
    // a change.
    int calls = statedb_calls();
    resetFightState(ref);  // no fight values: nothing at all
    EXPECT_EQ(statedb_calls(), calls);
}

// Each write stamps the table with the current turn, 100 and then 150, while the character set in
// memory stays without the entry until state is loaded again.
TEST_F(StateWrites, TheTurnOfAChangeGoesOnlyToTheDatabase) {
    setState(ref, "session", "a", "1");
    EXPECT_EQ(turn_row(), (Rows{{"100"}}));
    game.set_status(test::fake_api_status("Tester", 150, 2, 5));
    setState(ref, "session", "b", "1");
    EXPECT_EQ(turn_row(), (Rows{{"150"}}));
    EXPECT_EQ(getState(ref, "character", "turnsplayed last state change"), std::nullopt);
    // The next load reads it back.
    game.set_status(test::fake_api_status("Tester", 150, 2, 6));
    test::printed([&] { loadState(ref); });
    EXPECT_EQ(getState(ref, "character", "turnsplayed last state change"), "150");
}

// The steps of a write are memory, value row, server store, turn row. The store throws here, so
// the first two have happened and the last has not. A caller that catches the exception must not
// assume the value was rolled back.
TEST_F(StateWrites, AFailedServerStoreComesAfterTheValueButBeforeTheTurn) {
    // Each request is answered as if the game had sent the player to the login page.
    game.set_handler([](const Uri&, const MaybeParams&) { return FakeSession::page_from("/login.php", ""); });
    EXPECT_EQ(raised([&] { setState(ref, "ascension", "a", "1"); }).kind(), Kind::NotLoggedInException);
    EXPECT_EQ(getState(ref, "ascension", "a"), "1");
    EXPECT_EQ(query("SELECT value FROM ascension_3"), (Rows{{"1"}}));
    EXPECT_THAT(turn_row(), IsEmpty());
}

// Even threads write to the day set and odd ones to the session set. Names are made of thread and
// index, such as 3.17, so no thread overwrites another's entry and a missing one can only be a
// lost update.
TEST_F(StateWrites, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 8, kWrites = 40;
    {
        test::CaptureStdout quiet;  // every day write stores the server copy
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kWrites; ++i) {
                    std::string name = std::to_string(t) + "." + std::to_string(i);
                    setState(ref, t % 2 ? "session" : "day", name, name);
                    // Indexes 0, 3, 6 up to 39 are removed again, which is 14 of the 40 writes.
                    if (i % 3 == 0) unsetState(ref, t % 2 ? "session" : "day", name);
                    // Fight values share the day set, so a reset working from an outdated picture
                    // of it would drop entries of the other day writers. Thread 0 alone adds fight
                    // values and resets after each, so none are left to disturb the final count.
                    if (t == 0 && i % 10 == 0) {
                        // A reset that has fight values to remove while the others write beside them.
                        setState(ref, "fight", name, "f");
                        resetFightState(ref);
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    StateSets now = sets();
    // Rounding up 40 / 3 gives the 14 removed writes: (40 + 2) / 3 = 14. That leaves 26 for each
    // thread and 4 * 26 = 104 for each set.
    std::size_t expected_each = kThreads / 2 * (kWrites - (kWrites + 2) / 3);
    // The load entries are in memory only: the session table below must hold 104 rows against 108
    // entries here.
    EXPECT_EQ(now.session.size(), expected_each + 4);  // and the four load entries
    EXPECT_EQ(now.day.size(), expected_each);
    // The database agrees with memory.
    EXPECT_EQ(query("SELECT count(*) FROM day_3_5"), (Rows{{std::to_string(expected_each)}}));
    EXPECT_EQ(query("SELECT count(*) FROM " + session_table()), (Rows{{std::to_string(expected_each)}}));
}

// ---------------------------------------------------------------------------------------------
// Server copy

class ServerCopy : public StateWrites {
protected:
    // Builds a changed duplicate and swaps it in, leaving the old LoadedState untouched for
    // whoever still holds it. The session and request sets carry over. Nothing is written to the
    // database, so afterwards memory and tables may differ, which the fetch test relies on.
    void replace_sets(StateSet character, StateSet ascension, StateSet day) {
        MutexLock lock(session().state_lock);
        auto next = std::make_shared<LoadedState>(*session().loaded_state());
        next->sets.character = std::move(character);
        next->sets.ascension = std::move(ascension);
        next->sets.day = std::move(day);
        session().set_loaded_state(next);
    }
    // The plus signs stand for spaces in the query. The store sends the same text with plain
    // spaces, as a form field.
    static std::string fetch_path() {
        return "/actionbar.php?action=fetch&for=grumvale+" + grumvale_version() + "+by+Quarnel&format=json";
    }
};

// The state is text inside JSON and is therefore escaped twice: the line break in x becomes \n in
// the list text, and its backslash is doubled by the JSON. An empty set still gives "fromList []",
// and fight.m is left out of the day.
TEST_F(ServerCopy, CopyMembersInTheirOrderWithoutFightValues) {
    replace_sets({{"c", "1"}}, {}, {{"d", "x\n"}, {"fight.m", "y"}});
    EXPECT_EQ(makeServerStateJson(ref).dump(),
              "{\"character\":{\"name\":\"Tester\",\"state\":\"fromList [(\\\"c\\\",\\\"1\\\")]\"},"
              "\"ascension\":{\"ascension\":\"3\",\"state\":\"fromList []\"},"
              "\"day\":{\"ascension-day\":\"3-5\",\"state\":\"fromList [(\\\"d\\\",\\\"x\\\\n\\\")]\"},"
              "\"timestamp\":{\"turnsplayed\":\"100\"}}");
}

// The old copy stands first in the action bar and must come back last, with the other members in
// their old order. The expected text calls makeServerStateJson itself, so this checks placement;
// the contents are checked in the test above.
TEST_F(ServerCopy, StoreKeepsTheOtherMembersInOrderAndPutsTheCopyLast) {
    game.set_actionbar("{\"grumvale state\":{\"old\":{}},\"bar1\":[1,2],\"zeta\":\"z\",\"alpha\":{\"x\":1.5}}");
    replace_sets({{"c", "1"}}, {{"a", "2"}}, {});
    auto lines = test::printed([&] { storeServerState(ref, "logging out"); });
    std::string expected = "{\"bar1\":[1,2],\"zeta\":\"z\",\"alpha\":{\"x\":1.5},\"grumvale state\":" +
                           makeServerStateJson(ref).dump() + "}";
    EXPECT_EQ(game.actionbar(), expected);
    // The size is that of the whole action bar text, not of the copy alone.
    EXPECT_THAT(lines, ElementsAre("INFO: stored settings on server (" + std::to_string(expected.size()) +
                                   " bytes.) because: logging out"));
    // The fetch has to come first, because the store sends the complete action bar and would
    // otherwise lose the members it does not know.
    auto requests = game.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].uri.text(), fetch_path());
    EXPECT_EQ(requests[0].fields, std::nullopt);
    EXPECT_FALSE(requests[0].reload);
    EXPECT_EQ(requests[1].uri.text(), "/actionbar.php");
    EXPECT_EQ(requests[1].fields, (MaybeParams{Params{{"action", "set"},
                                                      {"for", "grumvale " + grumvale_version() + " by Quarnel"},
                                                      {"format", "json"},
                                                      {"bar", expected},
                                                      {"pwd", "pwd123"}}}));
    EXPECT_TRUE(requests[1].reload);
}

// The comparison is with the copy last stored, so a call without a change in the character,
// ascension or day set makes no store.
TEST_F(ServerCopy, StoresOnlyWhenTheThreeSetsChanged) {
    std::size_t printed = test::printed([&] { storeServerState(ref, "first"); }).size();
    EXPECT_EQ(game.actionbar_stores(), 1);
    struct Step {
        std::function<void()> change;
        int stores_after;
    };
    // The steps build on each other. Writing day/d again with the same value stays at 2 stores.
    // Removing ascension/a gives the fourth store although the sets are then equal to those of the
    // second, since only the latest one counts.
    const Step steps[] = {
        {[] {}, 1},
        {[&] { setState(ref, "fight", "m", "1"); }, 1},
        {[&] { setState(ref, "session", "s", "1"); }, 1},
        {[&] { setState(ref, "day", "d", "1"); }, 2},
        {[&] { setState(ref, "day", "d", "1"); }, 2},
        {[&] { setState(ref, "ascension", "a", "1"); }, 3},
        {[&] { unsetState(ref, "ascension", "a"); }, 4},
    };
    for (const auto& step : steps) {
        printed += test::printed([&] {
                       step.change();
                       // A change to the day or ascension set already stores by itself, so this
                       // call finds nothing new and such a step adds one store, not two.
                       storeServerState(ref, "again");
                   }).size();
        EXPECT_EQ(game.actionbar_stores(), step.stores_after);
    }
    EXPECT_EQ(printed, 4u);  // one line for each store
}

// The three failures are an action bar that is no object, one that does not parse, and an answer
// from another page. All of them must stop before the set request goes out.
TEST_F(ServerCopy, AFailedStoreSendsNothingAndIsTriedAgain) {
    std::vector<std::string> lines;
    // Lines from all attempts are gathered in one list, so a single check at the end shows that no
    // failure reported a store.
    auto attempt = [&](Kind kind) {
        std::optional<Kind> got;
        auto printed = test::printed([&] { got = raised([&] { storeServerState(ref, "x"); }).kind(); });
        lines.insert(lines.end(), printed.begin(), printed.end());
        EXPECT_EQ(got, kind);
    };
    game.set_actionbar("[1]");
    attempt(Kind::InternalError);
    game.set_actionbar("{broken");
    attempt(Kind::InternalError);
    game.set_handler([](const Uri&, const MaybeParams&) { return FakeSession::page_from("/maint.php", ""); });
    attempt(Kind::NotLoggedInException);
    EXPECT_EQ(game.actionbar_stores(), 0);
    EXPECT_THAT(lines, IsEmpty());
    // The stored state may be recorded only after a success. If a failed attempt left it set, the
    // retry below would see no change and send nothing.
    EXPECT_EQ(session().stored_state.get(), std::nullopt);
    // Without a handler the fake answers from its action bar again.
    game.set_handler(nullptr);
    game.set_actionbar("{}");
    test::printed([&] { storeServerState(ref, "x"); });
    EXPECT_EQ(game.actionbar_stores(), 1);
}

// An action bar without the "grumvale state" member is a normal case and not an error. The result
// is empty, and the loaded sets are not written to the database either.
TEST_F(ServerCopy, FetchWithoutACopyLoadsAndWritesNothing) {
    game.set_actionbar("{\"bar\":[]}");
    StateSets before = sets();
    int calls = statedb_calls();
    EXPECT_EQ(fetchServerState(ref), std::nullopt);
    EXPECT_EQ(sets(), before);
    EXPECT_EQ(statedb_calls(), calls);
}

// The first text is cut off and does not parse; the second is valid JSON but not an object. Both
// are reported in the same way, with the advice on the console and only a short message in the
// exception.
TEST_F(ServerCopy, FetchOfInvalidDataExplainsAndKeepsTheText) {
    for (const char* data_text : {"{\"grumvale state\": tru", "\"just a string\""}) {
        const std::string data = data_text;
        game.set_actionbar(data);
        std::optional<GrumvaleException> e;
        auto lines = test::printed([&] { e = raised([&] { fetchServerState(ref); }); });
        EXPECT_EQ(e->kind(), Kind::StateException);
        EXPECT_STREQ(e->what(), "Error loading state");
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_THAT(lines[0], testing::StartsWith("ERROR: Invalid actionbar data: "));
        EXPECT_EQ(lines[1], "  Your server data has most likely gotten corrupted by a buggy GreaseMonkey script.");
        EXPECT_EQ(lines[2], "  To reset it, first turn on the combat bar by going to Brask options -> Combat -> Enable Combat Bar.");
        EXPECT_EQ(lines[3], "  Then, fight a monster, drag some skills onto the combat bar, win the fight, and log out. That should fix it.");
        // The text is saved as received, plus a line break. The second round finds only its own
        // text, so the file is replaced and not appended to.
        EXPECT_EQ(test::read_file(dir.path() + "/DEBUG-invalid-actionbar-data.json"), data + "\n");
    }
}

// ---------------------------------------------------------------------------------------------
// Taking the copy over

namespace {

// Builds a copy in the shape makeServerStateJson writes, with one entry "server" in each set. The
// ascension and the turn are strings there, not numbers. Without turns the timestamp member is
// missing altogether.
Json make_copy(const std::string& name, const std::string& ascension, const std::string& ascension_day,
               const std::optional<std::string>& turns) {
    Json copy = Json::object();
    copy["character"] = Json{{"name", name}, {"state", "fromList [(\"c\",\"server\")]"}};
    copy["ascension"] = Json{{"ascension", ascension}, {"state", "fromList [(\"a\",\"server\")]"}};
    copy["day"] = Json{{"ascension-day", ascension_day}, {"state", "fromList [(\"d\",\"server\")]"}};
    if (turns) copy["timestamp"] = Json{{"turnsplayed", *turns}};
    return copy;
}

}  // namespace

class TakeOver : public ServerCopy {
protected:
    void SetUp() override {
        ServerCopy::SetUp();
        replace_sets({{"c", "local"}}, {{"a", "local"}}, {{"d", "local"}, {"fight.f", "local"}});
    }
    // An empty turn adds nothing but does not remove a turn that is already there, so a caller who
    // wants none has to replace the sets first.
    void set_local_turn(const std::optional<std::string>& turn) {
        MutexLock lock(session().state_lock);
        auto next = std::make_shared<LoadedState>(*session().loaded_state());
        if (turn) next->sets.character["turnsplayed last state change"] = *turn;
        session().set_loaded_state(next);
    }
};

// The checks run in a fixed order: timestamp, turn, character, ascension, day. The first that
// fails ends the take-over, but sets accepted before it are kept. A "loading" line is printed
// before its check, so a mismatch shows one line more than there are sets taken.
TEST_F(TakeOver, EveryTestOfTheCopyWithItsConsoleLines) {
    const std::vector<std::string> recent_lines = {"  loading character state", "  loading ascension state",
                                                   "  loading day state"};
    struct Case {
        const char* what;
        std::optional<std::string> local_turn;
        Json copy;
        std::vector<std::string> first_lines;
        std::size_t loading_lines;  // how many of the three "loading" lines follow
        std::vector<std::string> taken;
    };
    // Messages give the server's turn first and the local one second. Server 1500 against local
    // 1499 takes nothing, while 1500 against 1500 goes ahead. With no local turn, or one that is
    // not a number such as "soon", there is nothing to compare and even the server turn "x"
    // passes.
    const Case cases[] = {
        {"no timestamp", "1500", make_copy("Tester", "3", "3-5", std::nullopt),
         {"INFO: no turnsplayed timestamp for server settings"}, 0, {"Nothing"}},
        {"server newer by one", "1499", make_copy("Tester", "3", "3-5", "1500"),
         {"WARNING: server settings are old (\"1500\",Just \"1499\")"}, 0, {"Nothing"}},
        {"server older", "1500", make_copy("Tester", "3", "3-5", "1498"),
         {"INFO: server settings are recent (\"1498\",Just \"1500\")"}, 3, {"character", "ascension", "day"}},
        {"same turn", "1500", make_copy("Tester", "3", "3-5", "1500"),
         {"INFO: server settings are recent (\"1500\",Just \"1500\")"}, 3, {"character", "ascension", "day"}},
        {"no local turn", std::nullopt, make_copy("Tester", "3", "3-5", "1500"),
         {"INFO: server settings are recent (\"1500\",Nothing)"}, 3, {"character", "ascension", "day"}},
        {"local turn not a number", "soon", make_copy("Tester", "3", "3-5", "x"),
         {"INFO: server settings are recent (\"x\",Just \"soon\")"}, 3, {"character", "ascension", "day"}},
        {"another character", "1500", make_copy("Other", "3", "3-5", "1"),
         {"INFO: server settings are recent (\"1\",Just \"1500\")"}, 1, {"Nothing"}},
        {"another ascension", "1500", make_copy("Tester", "2", "3-5", "1"),
         {"INFO: server settings are recent (\"1\",Just \"1500\")"}, 2, {"character"}},
        {"ascension not a number", "1500", make_copy("Tester", "three", "3-5", "1"),
         {"INFO: server settings are recent (\"1\",Just \"1500\")"}, 2, {"character"}},
        {"another day", "1500", make_copy("Tester", "3", "3-4", "1"),
         {"INFO: server settings are recent (\"1\",Just \"1500\")"}, 3, {"character", "ascension"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases before this one may have taken sets over. Starting afresh also drops their local
        // turn, which set_local_turn alone would not do.
        replace_sets({{"c", "local"}}, {{"a", "local"}}, {{"d", "local"}, {"fight.f", "local"}});
        set_local_turn(c.local_turn);
        StateSets before = sets();
        std::vector<std::string> taken;
        auto printed = test::printed([&] { taken = loadServerState(ref, c.copy); });
        EXPECT_EQ(taken, c.taken);
        std::vector<std::string> lines = c.first_lines;
        lines.insert(lines.end(), recent_lines.begin(), recent_lines.begin() + static_cast<long>(c.loading_lines));
        EXPECT_EQ(printed, lines);
        StateSets after = sets();
        // The entry "Nothing" is no set name, so for such a case all three sets are expected
        // unchanged.
        auto took = [&](const char* set) { return std::find(c.taken.begin(), c.taken.end(), set) != c.taken.end(); };
        // A set is replaced as a whole and not merged, so the local turn disappears along with the
        // local character values.
        EXPECT_EQ(after.character, (took("character") ? StateSet{{"c", "server"}} : before.character));
        EXPECT_EQ(after.ascension, (took("ascension") ? StateSet{{"a", "server"}} : before.ascension));
        // A day set taken over has no fight values: the local ones are gone.
        EXPECT_EQ(after.day, (took("day") ? StateSet{{"d", "server"}} : before.day));
        EXPECT_EQ(after.session, before.session);
        EXPECT_EQ(after.request, before.request);
    }
}

// Some of these copies are good up to the day, and still the character and ascension sets must
// stay as they were. New sets may therefore be put in place only after the whole copy has been
// read.
TEST_F(TakeOver, ACopyOfTheWrongShapeFailsAndChangesNothing) {
    set_local_turn("1500");
    Json unreadable_day = make_copy("Tester", "3", "3-5", "1");
    unreadable_day["day"]["state"] = "fromList [] trailing";
    Json no_day = make_copy("Tester", "3", "3-5", "1");
    no_day.erase("day");
    Json no_turns = make_copy("Tester", "3", "3-5", "1");
    no_turns["timestamp"] = Json::object();
    Json number_member = make_copy("Tester", "3", "3-5", "1");
    // A number where a string belongs is an error, whereas the string "three" in the test above is
    // merely another ascension.
    number_member["ascension"]["ascension"] = 3;
    const Json cases[] = {
        Json::array(), Json{{"character", "x"}}, number_member, no_turns,
        make_copy("Tester", "3", "3-5", "15x"),  // a local turn is there, so the server's must be a number
        unreadable_day, no_day,
    };
    StateSets before = sets();
    for (const auto& copy : cases) {
        std::optional<Kind> kind;
        test::printed([&] { kind = raised([&] { loadServerState(ref, copy); }).kind(); });
        EXPECT_EQ(kind, Kind::InternalError) << copy.dump();
        EXPECT_EQ(sets(), before);
    }
}

// The copy is from day 3-4 and the local day is 3-5, so two sets are taken and the day stays
// local. The local day rows were never written by the fixture, so finding them in the table shows
// that the fetch writes the loaded sets and not just those it took.
TEST_F(TakeOver, FetchTakesOverAndStoresInTheDatabaseWhateverTheResult) {
    set_local_turn("1500");
    Json actionbar = {{"bar", 1}, {"grumvale state", make_copy("Tester", "3", "3-4", "1400")}};
    game.set_actionbar(actionbar.dump());
    std::optional<std::string> taken;
    auto lines = test::printed([&] { taken = fetchServerState(ref); });
    EXPECT_EQ(taken, "[\"character\",\"ascension\"]");
    EXPECT_EQ(lines.back(), "INFO: stored loaded settings in database.");
    EXPECT_EQ(query("SELECT name, value FROM character"), (Rows{{"c", "server"}}));
    EXPECT_EQ(query("SELECT name, value FROM ascension_3"), (Rows{{"a", "server"}}));
    EXPECT_EQ(query("SELECT name, value FROM day_3_5 ORDER BY name"), (Rows{{"d", "local"}, {"fight.f", "local"}}));

    // An old copy takes nothing, and the loaded sets are still written.
    actionbar["grumvale state"] = make_copy("Tester", "3", "3-5", "9999");
    game.set_actionbar(actionbar.dump());
    // Needed again because the first fetch replaced the character set and its turn with it.
    // Without a local turn, even 9999 would be accepted.
    set_local_turn("1500");
    // With the table emptied, the row found below can only come from the second fetch.
    exec("DELETE FROM ascension_3;");
    test::printed([&] { taken = fetchServerState(ref); });
    EXPECT_EQ(taken, "[\"Nothing\"]");
    EXPECT_EQ(query("SELECT name, value FROM ascension_3"), (Rows{{"a", "server"}}));
}
