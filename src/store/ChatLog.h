#pragma once
// The chat log: every chat message that passes through the proxy, sorted by kind into the tables of
// one SQLite database. The statements run on the chat-log worker thread; the functions here only
// queue them.
#include <string_view>

#include "base/FileNames.h"
#include "base/Context.h"
#include "store/Database.h"
#include "store/DbWorkers.h"

namespace grumvale {

// Creates the tables public, private, other, unrecognized and oldchat (in this order) if missing.
void create_chat_log_tables(SqliteDb& db);
// Opens the chat log database (a failure reaches the caller) and gives the chat-log worker's queue.
// Like the character databases, the file closes once idle and opens again for the next message.
DbQueue start_chat_log();

// Classifies the messages of one chat reply and queues one INSERT per stored row for the chat-log
// worker (ref_chatlog_enqueue); returns once every row is queued. A reply that cannot be read goes
// whole to oldchat.
void log_chat_messages(const RefType& ref, std::string_view reply);

}  // namespace grumvale
