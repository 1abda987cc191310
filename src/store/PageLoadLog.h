#pragma once
// The page-load log: one row per processed page in the table pageloads, one SQLite database per
// character and ascension. The statements run on the database's worker thread; the functions here
// only queue them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/FileNames.h"
#include "base/Context.h"
#include "base/Util.h"
#include "store/Database.h"
#include "store/State.h"

namespace grumvale {

// One processed page, the fields in the order of the pageloads columns.
struct LogItem {
    TimePoint time;                         // when the page load began (shown in local time)
    StatusOutcome statusbefore;             // the API status before the page
    StatusOutcome statusafter;              // the status reloaded behind the page
    std::optional<StateSets> statebefore;   // the session's state before the script ran
    std::optional<StateSets> stateafter;    // the state after the process-page script
    std::string sessionid{};                // filled by log_page_result from the context
    Uri requestedurl;                // requested by the browser or a script
    MaybeParams parameters;                 // the form parameters
    Uri retrievedurl;                // the URI of the page actually received
    std::string pagetext;                   // the page bytes as received
};

// Creates the pageloads table if it does not exist; run once when a page-load database is opened.
void create_pageloads_table(SqliteDb& db);

// The state columns' text: the character, ascension and day sets as a list of (name, fromList) pairs.
std::string show_state_snapshot(const StateSets& sets);
// The ten column texts of an item, in column order, an absent text being NULL. The URLs and the
// parameters are in their log forms: secret values masked, long names and values cut to a prefix. InternalError "Invalid state while logging" when a state snapshot is absent.
std::vector<DbParam> pageload_row(const LogItem& item);
// The same, taking the page text over instead of copying it.
std::vector<DbParam> pageload_row(LogItem&& item);

// Queues the row of one processed page (print_log_msg), its sessionid taken from the context (the
// caller leaves it empty). Needs the session's loaded state: with state_ok false it prints "State
// invalid while logging and trying to get session state" and raises the internal error of
// loaded_state_ref; nothing is queued on any failure.
void log_page_result(const RefType& ref, LogItem item);
// Queues the INSERT of the item's row for the worker of the page-load database that the item's status
// after names (its status before when the load behind the page failed) and returns at once. The row
// is made before queuing, so a conversion failure reaches the caller and nothing is queued.
void print_log_msg(const RefType& ref, const LogItem& item);
void print_log_msg(const RefType& ref, LogItem&& item);

}  // namespace grumvale
