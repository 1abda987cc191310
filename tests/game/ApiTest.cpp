/*
 * Checks how game status and raw pages are read through a session whose answers the test scripts.
 * The parsing tests pass hand-built status documents straight to parse_api_info. The fixture tests
 * first install a status or a page handler on the fake session, then call the reader through its
 * ref and inspect the result, the exception or the recorded requests. Failures are compared by
 * kind and often by exact message, so rewording an error or changing the order of the checks
 * breaks tests here.
 */
#include "game/Api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/Util.h"
#include "support/Expect.h"
#include "support/FakeSession.h"
#include "support/TestEnv.h"

using namespace grumvale;
using grumvale::test::FakeSession;
using testing::ElementsAre;

namespace {

using grumvale::test::raised;

using Kind = GrumvaleException::Kind;

// Builds a valid status document and applies the given fields over it. A null value removes the
// key instead of storing null, so cases written with nullptr test a missing field.
Json status_with(const Json& fields) {
    Json status = {{"name", "Hero"}, {"turnsplayed", 10}, {"ascensions", 3}, {"daysthisrun", 4}, {"pwd", "p"}};
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it.value().is_null()) {
            status.erase(it.key());
        } else {
            status[it.key()] = it.value();
        }
    }
    return Json{{"status", status}, {"inventory", Json::object()}};
}

}  // namespace

TEST(ParseApiInfo, ReadsTheFiveFields) {
    ApiInfo info = parse_api_info(status_with(Json::object()));
    // One 4 is the ascensions count of 3 plus one for the current run; the other is daysthisrun
    // unchanged. With 0 ascensions the number is therefore 1.
    EXPECT_EQ(info, (ApiInfo{"Hero", 10, 4, 4, "p"}));
    EXPECT_EQ(parse_api_info(status_with({{"ascensions", 0}})).ascension_number, 1);
}

TEST(ParseApiInfo, NumbersRoundHalfToEvenAndReadFromStrings) {
    struct Case {
        Json value;
        std::int64_t want;
    };
    // Ties go to the even neighbour: 12.5 gives 12 but 13.5 gives 14, and -1.5 gives -2. Strings
    // may carry surrounding whitespace such as " 7\n".
    const Case cases[] = {
        {"123", 123}, {" 7\n", 7}, {12.5, 12}, {13.5, 14}, {-0.5, 0}, {-1.5, -2}, {2.4999, 2}, {1e3, 1000}, {-4, -4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_api_info(status_with({{"turnsplayed", c.value}})).turns_played, c.want) << c.value.dump();
    }
}

TEST(ParseApiInfo, TheFirstBadFieldNamesTheFailure) {
    struct Case {
        Json fields;
        const char* message;
    };
    // A string must hold an integer, so "12.5" fails although the JSON number 12.5 is accepted and
    // rounded. 1e300 is a number but does not fit in 64 bits. The last two rows have two bad
    // fields each and pin which one is reported.
    const Case cases[] = {
        {{{"name", 5}}, "Internal error: Error parsing API text name"},
        {{{"name", nullptr}}, "Internal error: Error parsing API text name"},
        {{{"pwd", false}}, "Internal error: Error parsing API text pwd"},
        {{{"turnsplayed", "12.5"}}, "Internal error: Error parsing API number turnsplayed"},
        {{{"turnsplayed", true}}, "Internal error: Error parsing API number turnsplayed"},
        {{{"ascensions", Json::array()}}, "Internal error: Error parsing API number ascensions"},
        {{{"daysthisrun", nullptr}}, "Internal error: Error parsing API number daysthisrun"},
        {{{"daysthisrun", 1e300}}, "Internal error: Error parsing API number daysthisrun"},
        // Checked in table order: the name comes before the numbers.
        {{{"name", 1}, {"turnsplayed", "x"}}, "Internal error: Error parsing API text name"},
        {{{"turnsplayed", "x"}, {"pwd", 1}}, "Internal error: Error parsing API number turnsplayed"},
    };
    for (const auto& c : cases) {
        auto e = raised([&] { parse_api_info(status_with(c.fields)); });
        EXPECT_EQ(e.kind(), Kind::InternalError);
        EXPECT_STREQ(e.what(), c.message) << c.fields.dump();
    }
    // A document with no status object at all fails with the same kind.
    EXPECT_EQ(raised([] { parse_api_info(Json{{"inventory", Json::object()}}); }).kind(), Kind::InternalError);
}

