/*
 * Sends requests through handle_browser_request to the cache, settings and login pages, after
 * testing on their own the helpers behind the pwd check and the login cookie. The custom pages
 * take their parameters from query and form together and refuse a request whose first pwd is not
 * the session's. The login page passes on a selection of the game's reply headers, and the cookie
 * built from them is what the next status load uses. Tests set up the session or the fake game
 * first and then read the answer, the session and the console.
 */
#include "proxy/LocalPages.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/Masking.h"
#include "base/Show.h"
#include "base/Util.h"
#include "base/Globals.h"
#include "base/Session.h"
#include "proxy/PagePipeline.h"
#include "proxy/Responses.h"
#include "support/PipelineFixture.h"

using namespace grumvale;
using namespace grumvale::test;

namespace {

TEST(PwdMatches, OnlyTheFirstPwdEqualToANonEmptySessionPwdOpens) {
    struct Case {
        const char* name;
        // Query and form parameters in one list, so their order decides which pwd counts.
        Params merged;
        std::string session_pwd;
        bool opens;
    };
    // The value has to be equal in full, neither a prefix nor an extension, and the name is
    // case-sensitive. With two pwd entries the first decides alone, so "wrong" followed by
    // "abc123" stays closed. An empty session pwd opens nothing, even for an equal empty value.
    const Case cases[] = {
        {"equal", {{"x", "1"}, {"pwd", "abc123"}}, "abc123", true},
        {"one byte differs", {{"pwd", "abc124"}}, "abc123", false},
        {"prefix of the session pwd", {{"pwd", "abc12"}}, "abc123", false},
        {"session pwd as prefix", {{"pwd", "abc1234"}}, "abc123", false},
        {"absent", {{"which", "abc123"}}, "abc123", false},
        {"name compared exactly", {{"PWD", "abc123"}}, "abc123", false},
        {"first of two wins", {{"pwd", "abc123"}, {"pwd", "wrong"}}, "abc123", true},
        {"later one ignored", {{"pwd", "wrong"}, {"pwd", "abc123"}}, "abc123", false},
        {"empty session pwd, empty pwd", {{"pwd", ""}}, "", false},
        {"empty session pwd, no pwd", {}, "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(pwd_matches(c.merged, c.session_pwd), c.opens) << c.name;
}

TEST(LoginHeaders, KeepsCookiesAndTargetInOrderAndJoinsTheCookiePairs) {
    const HeaderList reply = {{"Content-Type", "text/html"},
                              {"Set-Cookie", "PHPSESSID=abc; path=/; httponly"},
                              {"Location", "/main.php"},
                              {"Content-Length", "0"},
                              {"Set-Cookie", "appserver=www3;path=/"}};
    const HeaderList kept = kept_login_headers(reply);
    // Entries 1, 2 and 4 stay in their original order; the content type and length describe the
    // game's body and are dropped.
    EXPECT_EQ(kept, (HeaderList{reply[1], reply[2], reply[4]}));
    // Each Set-Cookie is cut before its attributes, and the pairs are joined with "; " into one
    // value that can be sent back as a Cookie header.
    EXPECT_EQ(new_login_cookie(kept), "PHPSESSID=abc; appserver=www3");
}

TEST(LoginHeaders, NewCookieCases) {
    struct Case {
        const char* name;
        HeaderList kept;
        // Nothing when the reply set no cookie, which the login page treats as a failed login.
        std::optional<std::string> cookie;
    };
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"target alone", {{"Location", "/main.php"}}, std::nullopt},
        {"no attributes", {{"Set-Cookie", "a=1"}}, "a=1"},
        {"cut at the first semicolon only", {{"Set-Cookie", "a=1;b=2; path=/"}}, "a=1"},
    };
    for (const Case& c : cases) EXPECT_EQ(new_login_cookie(c.kept), c.cookie) << c.name;
}

// Local pages through the page handler, against the C++ fake game (character "Tester", pwd "pwd123").
class LocalPages : public PipelineTest {
protected:
    Response request(const std::string& uri, const MaybeParams& form = std::nullopt) {
        // Goes through the whole page handler with a context of the fixture's session. An
        // exception from a page is not caught here, which the test of the unknown action relies
        // on.
        return handle_browser_request(mkuri(uri), form, incoming());
    }
};

TEST_F(LocalPages, ClearingTheCacheNeedsThePwdAndUnblocksScripting) {
    // Blocked by hand, so that the clearing has a visible effect and the refused request can be
    // seen to leave the block in place.
    ref_lua_blocked(context.ref()).store(true);
    EXPECT_EQ(request("/custom-clear-lua-script-cache?pwd=wrong").body, "Invalid pwd field");
    EXPECT_TRUE(ref_lua_blocked(context.ref()).load());

    // The form's pwd counts when the query has none.
    Response cleared = request("/custom-clear-lua-script-cache", Params{{"pwd", "pwd123"}});
    EXPECT_EQ(cleared.body, "Cleared Lua script cache.");
    EXPECT_EQ(cleared.code, 200);
    EXPECT_FALSE(ref_lua_blocked(context.ref()).load());
    // The cached instances go together with the block, so the next page has to start its scripts
    // anew.
    EXPECT_TRUE(session()->lua_instances.get()->empty());
}

TEST_F(LocalPages, AnEmptySessionPwdOpensNoPage) {
    // Done before the first request, so that the status loaded for it already has the empty pwd.
    game.update_character("tester", [](FakeCharacter& c) { c.pwd = ""; });
    ref_lua_blocked(context.ref()).store(true);
    // The two values are equal here, yet the page stays closed; the request without a pwd gets the
    // same answer.
    EXPECT_EQ(request("/custom-clear-lua-script-cache?pwd=").body, "Invalid pwd field");
    EXPECT_EQ(request("/custom-clear-lua-script-cache").body, "Invalid pwd field");
    EXPECT_TRUE(ref_lua_blocked(context.ref()).load());
}

TEST_F(LocalPages, SettingsStoreStateAndAnUnknownActionFails) {
    // Stands in for the page display and returns the text and parameters it was handed, so the
    // body shows exactly what the settings page passed on.
    write_script("printer.lua", "return function(args) return args.text .. '|' .. args.raw_input_params end");
    Response page = request("/custom-settings?pwd=pwd123",
                            Params{{"action", "set state"}, {"stateset", "ascension"}, {"name", "k"}, {"value", "v"}});
    // Both URIs are the request URI: its query comes twice, then the form.
    EXPECT_EQ(page.body,
              "Empty page.|[(\"pwd\",\"pwd123\"),(\"pwd\",\"pwd123\"),(\"action\",\"set state\"),"
              "(\"stateset\",\"ascension\"),(\"name\",\"k\"),(\"value\",\"v\")]");
    auto state = session()->loaded_state();
    // Asserted because the state is dereferenced next.
    ASSERT_TRUE(state);
    // The stateset parameter chose the set, and name and value became its entry.
    EXPECT_EQ(state->sets.ascension.at("k"), "v");

    try {
        request("/custom-settings?pwd=pwd123&action=reset");
        // Reached just when the request returned instead of throwing.
        ADD_FAILURE() << "an unknown action answered";
    } catch (const GrumvaleException& e) {
        EXPECT_STREQ(e.what(), "Internal error: Custom settings action not recognized: reset");
    }
}

TEST_F(LocalPages, LoginWithoutCookieShowsTheReplyAndNoPassword) {
    // The reply has a target but sets no cookie, so the login cannot go on.
    game.on("/login.php", [](const GameRequest&) {
        return Reply::with_length(200, "Login failed.", {{"Location", "/login.php?bad=1"}, {"X-Other", "1"}});
    });
    write_script("printer.lua", "return function(args) return args.text .. '|' .. args.raw_input_params end");
    Response page = request("/login.php", Params{{"loginname", "tester"}, {"password", ""}, {"secure", "0"}});
    EXPECT_EQ(page.code, 200);
    // The reply's URI is the one requested: no redirect is followed.
    EXPECT_EQ(page.body, "Login failed.|[(\"loginname\",\"tester\"),(\"password\",\"" +
                             std::string(kMaskedValue) + "\"),(\"secure\",\"0\")]");
    // The kept header comes first among the answer's headers.
    EXPECT_EQ(page.headers.front(), (std::pair<std::string, std::string>{"Location", "/login.php?bad=1"}));
    const auto lines = console();
    auto has_line = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has_line("Logging in...")) << testing::PrintToString(lines);
    EXPECT_TRUE(has_line("Error: No cookie from logging in!"));
    // The console gets header names without their values, and X-Other is missing because it was
    // not kept.
    EXPECT_TRUE(has_line("  hdrs: [\"Location\"]"));
    EXPECT_TRUE(has_line("  new_cookie = False"));
}

