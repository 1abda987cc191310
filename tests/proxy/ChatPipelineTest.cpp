/*
 * Drives handle_chat_request with Lua scripts and a fake game server, and checks what reaches the
 * server and what goes back to the client. A submitted message passes sendchat.lua first, which
 * can reword it, answer it locally or fail and let it through; a poll goes to the server first,
 * and its body then passes chat.lua. The offline test builds its own context, since it needs a
 * server that cannot be reached.
 */
#include "proxy/ChatPipeline.h"

#include <gtest/gtest.h>

#include "base/Util.h"
#include "base/Globals.h"
#include "base/Session.h"
#include "support/PipelineFixture.h"

using namespace grumvale;
using namespace grumvale::test;

namespace {

const HeaderList kJsonHeaders = {{"Content-Type", "application/json; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

class ChatPipeline : public PipelineTest {
protected:
    // The poll answer is deliberately not JSON, so the tests can follow it as plain text through
    // the script and into the log.
    ChatPipeline() {
        game.on("/newchatmessages.php", [](const GameRequest&) { return Reply::with_length(200, "not chat json"); });
    }
    Response chat(const std::string& uri, const MaybeParams& form = std::nullopt) {
        return handle_chat_request(mkuri(uri), form, incoming("w"));
    }
    // Counts the submissions that reached the server; 0 means the message was answered locally.
    int submits() {
        int n = 0;
        for (const auto& request : game.requests()) n += request.target.starts_with("/submitnewchat.php");
        return n;
    }
    bool printed(const std::string& start) {
        for (const auto& line : console())
            if (line.starts_with(start)) return true;
        return false;
    }
};

TEST(ChatMessageRewrite, ReplacesEveryGrafAndKeepsTheRest) {
    struct Case {
        const char* uri;
        const char* message;
        const char* want;
    };
    // The new text is encoded for a query, so its own '&' and '=' cannot start another parameter.
    // Order, other parameters, host and fragment stay, and a query with no graf comes back
    // unchanged.
    const Case cases[] = {
        {"/submitnewchat.php?graf=hi&pwd=x", "new text", "/submitnewchat.php?graf=new+text&pwd=x"},
        {"/submitnewchat.php?pwd=x&graf=a&j=1&graf=b", "a&b=c/\xc3\xbc",
         "/submitnewchat.php?pwd=x&graf=a%26b%3Dc%2F%C3%BC&j=1&graf=a%26b%3Dc%2F%C3%BC"},
        {"http://game.example/submitnewchat.php?graf=1#end", "2", "http://game.example/submitnewchat.php?graf=2#end"},
        {"/submitnewchat.php?pwd=x", "t", "/submitnewchat.php?pwd=x"},
    };
    for (const Case& c : cases) EXPECT_EQ(with_chat_message(mkuri(c.uri), c.message).text(), c.want) << c.uri;
    // A missing query is an error, unlike a query that merely lacks graf.
    try {
        with_chat_message(mkuri("/submitnewchat.php"), "t");
        ADD_FAILURE() << "a URI without a query was rewritten";
    } catch (const GrumvaleException& e) {
        EXPECT_EQ(e.kind(), GrumvaleException::Kind::InternalError);
        EXPECT_NE(e.message().find("without a query"), std::string::npos) << e.message();
    }
}

TEST_F(ChatPipeline, SendChatPrefixRewritesTheMessage) {
    // The text after the prefix replaces "hello" as the message sent on.
    write_script("sendchat.lua", "return function(args) return '//grumvale:sendgraf:/me waves' end");
    // Fails on purpose: the reply must still be a 200.
    write_script("sentchat.lua", "return function(args) error('ignored') end");
    Response response = chat("/submitnewchat.php?graf=hello&pwd=pwd123&j=1");
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(response.headers, kJsonHeaders);
    EXPECT_EQ(game.chat_messages(), std::vector<std::string>{"/me waves"});
}

TEST_F(ChatPipeline, SendChatAnswerReplacesTheServer) {
    // An answer without the sendgraf prefix is itself the response body.
    write_script("sendchat.lua", "return function(args) return '{\"output\":\"local\"}' end");
    Response response = chat("/submitnewchat.php?graf=hello&pwd=pwd123");
    EXPECT_EQ(response.body, "{\"output\":\"local\"}");
    EXPECT_EQ(response.headers, kJsonHeaders);
    EXPECT_EQ(submits(), 0);
}

TEST_F(ChatPipeline, FailingSendChatLetsTheMessagePass) {
    write_script("sendchat.lua", "return function(args) error('no send') end");
    chat("/submitnewchat.php?graf=hello&pwd=pwd123");
    EXPECT_EQ(game.chat_messages(), std::vector<std::string>{"hello"});
    EXPECT_TRUE(printed("sendchat error: "));
}

TEST_F(ChatPipeline, PollRunsTheChatScriptAndLogs) {
    write_script("chat.lua", "return function(args) return args.text .. '!' end");
    Response response = chat("/newchatmessages.php?lasttime=0");
    EXPECT_EQ(response.body, "not chat json!");
    EXPECT_EQ(response.headers, kJsonHeaders);
    // The poll is logged even though its body cannot be read as chat JSON.
    EXPECT_EQ(rows_of(chatdb, "SELECT * FROM oldchat", 1).size(), 1u);

    write_script("chat.lua", "return function(args) error('no chat') end");
    // Drops the session's loaded Lua instances, so that the rewritten chat.lua is the one that
    // runs next.
    lua::clear_lua_instances(*session());
    // When the script fails, the client gets the server's text unchanged.
    EXPECT_EQ(chat("/newchatmessages.php?lasttime=0").body, "not chat json");
    EXPECT_TRUE(printed("chat error: "));
}

TEST_F(ChatPipeline, FaviconIsRelayedAsJson) {
    game.on("/favicon.ico", [](const GameRequest&) { return Reply::with_length(200, "icon"); });
    Response response = chat("/favicon.ico");
    EXPECT_EQ(response.body, "icon");
    EXPECT_EQ(response.headers, kJsonHeaders);
}

TEST(ChatPipelineOffline, RelayFailureRaisesAndLogsNothing) {
    TempDir dir;
    ScopedEnv env{"GRUMVALE_DIRECTORY", dir.path()};
    ScopedCwd cwd{dir.path()};
    // Port 1 on the loopback address is expected to have no listener, so the relay fails on
    // connecting.
    GameContext context(mkuri("http://127.0.0.1:1/"), GameContext::Options{"PHPSESSID=abc", "w"});
    int logged = 0;
    // Replaces the log queue with a counter, so an attempt to log would show without a database.
    context.fake_session().global()->chatlog_enqueue = [&](DbAction) { ++logged; };
    RefType ref = context.ref();
    ref.processingstuff.reset();
    EXPECT_THROW(handle_chat_request(mkuri("/newchatmessages.php"), std::nullopt, ref), std::exception);
    EXPECT_EQ(logged, 0);
}

}  // namespace
