// Page requests from scripts: the method, URL and parameter-table rules, what reaches the page
// function, asynchronous loads and their waiters, links, and blocked page loading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script/PageRequests.h"
#include "support/ScriptHostFixture.h"

namespace grumvale::test {
namespace {

using testing::ElementsAre;

// Evaluates the call given in the argument table's text and shows its results or its error.
constexpr const char* kCall =
    "return function(t)\n"
    "  local ok, a, b = pcall(loadstring('return ' .. t.text))\n"
    "  if not ok then return 'error: ' .. a end\n"
    "  return tostring(a) .. '|' .. tostring(b)\n"
    "end\n";
// Only "error: " is added by kCall; the rest comes from the host and names the function that
// raised. It fits raw_submit_page alone, so the tests of the other functions spell out their own
// texts.
constexpr const char* kPrefix = "error: Grumvale exception in raw_submit_page: Lua error: ";

// GoogleTest builds a new fixture for each test, so call.lua is in place before any test body
// starts. The expression to try travels as the run's text, and the pcall in the script turns a
// raised error into a normal result string, so the run itself still succeeds.
class PageRequestsTest : public ScriptHostTest {
protected:
    PageRequestsTest() { write_script("call.lua", kCall); }
    // Exactly two results are shown, so a function that gives one value shows "|nil" after it, as
    // raw_make_href does below. The console lines that printed collects are dropped here.
    std::string call(const std::string& expression) {
        std::string result;
        printed([&] { result = one(run("call.lua", ScriptKind::AUTOMATE, expression)); });
        return result;
    }
};

TEST_F(PageRequestsTest, SubmitPageChecksMethodUrlAndParametersBeforeAnythingIsQueued) {
    const struct {
        const char* args;
        // Rows that must fail hold only the end of the text; the loop puts kPrefix in front.
        const char* result;           // the script's view
        // An empty list also marks the row as one that must fail. A GET expects {} as its
        // parameters because they travel in the query, while a POST expects a Params even when its
        // table is empty.
        std::vector<PageCall> calls;  // what reached the page function
    } cases[] = {
        {"'GET', '/inventory.php'", "page of /inventory.php|http://game.example/inventory.php", {{"/inventory.php", {}}}},
        {"'GET', '/inventory.php', {{key = 'which', value = '2'}}",
         "page of /inventory.php?which=2|http://game.example/inventory.php?which=2", {{"/inventory.php?which=2", {}}}},
        {"'GET', 'http://other.example:81/x.php#frag'", "page of /x.php|http://game.example/x.php", {{"/x.php", {}}}},
        {"'GET', '/x.php', {{key = 'a[1]', value = 'b c&d'}}", "page of /x.php?a%5B1%5D=b+c%26d|http://game.example/x.php?a%5B1%5D=b+c%26d",
         {{"/x.php?a%5B1%5D=b+c%26d", {}}}},
        {"'GET', '/x.php', {nil, {key = 'a', value = 'b'}}", "page of /x.php?|http://game.example/x.php?", {{"/x.php?", {}}}},
        {"'GET', '/x.php', {a = '1'}", "page of /x.php?|http://game.example/x.php?", {{"/x.php?", {}}}},
        {"'POST', '/x.php', {{key = 'a', value = 'b c', note = 'extra'}, {key = 'pwd', value = 'p'}}",
         "page of /x.php|http://game.example/x.php", {{"/x.php", Params{{"a", "b c"}, {"pwd", "p"}}}}},
        {"'POST', '/x.php', {}", "page of /x.php|http://game.example/x.php", {{"/x.php", Params{}}}},
        {"'GET', '/inventory.php?which=2'", "submit page error: unknown url /inventory.php?which=2", {}},
        {"'GET', 'x.php'", "submit page error: unknown url x.php", {}},
        {"'GET', 'http://a b/'", "submit page error: unknown url \"http://a b/\"", {}},
        {"'POST', '/x.php'", "submit page error: parameters Nothing not recognized.", {}},
        {"'get', '/x.php'", "submit page error: unknown method \"get\", should be GET or POST", {}},
        {"'GET', '/x.php', {{key = 'k'}}", "key or value missing from param table", {}},
        {"'GET', '/x.php', {{key = 'k', value = 1}}", "Table keys/values are not strings: (TSTRING,TNUMBER)", {}},
        {"'GET', '/x.php', {{[1] = 'k', key = 'k', value = 'v'}}", "Table keys/values are not strings: (TNUMBER,TSTRING)", {}},
        {"'GET', '/x.php', {'s'}", "Wrong types for params table", {}},
        {"'GET', '/x.php', 'str'", "ERROR: param 3 not a table parameter (TSTRING)", {}},
        {"'GET'", "Not enough parameters to submit_page", {}},
        {"{}, '/x.php'", "Wrong paramater 1", {}},
        {"'GET', {}", "Wrong paramater 2", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // The recorded calls pile up over the rows of this test, so the count taken here marks
        // where this row's own calls begin.
        const std::size_t before = page_calls().size();
        const std::string result = call(std::string("raw_submit_page(") + c.args + ")");
        if (c.calls.empty())
            EXPECT_EQ(result, kPrefix + std::string(c.result));
        else
            EXPECT_EQ(result, c.result);
        // The named copy lets begin() and end() below refer to one and the same vector. For a
        // failing row the slice must be empty, which shows that the check came before any page
        // call.
        const auto calls = page_calls();
        EXPECT_EQ(std::vector<PageCall>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls);
    }
}

TEST_F(PageRequestsTest, SubmitPageLogsItsStepsAndGivesAFailurePageLikeAPage) {
    // The answer carries its own URI, and that is what the script gets as its second result:
    // "/error", not the requested "/x.php".
    answer_pages([](const Uri&, const MaybeParams&) {
        return PageResult{true, PageTriple{"failure page", *parse_uri_reference("/error"), {}}};
    });
    EXPECT_EQ(call("raw_submit_page('GET', '/x.php')"), "failure page|/error");
    // The "<" line shows the URI of the answer, and the line naming the script function comes
    // last, once the inner step has ended.
    EXPECT_THAT(lua_log_messages(), ElementsAre("> submit_page_func", "< submit_page_func /error", "raw_submit_page"));
}

TEST_F(PageRequestsTest, TheLuaLogShowsAPageUriMaskedWhileTheScriptGetsItWhole) {
    // A mis-cased shutdown path is an ordinary page, fetched with its key in the query.
    const std::string received = "/Grumvale-Shutdown?secretkey=K&newpassword=p";
    // The lambda holds received by reference, so the string has to outlive the call below.
    answer_pages([&](const Uri&, const MaybeParams&) {
        return PageResult{true, PageTriple{"page", *parse_uri_reference(received), {}}};
    });
    // The requested URL has no query at all; the key reaches the script and the log only through
    // the answer's URI.
    EXPECT_EQ(call("raw_submit_page('GET', '/Grumvale-Shutdown')"), "page|" + received);
    // The mask has a fixed width: the one-letter values K and p both turn into eight asterisks, so
    // their length does not show either.
    EXPECT_THAT(lua_log_messages(),
                ElementsAre("> submit_page_func",
                            "< submit_page_func /Grumvale-Shutdown?secretkey=********&newpassword=********",
                            "raw_submit_page"));
}

TEST_F(PageRequestsTest, AsyncLoadsAreQueuedAtOnceAndTheirWaitersGiveTheSamePageEachTime) {
    // The raw_make_href call between the loads and the waits is a marker for the log: result lines
    // must come after it, which proves that they are written by the waiters and not when the load
    // is requested.
    write_script("async.lua",
                 "return function()\n"
                 "  local a = raw_async_submit_page('GET', '/a.php')\n"
                 "  local b = raw_async_submit_page('POST', '/b.php', {{key = 'k', value = 'v'}})\n"
                 "  local n = #(raw_make_href('/queued.php'))\n"
                 "  local pa, ua = a()\n"
                 "  local pb, ub = b()\n"
                 "  local pa2, ua2 = a()\n"
                 "  return table.concat({pa, ua, pb, ub, pa2, ua2}, '|')\n"
                 "end\n");
    EXPECT_EQ(one(run("async.lua", ScriptKind::INTERCEPT)),
              "page of /a.php|http://game.example/a.php|page of /b.php|http://game.example/b.php|"
              "page of /a.php|http://game.example/a.php");
    // Three waits lead to two page calls, so calling a() again reuses the first answer instead of
    // fetching the page once more.
    EXPECT_EQ(page_calls(), (std::vector<PageCall>{{"/a.php", {}}, {"/b.php", Params{{"k", "v"}}}}));
    // The repeated wait on a() still logs a result line of its own, hence three result lines for
    // two requests.
    EXPECT_THAT(lua_log_messages(),
                ElementsAre("> async_submit_page_func", "< async_submit_page_func requested", "raw_async_submit_page",
                            "> async_submit_page_func", "< async_submit_page_func requested", "raw_async_submit_page",
                            "raw_make_href", "< async_submit_page_func result http://game.example/a.php",
                            "< async_submit_page_func result http://game.example/b.php",
                            "< async_submit_page_func result http://game.example/a.php"));
}

TEST_F(PageRequestsTest, AFailingWaiterNamesTheCallbackAndAsyncChecksItsArguments) {
    // The return type has to be written out: a lambda that only throws would deduce void, which
    // cannot serve as a PageResult.
    answer_pages([](const Uri&, const MaybeParams&) -> PageResult { throw InternalError("page lost"); });
    // The second pair of parentheses calls the waiter inside the same pcall, so its error is
    // caught too and carries the callback's name.
    EXPECT_EQ(call("raw_async_submit_page('GET', '/x.php')()"),
              "error: Grumvale exception in async_submit_page_callback: Internal error: page lost");
    // Missing arguments are reported by the request itself, without a waiter being called.
    EXPECT_EQ(call("raw_async_submit_page('GET')"),
              "error: Grumvale exception in raw_async_submit_page: Lua error: Not enough parameters to async_submit_page");
}

TEST_F(PageRequestsTest, WhileBlockedBothFunctionsAnswerTheBlockedPageWithoutArguments) {
    // The flag must be set before the calls, as they look at it when they run.
    game.global()->lua_blocked.store(true);
    const std::string blocked =
        "<html><body><tt style=\"color: darkorange\">Page loading blocked.</tt><br><br><a href=\""
        "/custom-clear-lua-script-cache?pwd=pwd123\" style=\"color: green\">Reset</a></body></html>|"
        "/grumvale-page-loading-blocked";
    // Without the block, a call with no arguments would fail with "Not enough parameters", so this
    // also shows that the flag is looked at before the arguments.
    EXPECT_EQ(call("raw_submit_page()"), blocked);
    // The blocked asynchronous function still returns a waiter, so scripts can go on calling it as
    // usual.
    EXPECT_EQ(call("raw_async_submit_page()()"), blocked);
    // Building a link loads nothing, so the block leaves it alone.
    EXPECT_EQ(call("raw_make_href('/x.php')"), "/x.php|nil");
    EXPECT_TRUE(page_calls().empty());
}

TEST_F(PageRequestsTest, MakeHrefBuildsLinksWithTheSameRules) {
    // Without a table the URL stays as given, host and fragment included. With one the fragment
    // goes: '/x.php#top' and b=c give /x.php?b=c. A URL that parses but is refused is quoted bare
    // in the error, one that does not parse stands in quotation marks.
    const struct {
        const char* args;
        const char* result;
    } cases[] = {
        {"'/x.php', {{key = 'b', value = 'c d'}}", "/x.php?b=c+d|nil"},
        {"'/x.php#top'", "/x.php#top|nil"},
        {"'http://game.example/x.php#top'", "http://game.example/x.php#top|nil"},
        {"'/x.php#top', {{key = 'b', value = 'c'}}", "/x.php?b=c|nil"},
        {"'/x.php', {}", "/x.php?|nil"},
        {"'/x.php?a=1'", "error: Grumvale exception in raw_make_href: Lua error: make_href error: unknown url /x.php?a=1"},
        {"'http://a b/'", "error: Grumvale exception in raw_make_href: Lua error: make_href error: unknown url \"http://a b/\""},
        {"'/x.php', 5", "error: Grumvale exception in raw_make_href: Lua error: ERROR: param 2 not a table parameter (TNUMBER)"},
        {"", "error: Grumvale exception in raw_make_href: Lua error: Wrong paramater 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(call(std::string("raw_make_href(") + c.args + ")"), c.result);
    }
}

}  // namespace
}  // namespace grumvale::test