// The game's login reply is text from outside: on the console in its display form, cut.
TEST_F(LocalPages, TheLoginReplyReachesTheConsoleEscapedAndCut) {
    // A cookie of a session the game knows, so the login goes on past the cookie check to its
    // status load.
    const std::string session_cookie = game.open_session("tester") + "; path=/";
    // Starts with terminal control sequences and is followed by 5000 letters, so both the escaping
    // and the cut are exercised.
    const std::string body = "\x1b]0;owned\x07\x1b[2J" + std::string(5000, 'A');
    game.on("/login.php", [&](const GameRequest&) {
        return Reply::with_length(302, body, {{"Location", "main.php"}, {"Set-Cookie", session_cookie}});
    });
    EXPECT_EQ(request("/login.php", Params{{"loginname", "tester"}, {"password", ""}}).code, 302);
    const auto lines = console();
    // The cut comes first and counts raw bytes; the escaping afterwards may make the line longer
    // than the limit. The dots stand outside the quoted text.
    const std::string shown = "DEBUG login.php contents: " + show_string(body.substr(0, kMaxConsoleEchoBytes)) + "...";
    EXPECT_NE(std::find(lines.begin(), lines.end(), shown), lines.end()) << testing::PrintToString(lines);
    // No line of the console may hold a raw escape byte, not just the one that shows the reply.
    for (const auto& line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

TEST_F(LocalPages, LoginTakesOverASessionWhoseStatusWasLoadedBefore) {
    // This load uses the old cookie. Without it there would be no earlier status for the login to
    // replace.
    ASSERT_EQ(request("/main.php").code, 200);  // the session's first status load is done
    game.set_challenge("c1");
    // The response is the digest that belongs to challenge c1, so the fake game accepts the login
    // and answers with a redirect.
    Response login = request("/login.php", Params{{"loginname", "tester"}, {"password", ""}, {"challenge", "c1"},
                                                  {"response", md5_hex("hash:c1")}, {"loggingin", "Yup."}});
    EXPECT_EQ(login.code, 302);
    // Three kept headers and the two of the HTML answer; asserted because they are indexed below.
    ASSERT_EQ(login.headers.size(), 5u);
    // The kept headers in the order the game sent them, before the two of every HTML answer.
    EXPECT_EQ(login.headers[0], (std::pair<std::string, std::string>{"Location", "main.php"}));
    EXPECT_EQ(login.headers[1].first, "Set-Cookie");
    EXPECT_EQ(login.headers[2].first, "Set-Cookie");
    EXPECT_EQ(login.headers[3].first, "Content-Type");

    // The status is loaded again, with the joined cookie of the new login.
    const std::string cookie = *new_login_cookie(kept_login_headers(login.headers));
    // Collected in the order of arrival, so the front belongs to the load before the login and the
    // back to the one after it.
    std::vector<std::string> status_cookies;
    for (const auto& r : game.requests())
        if (r.target.find("/api.php?") != std::string::npos)
            for (const auto& [name, value] : r.headers)
                if (name == "Cookie") status_cookies.push_back(value);
    ASSERT_FALSE(status_cookies.empty());
    EXPECT_EQ(status_cookies.back(), cookie);
    // Guards against a check that would pass without a new login: the first load must have used
    // another cookie.
    EXPECT_NE(status_cookies.front(), cookie);
    const auto lines = console();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO: Logging in as Tester (ascension 3)"), lines.end())
        << testing::PrintToString(lines);
}

}  // namespace
