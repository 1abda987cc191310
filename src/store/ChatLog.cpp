/*
 * Sorts the messages of a chat reply into the tables of a SQLite log. log_chat_messages parses the
 * reply and hands each entry of its msgs array to handle_chat_message, which picks a table from
 * the fields it can read and queues the insert through queue_chat_row. The insert itself runs
 * later, so an SQL failure shows up on the worker rather than in the caller. start_chat_log builds
 * a queue that creates missing tables each time it opens the file.
 */
#include "store/ChatLog.h"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "base/Console.h"
#include "base/Json.h"
#include "base/Util.h"
#include "base/Globals.h"

namespace grumvale {

namespace {

constexpr std::string_view kCreateChatTables[] = {
    "CREATE TABLE IF NOT EXISTS public(mid INTEGER PRIMARY KEY NOT NULL, time INTEGER NOT NULL, channel TEXT NOT "
    "NULL, playerid INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS private(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time INTEGER NOT NULL, "
    "playerid INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS other(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time INTEGER NOT NULL, msg "
    "TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS unrecognized(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, rawjson TEXT NOT "
    "NULL);",
    "CREATE TABLE IF NOT EXISTS oldchat(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, text TEXT NOT NULL);",
};

constexpr std::string_view kInsertPrivate = "INSERT INTO private(time, playerid, msg, rawjson) VALUES(?, ?, ?, ?);";
// mid is the primary key, so a message that comes again under a stored mid is ignored and the
// first row stays; the other tables number their own rows and keep repeats.
constexpr std::string_view kInsertPublic =
    "INSERT OR IGNORE INTO public(mid, time, channel, playerid, msg, rawjson) VALUES(?, ?, ?, ?, ?, ?);";
constexpr std::string_view kInsertOther = "INSERT INTO other(time, msg, rawjson) VALUES(?, ?, ?);";
constexpr std::string_view kInsertUnrecognized = "INSERT INTO unrecognized(rawjson) VALUES(?);";
constexpr std::string_view kInsertOldchat = "INSERT INTO oldchat(text) VALUES(?);";

// The action runs later on another thread: it owns params but holds sql only as a view, so the
// text must outlive the queued action, as the constants above do.
void queue_chat_row(const RefType& ref, std::string_view sql, std::vector<DbParam> params) {
    ref_chatlog_enqueue(ref, [sql, params = std::move(params)](SqliteDb& db) { db_exec(db, sql, params); });
}

// A number member: a JSON number rounded to the nearest integer (halves to even), or a string that
// reads as a whole decimal integer. Anything else, or a value beyond 64 bits, is unreadable.
std::optional<std::string> number_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    const Json& value = *it;
    if (value.is_number()) {
        auto n = json_integer(value);
        return n ? std::optional<std::string>(std::to_string(*n)) : std::nullopt;
    }
    // Both 42 and "42" give the text 42, which SQLite converts to an integer when it goes into an
    // INTEGER column.
    if (value.is_string()) {
        if (auto n = read_maybe_integer(value.get_ref<const std::string&>())) return std::to_string(*n);
    }
    return std::nullopt;
}

std::optional<std::string> text_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> sender(const Json& message) {
    auto who = message.find("who");
    if (who == message.end() || !who->is_object()) return std::nullopt;
    return number_member(*who, "id");
}

void log_unrecognized(const RefType& ref, std::string rawjson) {
    console_line("WARNING: unrecognized chat type");
    queue_chat_row(ref, kInsertUnrecognized, {std::move(rawjson)});
}

void handle_chat_message(const RefType& ref, const Json& message) {
    if (!message.is_object()) {
        console_line("WARNING: unrecognized chat message");
        return;
    }
    std::string rawjson = json_text(message);
    std::optional<std::string> type = text_member(message, "type");
    // Without a text type the message goes to unrecognized, even if time and msg are readable.
    if (!type) return log_unrecognized(ref, std::move(rawjson));
    auto time = number_member(message, "time");
    auto msg = text_member(message, "msg");
    auto who = sender(message);
    if (*type == "private" && time && msg && who) {
        return queue_chat_row(ref, kInsertPrivate, {time, who, msg, std::move(rawjson)});
    }
    // A public message that lacks mid or channel falls through: with time 100 and msg hi it lands
    // in other as (100, hi, rawjson). rawjson is moved only in a branch that returns, so it is
    // still whole for the next one.
    if (*type == "public" && time && msg && who) {
        auto mid = number_member(message, "mid");
        auto channel = text_member(message, "channel");
        if (mid && channel) return queue_chat_row(ref, kInsertPublic, {mid, time, channel, who, msg, std::move(rawjson)});
    }
    if (time && msg) return queue_chat_row(ref, kInsertOther, {time, msg, std::move(rawjson)});
    log_unrecognized(ref, std::move(rawjson));
}

}  // namespace

void create_chat_log_tables(SqliteDb& db) {
    for (std::string_view statement : kCreateChatTables) db_exec(db, statement);
}

DbQueue start_chat_log() {
    auto table = std::make_shared<DbWorkerTable>("sqlite3 chatlog", "grv:chatlogchan", "", create_chat_log_tables);
    // Opened now, so that a start that cannot write the chat log fails.
    table->with_file(kChatLogFileName, [](SqliteDb&) {});
    // The lambda shares ownership of the table, which keeps it alive as long as a copy of the
    // queue exists.
    return [table](DbAction action) { table->with_file(kChatLogFileName, std::move(action)); };
}

void log_chat_messages(const RefType& ref, std::string_view reply) {
    try {
        Json decoded = parse_json(reply);
        auto msgs = decoded.is_object() ? decoded.find("msgs") : decoded.end();
        if (msgs != decoded.end() && msgs->is_array()) {
            for (const Json& message : *msgs) {
                // Caught per message, so one failure neither stops the rest nor sends the whole
                // reply to oldchat beside rows already queued.
                try {
                    handle_chat_message(ref, message);
                } catch (const std::exception& e) {
                    console_line(std::string("ERROR: handle_msg exception: ") + e.what());
                }
            }
            // An empty msgs array also ends here and stores nothing.
            return;
        }
    } catch (const std::exception&) {
        // Unreadable as a chat reply: kept whole below.
    }
    queue_chat_row(ref, kInsertOldchat, {std::string(reply)});
}

}  // namespace grumvale