// Member order matters: env takes its value from dir, and ref comes from game, so each must be
// declared after what it uses. Destruction runs in reverse, so the session goes before the
// variable and the directory it may rely on.
class ApiTest : public testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv env{"GRUMVALE_DIRECTORY", dir.path()};
    FakeSession game;
    RefType ref = game.ref();
};

TEST_F(ApiTest, StatusReadersGoThroughTheStatusFunction) {
    Json status = status_with({{"name", "Zed"}});
    // Keys are numeric strings, while values may be numbers or strings and round as above: 2.5
    // gives 2 and 3.5 gives 4. The expected pairs keep the order written here, not a sorted one.
    status["inventory"] = Json{{"5", 3}, {"2", "7"}, {"9", 2.5}, {"11", 3.5}};
    game.set_status(status);
    EXPECT_EQ(get_api_info(ref).character_name, "Zed");
    EXPECT_EQ(get_status_object(ref), status["status"]);
    EXPECT_THAT(read_inventory_counts(ref), ElementsAre(std::pair<std::int64_t, std::int64_t>{5, 3},
                                                        std::pair<std::int64_t, std::int64_t>{2, 7},
                                                        std::pair<std::int64_t, std::int64_t>{9, 2},
                                                        std::pair<std::int64_t, std::int64_t>{11, 4}));

    // An error from the status function must reach the callers with its kind intact, not wrapped
    // in a parsing error.
    game.fail_status(std::make_exception_ptr(NotLoggedInException()));
    EXPECT_EQ(raised([&] { get_api_info(ref); }).kind(), Kind::NotLoggedInException);
    EXPECT_EQ(raised([&] { read_inventory_counts(ref); }).kind(), Kind::NotLoggedInException);
}

TEST_F(ApiTest, InventoryFailures) {
    Json status = status_with(Json::object());
    // First a bad key, then a bad value, then an inventory that is not an object. The first two
    // report the offending text itself in the message.
    status["inventory"] = Json{{"x1", 3}};
    game.set_status(status);
    EXPECT_STREQ(raised([&] { read_inventory_counts(ref); }).what(),
                 "Internal error: read_e error: for type Maybe Integer: (\"x1\",Nothing)");
    status["inventory"] = Json{{"1", "many"}};
    game.set_status(status);
    EXPECT_STREQ(raised([&] { read_inventory_counts(ref); }).what(),
                 "Internal error: read_e error: for type Maybe Integer: (\"many\",Nothing)");
    status["inventory"] = Json::array();
    game.set_status(status);
    EXPECT_EQ(raised([&] { read_inventory_counts(ref); }).kind(), Kind::InternalError);
}

TEST_F(ApiTest, RawGetPostsWithReloadAndRawGetTextQueuesAGetWithout) {
    // The byte \xff is not valid UTF-8, so this also shows that page text comes back unchanged.
    game.set_handler([](const Uri& uri, const MaybeParams&) { return FakeSession::page_from(uri.path_and_query(), "body\xff"); });
    EXPECT_EQ(raw_get("/actionbar.php", Params{{"action", "set"}}, ref), "body\xff");
    // The returned waiter is not called until the recorded requests have been checked, which
    // proves that the request goes out at the call.
    auto waiter = start_raw_get("/x.php?a=1", ref);
    auto requests = game.requests();
    ASSERT_EQ(requests.size(), 2u);  // queued at the call, before the wait
    EXPECT_EQ(requests[0].uri.text(), "/actionbar.php");
    EXPECT_EQ(requests[0].fields, (MaybeParams{Params{{"action", "set"}}}));
    EXPECT_TRUE(requests[0].reload);
    EXPECT_EQ(requests[1].uri.text(), "/x.php?a=1");
    EXPECT_EQ(requests[1].fields, std::nullopt);
    EXPECT_FALSE(requests[1].reload);
    EXPECT_EQ(waiter(), "body\xff");
    EXPECT_EQ(raw_get_text("/y.php", ref), "body\xff");
}

