/*
 * Turns page loads and chat replies into rows for SQLite logs. A page load is checked against its
 * session and made into a complete row on the calling thread; an action holding the row is then
 * handed over for the database. A chat reply is parsed and split into messages, and the fields
 * that can be read decide which table a message goes to, while a reply without a message list is
 * kept whole. The inserts rely on their tables, so the create functions must have run on a handle
 * before it gets an insert.
 */
#include "store/LogDatabases.h"

#include <cmath>
#include <limits>

#include "base/Console.h"
#include "base/Json.h"
#include "base/Show.h"
#include "base/Log.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Page-load log

namespace {

constexpr std::string_view kCreatePageloads =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

// The ten placeholders are bound by position, in the order pageload_row pushes its values. idx is
// left out, so SQLite assigns it.
constexpr std::string_view kInsertPageload =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// A status that holds no value becomes NULL, which the two status columns allow.
DbParam status_column(const StatusOutcome& status) {
    if (const Json* value = status.value()) return json_text(*value);
    return std::nullopt;
}

// A missing snapshot raises instead of becoming NULL, so such a page load gets no row.
std::string state_column(const std::optional<StateSets>& sets) {
    if (!sets) throw InternalError("Invalid state while logging");
    return show_state_snapshot(*sets);
}

void append_named_set(std::string& out, std::string_view name, const StateSet& set) {
    out += '(';
    append_show_string(out, name);
    out += ',';
    out += show_from_list(set);
    out += ')';
}

}  // namespace

// The name "Ann" with ascension 12 gives "Ann-12.ascension-log.sqlite3".
std::string pageload_db_file_name(const std::string& character_name, std::int64_t ascension_number) {
    return character_name + "-" + std::to_string(ascension_number) + ".ascension-log.sqlite3";
}

void create_pageloads_table(sqlite3* db) { db_exec(db, kCreatePageloads); }

// The result is one bracketed list of three pairs, in the fixed order character, ascension, day,
// with no spaces added between them.
std::string show_state_snapshot(const StateSets& sets) {
    std::string out = "[";
    append_named_set(out, "character", sets.character);
    out += ',';
    append_named_set(out, "ascension", sets.ascension);
    out += ',';
    append_named_set(out, "day", sets.day);
    out += ']';
    return out;
}

// Builds the values for kInsertPageload. The pushes must keep that statement's column order, since
// a swap of two text values would be stored without an error.
std::vector<DbParam> pageload_row(const LogItem& item) {
    std::vector<DbParam> row;
    row.reserve(10);
    row.emplace_back(show_local_time(item.time));
    row.push_back(status_column(item.statusbefore));
    row.push_back(status_column(item.statusafter));
    row.emplace_back(state_column(item.statebefore));
    row.emplace_back(state_column(item.stateafter));
    row.emplace_back(item.sessionid);
    row.emplace_back(item.requestedurl.display());
    // Password fields are masked here, before the row is queued, so the action carries only the
    // masked text. Absent parameters become NULL; a present but empty list is still stored as
    // text.
    if (item.parameters) {
        row.emplace_back(show_pairs(mask_password_fields(*item.parameters)));
    } else {
        row.emplace_back(std::nullopt);
    }
    row.emplace_back(item.retrievedurl.display());
    row.emplace_back(item.pagetext);
    return row;
}

void log_page_result(const RefType& ref, StatusOutcome statusbefore, TimePoint loadtime,
                     std::optional<StateSets> statebefore, Uri requestedurl, MaybeParams parameters,
                     Uri retrievedurl, std::string pagetext, StatusOutcome statusafter,
                     std::optional<StateSets> stateafter) {
    // An invalid state is only reported here; the next check decides whether logging goes on.
    if (!state_valid(ref)) console_line("State invalid while logging and trying to get session state");
    // Refuses to log for a session whose state was never loaded (raises when state_ok is false).
    if (!loaded_state_ref(ref).get()) throw InternalError("Invalid state while trying to read");
    std::optional<std::string> sessionid = ref_session_id(ref);
    if (!sessionid) throw InternalError("No session id while logging");
    // The values go in by position. The two statuses share a type, as do the two states and the
    // two addresses, so exchanging a pair would still compile.
    LogItem item{loadtime,
                 std::move(statusbefore),
                 std::move(statusafter),
                 std::move(statebefore),
                 std::move(stateafter),
                 std::move(*sessionid),
                 std::move(requestedurl),
                 std::move(parameters),
                 std::move(retrievedurl),
                 std::move(pagetext)};
    print_log_msg(ref, item);
}

void print_log_msg(const RefType& ref, const LogItem& item) {
    // The row is built while the lambda is being made, before ref_with_logdb is called. A raise
    // from pageload_row therefore reaches the caller with nothing queued, and the action owns its
    // data and does not refer to item.
    ref_with_logdb(ref, [row = pageload_row(item)](sqlite3* db) { db_exec(db, kInsertPageload, row); });
}

// ---------------------------------------------------------------------------------------------
// Chat log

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
// mid comes from the message and is the primary key, so a message delivered again is skipped: if
// mid 500 arrives twice, the first row stays and no error is raised.
constexpr std::string_view kInsertPublic =
    "INSERT OR IGNORE INTO public(mid, time, channel, playerid, msg, rawjson) VALUES(?, ?, ?, ?, ?, ?);";
