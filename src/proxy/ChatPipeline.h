#pragma once
// The chat pipeline: the handler the concurrent dispatcher runs, each request on a thread of its own,
// for chat polling, chat submission and the favicon. It relays the request through the session's
// concurrent channel without loading API status or state, logs chat traffic to the chat database and
// lets the send-chat, sent-chat and chat scripts see or change it.
#include <string>

#include "base/Context.h"
#include "http/Message.h"

namespace grumvale {

// What a send-chat script's answer begins with when it replaces the message: the rest is the new
// "graf" of the request.
inline constexpr std::string_view kSendChatPrefix = "//grumvale:sendgraf:";

// The chat handler: (request URI, form parameters, incoming context) to the JSON response. A relay
// that fails raises its failure.
Response handle_chat_request(const Uri& uri, const MaybeParams& form, const RefType& incoming);

// The request URI with every "graf" query parameter set to the message, the query rebuilt in form
// encoding. InternalError for a URI without a query.
Uri with_chat_message(const Uri& uri, const std::string& message);

}  // namespace grumvale