TEST_F(ApiTest, RawRequestsCompareOnlyThePath) {
    struct Case {
        const char* answered_from;
        std::optional<Kind> failure;
    };
    // The request below asks for /actionbar.php?action=fetch, so an answer with another query
    // still passes. Login and maintenance pages mean the session is gone; another path is a
    // mismatch.
    const Case cases[] = {
        {"/actionbar.php?other=query", std::nullopt},
        {"/login.php?x=1", Kind::NotLoggedInException},
        {"/maint.php", Kind::NotLoggedInException},
        {"/afterlife.php", Kind::UrlMismatchException},
    };
    for (const auto& c : cases) {
        game.set_handler([&](const Uri&, const MaybeParams&) { return FakeSession::page_from(c.answered_from, "ok"); });
        // The same rules are checked for both ways of requesting. The empty Params{} still selects
        // the posting call.
        for (bool post : {false, true}) {
            auto run = [&] {
                return post ? raw_get("/actionbar.php?action=fetch", Params{}, ref)
                            : raw_get_text("/actionbar.php?action=fetch", ref);
            };
            if (!c.failure) {
                EXPECT_EQ(run(), "ok");
            } else {
                EXPECT_EQ(raised(run).kind(), *c.failure) << c.answered_from;
            }
        }
    }
}

TEST_F(ApiTest, AMismatchPrintsTheReceivedUriAndTheRequestedPath) {
    game.set_handler([](const Uri&, const MaybeParams&) { return FakeSession::page_from("/other.php?q", ""); });
    // Capturing starts before the call because the line is printed while the mismatch is being
    // raised. The exception and the printed line name the same two addresses in opposite order.
    test::CaptureStdout out;
    auto e = raised([&] { raw_get_text("/actionbar.php?x=1", ref); });
    EXPECT_STREQ(e.what(), "Error loading URL: /actionbar.php?x=1, received: http://127.0.0.1:1/other.php?q");
    EXPECT_THAT(out.lines(), ElementsAre("got uri: http://127.0.0.1:1/other.php?q when raw-getting /actionbar.php?x=1"));
}

TEST_F(ApiTest, ItemRequestDecodesAnyJson) {
    std::string reply = "{\"name\":\"spoon\",\"id\":\"7\"}";
    // The handler holds reply by reference, so assigning a new text below changes the next answer
    // without installing another handler.
    game.set_handler([&](const Uri& uri, const MaybeParams&) { return FakeSession::page_from(uri.path_and_query(), reply); });
    auto item = get_item_api(7, ref);
    EXPECT_EQ(game.requests().at(0).uri.text(),
              "/api.php?what=item&for=grumvale+" + grumvale_version() + "+by+Quarnel&format=json&id=7");
    EXPECT_EQ(item(), Json::parse(reply));
    reply = "[1,2]";
    EXPECT_EQ(get_item_api(8, ref)(), Json::parse(reply));
    reply = "{not json";
    // The lambda covers both starting the request and waiting for it, so the check does not depend
    // on which step raises the error.
    auto e = raised([&] { get_item_api(9, ref)(); });
    EXPECT_EQ(e.kind(), Kind::ApiPageException);
    EXPECT_THAT(e.what(), testing::StartsWith("Error loading API: "));
}

TEST_F(ApiTest, LookupPlayerIdNeedsExactlyOneLink) {
    const std::string link = "<a target=mainpane href=\"showplayer.php?who=1234\">Some One</a>";
    struct Case {
        std::string reply;
        std::optional<std::int64_t> want;
    };
    // Two links give no id even when both name the same player, since the answer counts only if it
    // is unique. A link without digits does not count as one.
    const Case cases[] = {
        {"<b>" + link + "</b>", 1234},
        {link + link, std::nullopt},
        {"no such player", std::nullopt},
        {"<a target=mainpane href=\"showplayer.php?who=\">x</a>", std::nullopt},
    };
    for (const auto& c : cases) {
        // Requests pile up across cases, so they are cleared to make the count of one below apply
        // to this lookup alone.
        game.clear_requests();
        game.set_handler([&](const Uri& uri, const MaybeParams&) { return FakeSession::page_from(uri.path_and_query(), c.reply); });
        EXPECT_EQ(lookup_player_id("Some One", ref), c.want) << c.reply;
        auto requests = game.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The chat command "/whois Some One" travels form-encoded, with the slash as %2F and
        // spaces as plus signs.
        EXPECT_EQ(requests[0].uri.text(), "/submitnewchat.php?pwd=pwd123&graf=%2Fwhois+Some+One");
        EXPECT_FALSE(requests[0].reload);
    }
    // The page holds exactly one valid link, yet the lookup must fail: the path it was answered
    // from decides before the text does.
    game.set_handler([&](const Uri&, const MaybeParams&) { return FakeSession::page_from("/login.php", link); });
    EXPECT_EQ(raised([&] { lookup_player_id("Some One", ref); }).kind(), Kind::NotLoggedInException);
}