constexpr std::string_view kInsertOther = "INSERT INTO other(time, msg, rawjson) VALUES(?, ?, ?);";
constexpr std::string_view kInsertUnrecognized = "INSERT INTO unrecognized(rawjson) VALUES(?);";
constexpr std::string_view kInsertOldchat = "INSERT INTO oldchat(text) VALUES(?);";

// sql is captured as a view, not a copy, so its text must outlive the queued action; the constants
// above do. The parameters are moved into the action.
void queue_chat_row(const RefType& ref, std::string_view sql, std::vector<DbParam> params) {
    ref_chatlog_enqueue(ref, [sql, params = std::move(params)](sqlite3* db) { db_exec(db, sql, params); });
}

// A number member: a JSON number rounded to the nearest integer (halves to even), or a string that
// reads as a whole decimal integer. Anything else, or a value beyond 64 bits, is unreadable.
std::optional<std::string> number_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    const Json& value = *it;
    // Unsigned values are tested first because is_number_integer holds for them too.
    // 9223372036854775808 is one past the signed maximum and is refused here instead of wrapping
    // to a negative number.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::to_string(n);
    }
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) {
        // The default rounding mode rounds a half to the even neighbour.
        double rounded = std::nearbyint(value.get<double>());
        // The upper bound is exclusive because 2^63 does not fit a signed 64-bit integer, while
        // -2^63 does. The negated form also refuses NaN, for which both comparisons are false.
        // Within range, 2.5 gives "2" and 3.5 gives "4".
        if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) return std::nullopt;
        return std::to_string(static_cast<std::int64_t>(rounded));
    }
    if (value.is_string()) {
        if (auto n = read_maybe_integer(value.get_ref<const std::string&>())) return std::to_string(*n);
    }
    return std::nullopt;
}

// A value of another type counts as missing and is not converted; an empty string counts as
// present.
std::optional<std::string> text_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// {"who":{"id":"42"}} gives "42", while a bare {"who":42} gives nothing.
std::optional<std::string> sender(const Json& message) {
    auto who = message.find("who");
    if (who == message.end() || !who->is_object()) return std::nullopt;
    return number_member(*who, "id");
}

void log_unrecognized(const RefType& ref, std::string rawjson) {
    console_line("WARNING: unrecognized chat type");
    queue_chat_row(ref, kInsertUnrecognized, {std::move(rawjson)});
}

// Tries the most specific table first and falls through when a needed field is unreadable. A
// public message with time, msg and sender but no mid ends in other; without a readable time it
// ends in unrecognized. rawjson is moved only in a branch that returns, so it is still intact for
// the later ones.
void handle_chat_message(const RefType& ref, const Json& message) {
    // A list element that is not an object is reported and gets no row.
    if (!message.is_object()) {
        console_line("WARNING: unrecognized chat message");
        return;
    }
    std::string rawjson = json_text(message);
    std::optional<std::string> type = text_member(message, "type");
    if (!type) return log_unrecognized(ref, std::move(rawjson));
    auto time = number_member(message, "time");
    auto msg = text_member(message, "msg");
    auto who = sender(message);
    if (*type == "private" && time && msg && who) {
        return queue_chat_row(ref, kInsertPrivate, {time, who, msg, std::move(rawjson)});
    }
    if (*type == "public" && time && msg && who) {
        auto mid = number_member(message, "mid");
        auto channel = text_member(message, "channel");
        if (mid && channel) return queue_chat_row(ref, kInsertPublic, {mid, time, channel, who, msg, std::move(rawjson)});
    }
    if (time && msg) return queue_chat_row(ref, kInsertOther, {time, msg, std::move(rawjson)});
    log_unrecognized(ref, std::move(rawjson));
}

}  // namespace

void create_chat_log_tables(sqlite3* db) {
    for (std::string_view statement : kCreateChatTables) db_exec(db, statement);
}

SqliteDb open_chat_log() {
    SqliteDb db = open_db("sqlite3 chatlog", kChatLogFileName);
    create_chat_log_tables(db.get());
    return db;
}

void log_chat_messages(const RefType& ref, std::string_view reply) {
    try {
        Json decoded = parse_json(reply);
        // For a reply that is not an object, end() stands in for a failed search, so the test
        // below is false and the reply is kept whole.
        auto msgs = decoded.is_object() ? decoded.find("msgs") : decoded.end();
        if (msgs != decoded.end() && msgs->is_array()) {
            for (const Json& message : *msgs) {
                // Catching per message lets the rest of the list go on. Without it, one failure
                // would reach the outer handler, and the whole reply would be stored in oldchat
                // beside rows already queued from it.
                try {
                    handle_chat_message(ref, message);
                } catch (const std::exception& e) {
                    console_line(std::string("ERROR: handle_msg exception: ") + e.what());
                }
            }
            return;
        }
    } catch (const std::exception&) {
        // Unreadable as a chat reply: kept whole below.
    }
    // Also reached by valid JSON without a msgs array; an empty array returns earlier and stores
    // nothing. The text is copied because the action may run after the caller's buffer is gone.
    queue_chat_row(ref, kInsertOldchat, {std::string(reply)});
}

}  // namespace grumvale
