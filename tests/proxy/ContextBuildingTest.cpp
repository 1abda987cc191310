/*
 * Drives context building and page processing against a fake game server, then inspects the
 * requests it received, the console lines and the pageloads rows. A test usually calls make_ref
 * first, because the status and state it loads are what a following ref_processpage records as the
 * values before the page. ref_processpage returns the page while the status reload and the row go
 * on behind it, so a test lets those threads finish before it reads what they leave. Contexts made
 * by incoming() belong to one session, so a status slot filled by one build or page is what the
 * next one finds.
 */
#include "proxy/ContextBuilding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/Json.h"
#include "base/Util.h"
#include "game/Api.h"
#include "proxy/Server.h"
#include "support/PipelineFixture.h"

using namespace grumvale;
using namespace grumvale::test;

namespace {

class ContextBuilding : public PipelineTest {
protected:
    // Matches the path anywhere in the target, so the query does not matter. Comparing the count
    // with 1 is how the tests tell a shared status load from a repeated one.
    int api_requests() {
        int n = 0;
        for (const auto& request : game.requests())
            if (request.target.find("/api.php") != std::string::npos) ++n;
        return n;
    }
    // A context of the session with the page functions but without state, as the fetch road has it.
    RefType stateless() {
        RefType ref = incoming();
        ref.processingstuff = page_processing();
        return ref;
    }
};

TEST_F(ContextBuilding, LoadsStatusInThisThreadThenState) {
    RefType ref = make_ref(incoming());
    EXPECT_TRUE(ref.state_ok);
    EXPECT_TRUE(session()->apistatus_last.get().has_value());
    // Asserted rather than expected, since the next line dereferences the state.
    ASSERT_NE(session()->loaded_state(), nullptr);
    EXPECT_EQ(session()->loaded_state()->identity.character_name, "Tester");
    // One request covers both the status and the state: the state load takes the status already
    // fetched.
    EXPECT_EQ(api_requests(), 1);
    EXPECT_EQ(read_session_state(ref), session()->loaded_state()->sets);
    // The second build waits for the slot that is current instead of loading again.
    EXPECT_TRUE(make_ref(incoming()).state_ok);
    EXPECT_EQ(api_requests(), 1);
}

TEST_F(ContextBuilding, TwoFirstBuildsShareOneStatusLoad) {
    // Run with std::launch::async below, so that the two builds really overlap; deferred tasks
    // would run one after the other inside get, and wait_for would not report them ready.
    auto build = [this] { return make_ref(incoming()).state_ok; };
    auto a = std::async(std::launch::async, build);
    auto b = std::async(std::launch::async, build);
    // Both waits have a limit and come before get, which has none of its own.
    ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    // Whichever build came first made the request, and the other one took its result from the same
    // slot.
    EXPECT_EQ(api_requests(), 1);
}

TEST_F(ContextBuilding, NotLoggedInPrintsBothLinesAndInvalidatesState) {
    // The fake game has no session for this cookie, so the status request is answered as not
    // logged in.
    GameContext stranger(game.base_uri(), GameContext::Options{"PHPSESSID=unknown"});
    RefType ref = stranger.ref();
    ref.processingstuff.reset();
    RefType built = make_ref(ref);
    // A failed load does not throw out of make_ref: the context is still built, and state_ok
    // together with the missing state tells the caller.
    EXPECT_FALSE(built.state_ok);
    EXPECT_FALSE(read_session_state(built).has_value());
    auto lines = console();
    // The state depends on the status, so one cause is printed twice, the status failure first.
    // The size is asserted because both entries are indexed next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "statusfunc exception: Not logged in");
    EXPECT_EQ(lines[1], "loadstate exception: Not logged in");
}

TEST_F(ContextBuilding, PageLoadRowHasStatusBeforeTakenAheadOfTheReload) {
    RefType ref = make_ref(incoming());
    // Changed between the build and the page: the build saw 100 turns, the reload behind the page
    // sees 101, so the row's two status columns must differ.
    game.update_character("tester", [](FakeCharacter& c) { c.turns = 101; });
    game.set_page("/main.php", "<html>main</html>");
    PageResult result = ref_processpage(ref, mkuri("/main.php?x=1"), std::nullopt);
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(result.page.body, "<html>main</html>");
    EXPECT_EQ(result.page.uri.path, "/main.php");

    // instr gives a position counted from 1, or 0 when the text is absent, so "> 0" turns each
    // search into 1 or 0.
    auto rows = rows_of(logdb,
                        "SELECT instr(statusbefore, '\"turnsplayed\":\"100\"') > 0, "
                        "instr(statusafter, '\"turnsplayed\":\"101\"') > 0, statebefore IS NOT NULL, "
                        "stateafter IS NOT NULL, sessionid, requestedurl, parameters, retrievedurl, pagetext "
                        "FROM pageloads",
                        1);
    ASSERT_EQ(rows.size(), 1u);
    // The parameters column is NULL because the page was requested without a form. The requested
    // URL stays relative, while the retrieved one is absolute.
    EXPECT_EQ(rows[0], "1|1|1|1|" + *session_id_of_cookie(cookie) +
                           "|/main.php?x=1|NULL|" + game.url("/main.php?x=1") + "|<html>main</html>");
    // The session's status is now the one reloaded behind the page.
    EXPECT_EQ(parse_api_info(session()->apistatus_mv.get()->read().get()).turns_played, 101);
}

// The page is given as soon as it is processed; its row is written once the status reload behind it
// is in, on a thread of its own.
TEST_F(ContextBuilding, ThePageIsGivenWithoutWaitingForItsRow) {
    // Built before the blocking handler is installed; its own status load would otherwise wait on
    // the slot that is filled further down.
    RefType ref = make_ref(incoming());
    game.set_page("/main.php", "<html>main</html>");
    // Shared with the handler, because the fixture's game keeps that handler after this body's
    // locals are gone.
    auto release_status = std::make_shared<OneSlot<bool>>();
    game.on("/api.php", [this, release_status](const GameRequest&) {
        // Blocks the game's status answer until the slot is filled, which holds the row back as
        // well.
        release_status->read();
        return Reply::with_length(200, api_status_of(game.character("tester")).dump());
    });
    PageResult result = ref_processpage(ref, mkuri("/main.php"), std::nullopt);
    EXPECT_EQ(result.page.body, "<html>main</html>");
    // With no time to wait, the call just reports that a row is still outstanding.
    EXPECT_FALSE(wait_for_page_load_rows(std::chrono::milliseconds(0)));  // what a shutdown waits for
    EXPECT_TRUE(joined(logdb.query("SELECT requestedurl FROM pageloads")).empty());
    release_status->fill(true);
    EXPECT_TRUE(wait_for_page_load_rows(std::chrono::seconds(30)));
    EXPECT_EQ(joined(logdb.query("SELECT requestedurl FROM pageloads")), std::vector<std::string>{"/main.php"});
}

// Whatever keeps a row from being written, of whatever type, loses that row only: the page is
// answered unchanged and the failure printed.
TEST_F(ContextBuilding, ARowThatCannotBeWrittenLosesThatRowOnly) {
    RefType ref = make_ref(incoming());
    game.set_page("/main.php", "<html>main</html>");
    // Replaced after the build, so that the log write alone fails and not the loading of status or
    // state.
    session()->with_logdb = [](const Json&, DbAction) { throw std::runtime_error("disk gone"); };
    PageResult result = ref_processpage(ref, mkuri("/main.php"), std::nullopt);
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(result.page.body, "<html>main</html>");
    // The failure is printed by the thread that writes the row, so that thread has to end before
    // the console is read.
    EXPECT_TRUE(settle_labelled_threads(threads_before));
    EXPECT_THAT(console(), testing::Contains("processpage logging error: disk gone"));
}

// Without threads for the status reload and the row, both run in the page's thread: the row is
// written and the status slot filled by the time the page is given, so nothing waits for ever.
TEST_F(ContextBuilding, WithoutThreadsTheStatusAndTheRowAreDoneBeforeThePageIsGiven) {
    RefType ref = make_ref(incoming());
    game.set_page("/main.php", "<html>main</html>");
    PageResult result;
    {
        // Refuses the start of threads with these two labels. The scope ends right after the page,
        // so the checks below run with thread starts allowed again.
        RefusedThreadStarts no_threads({"HTTP:load_api_status_to_mv", "proxy:logresult"});
        result = ref_processpage(ref, mkuri("/main.php"), std::nullopt);
    }
    EXPECT_EQ(result.page.body, "<html>main</html>");
    // try_read does not wait, so a value here proves the reload had finished within
    // ref_processpage.
    EXPECT_TRUE(session()->apistatus_mv.get()->try_read().has_value());
    EXPECT_EQ(joined(logdb.query("SELECT requestedurl FROM pageloads")), std::vector<std::string>{"/main.php"});
}

// The page that ends an ascension is logged in the new ascension's file, which its row's status after
// names; the page before it in the old one's.
TEST_F(ContextBuilding, ThePageThatEndsAnAscensionIsLoggedInTheNewAscensionsFile) {
    // The file names and their mutex are shared with a callback that the session keeps and that
    // runs in the row's thread.
    auto files = std::make_shared<std::vector<std::string>>();
    auto lock = std::make_shared<std::mutex>();
    const WithDbFile none = [](const std::string&, DbAction) {};
    // This second session is made just for its with_logdb, which picks the file name from the
    // status. The callback notes that name and passes the action on to the fixture's own database.
    auto recording = new_server_session("x", [files, lock, this](const std::string& file, DbAction action) {
        {
            std::lock_guard guard(*lock);
            files->push_back(file);
        }
        logdb.enqueue(std::move(action));
    }, none);
    session()->with_logdb = recording->sessdata->with_logdb;
    game.on("/ascend.php", [this](const GameRequest&) {
        // Raises the count while the page is being served, from 2 to 3. File names run one ahead
        // of the count, so the status before would give Tester-3 and the status after gives
        // Tester-4.
        game.update_character("tester", [](FakeCharacter& c) { ++c.ascensions; });
        return Reply::with_length(200, "<html>a new life</html>");
    });
    RefType ref = make_ref(incoming());
    ref_processpage(ref, mkuri("/main.php"), std::nullopt);
    // Without this wait the two rows could reach the callback in either order, and the list of
    // files compared below would not be stable.
    ASSERT_TRUE(settle_labelled_threads(threads_before));  // its row first
    ref_processpage(ref, mkuri("/ascend.php"), std::nullopt);
    auto rows = rows_of(logdb, "SELECT requestedurl, instr(statusafter, '\"ascensions\":\"3\"') > 0 FROM pageloads", 2);
    EXPECT_EQ(rows, (std::vector<std::string>{"/main.php|0", "/ascend.php|1"}));
    std::lock_guard guard(*lock);
    EXPECT_EQ(*files, (std::vector<std::string>{"Tester-3.ascension-log.sqlite3", "Tester-4.ascension-log.sqlite3"}));
}

TEST_F(ContextBuilding, FailingProcessPageScriptGivesTheRawPageWithItsBox) {
    // The angle brackets in the error text show whether the message is escaped before it goes into
    // the page.
    write_script("process-page.lua", "return function(args) error('no <good>') end");
    RefType ref = make_ref(incoming());
    game.set_page("/main.php", "<html><body>main</body></html>");
    PageResult result = ref_processpage(ref, mkuri("/main.php"), std::nullopt);
    EXPECT_TRUE(result.failure);
    EXPECT_NE(result.page.body.find("process-page.lua error: "), std::string::npos);
    EXPECT_NE(result.page.body.find("no &lt;good&gt;"), std::string::npos);
    // The game's own text survives next to the error box, so a broken script does not hide the
    // page.
    EXPECT_NE(result.page.body.find("main</body>"), std::string::npos);
    EXPECT_EQ(result.page.uri.path, "/main.php");
    bool printed = false;
    for (const auto& line : console()) printed |= line.starts_with("Error processing page[/main.php]: ");
    EXPECT_TRUE(printed);
    // The load is logged all the same.
    EXPECT_EQ(rows_of(logdb, "SELECT requestedurl FROM pageloads", 1).size(), 1u);
}

// Uses no pipeline fixture, since no game server may answer here; the directory setting and the
// working directory point at a temporary directory instead.
TEST(ContextBuildingOffline, UnreachableServerGivesTheProcessingFailurePage) {
    TempDir dir;
    ScopedEnv env{"GRUMVALE_DIRECTORY", dir.path()};
    ScopedCwd cwd{dir.path()};
    // Nothing is expected to listen on port 1, so the connection fails before any reply exists.
    GameContext context(mkuri("http://127.0.0.1:1/"), GameContext::Options{"PHPSESSID=abc"});
    RefType ref = context.ref();
    ref.processingstuff = page_processing();
    PageResult result = processpage(ref, mkuri("/main.php"), std::nullopt);
    EXPECT_TRUE(result.failure);
    EXPECT_NE(result.page.body.find("{ Grumvale page processing. }"), std::string::npos);
    EXPECT_NE(result.page.body.find("process-page.lua exception: "), std::string::npos);
    // With no reply to pass on, the page is made locally: it has its own URI and no headers.
    EXPECT_EQ(result.page.uri.text(), "/error");
    EXPECT_TRUE(result.page.headers.empty());

    // The raw page raises the request's failure instead.
    EXPECT_THROW(raw_page(ref, mkuri("/newchatmessages.php"), std::nullopt), std::exception);
}

TEST_F(ContextBuilding, RawPageNeitherReloadsStatusNorLogs) {
    RefType ref = make_ref(incoming());
    // The slot itself is kept for comparison, not its text, because a reload could bring back
    // identical text.
    StatusSlot before = session()->apistatus_mv.get();
    RefType chat = incoming("w");
    chat.processingstuff = chat_processing();
    PageResult result = ref_processpage(chat, mkuri("/newchatmessages.php?lasttime=0"), std::nullopt);
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(session()->apistatus_mv.get(), before);
    EXPECT_TRUE(joined(logdb.query("SELECT * FROM pageloads")).empty());
    // The one request is the build's; the chat page added none.
    EXPECT_EQ(api_requests(), 1);
}

TEST(JoinedParams, KeepsPartsInOrderAndSkipsAbsentOnes) {
    // The second x is kept beside the first, so a lookup that takes the first match sees the
    // query's value before the form's.
    EXPECT_EQ(joined_params({uri_params(mkuri("/a?x=1&y=2")), std::nullopt, Params{{"x", "3"}}}),
              (Params{{"x", "1"}, {"y", "2"}, {"x", "3"}}));
    EXPECT_TRUE(joined_params({uri_params(mkuri("/a")), std::nullopt}).empty());
}

}  // namespace
