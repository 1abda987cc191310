/*
 * Relays chat requests to the game and lets scripts step in before or after the relay. The handler
 * first switches a copy of the context to the raw page functions, so the relay fetches without
 * running the page script, then chooses by path. A submission asks its script before sending; a
 * poll shows its script the reply. Script failures are printed and the chat goes on, while relay
 * failures reach the caller.
 */
#include "proxy/ChatPipeline.h"

#include <utility>
#include <variant>

#include "base/Console.h"
#include "base/Log.h"
#include "base/Util.h"
#include "proxy/ContextBuilding.h"
#include "proxy/Server.h"
#include "proxy/Responses.h"
#include "script/Runners.h"
#include "store/ChatLog.h"
#include "game/Requests.h"

namespace grumvale {

namespace {

// Only the body and the URI of a game reply are passed on; its own headers are left behind in
// favour of these two.
Response chat_response(std::string body, const Uri& uri) {
    return make_plain_response(std::move(body), uri,
                               {{"Content-Type", "application/json; charset=UTF-8"}, {"Cache-Control", "no-cache"}});
}

PageTriple relay(const RefType& ref, const Uri& uri, const MaybeParams& form) {
    return ref_processpage(ref, uri, form).page;
}

Response submit_chat(const RefType& ref, const Uri& uri, const MaybeParams& form) {
    // The original request is the fallback: it is sent unchanged when the script fails or answers
    // with an empty text.
    Uri target = uri;
    lua::ScriptText sent = lua::run_sendchat_script(ref, uri, joined_params({uri_params(uri), form}));
    if (auto* failure = std::get_if<lua::ScriptFailure>(&sent)) {
        console_line("sendchat error: " + failure->message + "\n" + failure->traceback);
    } else {
        const std::string& answer = std::get<std::string>(sent);
        if (answer.starts_with(kSendChatPrefix)) {
            // An answer "//grumvale:sendgraf:hello" sends "hello" as the message; the prefix alone
            // sends an empty one.
            target = with_chat_message(uri, answer.substr(kSendChatPrefix.size()));
        } else if (!answer.empty()) {
            // The script answers in the server's place: nothing is sent or logged.
            return chat_response(answer, uri);
        }
    }
    PageTriple reply = relay(ref, target, form);
    // The log and the sent-chat script both read the body, so it may be moved into the response
    // only after them.
    log_chat_messages(ref, reply.body);
    lua::run_sentchat_script(ref, reply.body);
    return chat_response(std::move(reply.body), reply.uri);
}

Response poll_chat(const RefType& ref, const Uri& uri, const MaybeParams& form) {
    PageTriple reply = relay(ref, uri, form);
    // Logging comes before the chat script, so the database gets the game's text and not the
    // script's version of it.
    log_chat_messages(ref, reply.body);
    lua::ScriptText shown = lua::run_chat_script(ref, uri, reply.uri, reply.body,
                                                 joined_params({uri_params(uri), uri_params(reply.uri), form}));
    if (auto* failure = std::get_if<lua::ScriptFailure>(&shown)) {
        console_line("chat error: " + failure->message + "\n" + failure->traceback);
        // The body is still whole here, so a broken script costs the player its changes but not
        // the chat itself.
        return chat_response(std::move(reply.body), reply.uri);
    }
    return chat_response(std::get<std::string>(std::move(shown)), reply.uri);
}

}  // namespace

Uri with_chat_message(const Uri& uri, const std::string& message) {
    std::optional<Params> pairs = uri_params(uri);
    if (!pairs)
        throw InternalError("The send-chat script replaced the message of a chat request without a query: " +
                            log_display(uri));
    // For "?graf=hi&j=1" and the message "yo" the query becomes "?graf=yo&j=1". Order and other
    // pairs stay; without a "graf" pair the message is not added.
    for (auto& [name, value] : *pairs) {
        if (name == "graf") value = message;
    }
    Uri rewritten = uri;
    rewritten.query = "?" + form_encode_pairs(*pairs);
    return rewritten;
}

Response handle_chat_request(const Uri& uri, const MaybeParams& form, const RefType& incoming) {
    RefType ref = incoming;
    // This must precede every relay: the incoming context may carry page functions that would run
    // the page script and write a page-load row for chat.
    ref.processingstuff = chat_processing();
    if (uri.path == "/submitnewchat.php") return submit_chat(ref, uri, form);
    if (uri.path == "/newchatmessages.php") return poll_chat(ref, uri, form);
    PageTriple reply = relay(ref, uri, form);
    return chat_response(std::move(reply.body), reply.uri);
}

}  // namespace grumvale
