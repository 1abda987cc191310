/*
 * Turns one processed page into ten column texts and queues them as a single INSERT for the
 * page-load database. log_page_result checks that the session has a loaded state and an id, puts
 * the id in the item and passes it to print_log_msg. That builds the whole row on the calling
 * thread through pageload_row, then hands ref_with_logdb an action that owns it. The table
 * definition, the INSERT and the row builder share one column order and must change together.
 */
#include "store/PageLoadLog.h"

#include "base/Console.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/Masking.h"
#include "base/Show.h"
#include "base/Session.h"

namespace grumvale {

namespace {

constexpr std::string_view kCreatePageloads =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

// The placeholders are bound by position, so this list follows the order in which row_before_page
// fills the row, with pagetext last. idx is left out because SQLite assigns it.
constexpr std::string_view kInsertPageload =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// A status without a value becomes NULL and the row is still built, whereas a missing state
// snapshot throws in state_column.
DbParam status_column(const StatusOutcome& status) {
    if (const Json* value = status.value()) return json_text(*value);
    return std::nullopt;
}

void require_snapshot(const std::optional<StateSets>& sets) {
    if (!sets) throw InternalError("Invalid state while logging");
}

std::string state_column(const std::optional<StateSets>& sets) {
    require_snapshot(sets);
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

void create_pageloads_table(SqliteDb& db) { db_exec(db, kCreatePageloads); }

// The session and request sets are left out; load_sets can put the pwd token in the session set.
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

namespace {

// Every column but the page text, which the callers add (copied or moved).
std::vector<DbParam> row_before_page(const LogItem& item) {
    std::vector<DbParam> row;
    // Nine columns are added here and the caller appends the tenth, so the vector does not
    // reallocate.
    row.reserve(10);
    row.emplace_back(show_local_time(item.time));
    row.push_back(status_column(item.statusbefore));
    row.push_back(status_column(item.statusafter));
    row.emplace_back(state_column(item.statebefore));
    row.emplace_back(state_column(item.stateafter));
    row.emplace_back(item.sessionid);
    row.emplace_back(masked_display(item.requestedurl));
    if (item.parameters) {
        row.emplace_back(show_pairs(logged_fields(*item.parameters)));
    } else {
        row.emplace_back(std::nullopt);
    }
    row.emplace_back(masked_display(item.retrievedurl));
    return row;
}

}  // namespace

std::vector<DbParam> pageload_row(const LogItem& item) {
    std::vector<DbParam> row = row_before_page(item);
    row.emplace_back(item.pagetext);
    return row;
}

std::vector<DbParam> pageload_row(LogItem&& item) {
    // Only reads the item, so the page text is still intact when it is moved out below.
    std::vector<DbParam> row = row_before_page(item);
    row.emplace_back(std::move(item.pagetext));
    return row;
}

void log_page_result(const RefType& ref, LogItem item) {
    if (!state_valid(ref)) console_line("State invalid while logging and trying to get session state");
    // Refuses to log for a session whose state was never loaded (raises when state_ok is false).
    if (!loaded_state_ref(ref).loaded_state()) throw InternalError("Invalid state while trying to read");
    std::optional<std::string> sessionid = ref_session_id(ref);
    if (!sessionid) throw InternalError("No session id while logging");
    item.sessionid = std::move(*sessionid);
    print_log_msg(ref, std::move(item));
}

namespace {

// The status that names the row's file: the one loaded behind the page when that load succeeded (the
// page that ends an ascension belongs to the new one), else the one before it.
const Json& naming_status(const LogItem& item) {
    if (const Json* after = item.statusafter.value()) return *after;
    return item.statusbefore.get();
}

}  // namespace

void print_log_msg(const RefType& ref, const LogItem& item) {
    // The capture is evaluated before ref_with_logdb is entered, and the action owns the row, so
    // the item need not outlive this call.
    ref_with_logdb(ref, naming_status(item), [row = pageload_row(item)](SqliteDb& db) { db_exec(db, kInsertPageload, row); });
}

void print_log_msg(const RefType& ref, LogItem&& item) {
    // A copy, because naming_status returns a reference into the item, which the next statement
    // gives away.
    const Json status = naming_status(item);
    ref_with_logdb(ref, status, [row = pageload_row(std::move(item))](SqliteDb& db) { db_exec(db, kInsertPageload, row); });
}

}  // namespace grumvale
