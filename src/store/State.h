#pragma once
// Per-character state: the named state sets scripts read and write, their state database, their copy
// on the game server and the chat state files.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Context.h"
#include "game/Api.h"

namespace grumvale {

// A state set: text names to text values in name order (character-code order).
using StateSet = std::map<std::string, std::string>;

// The moment of play a loaded state belongs to; any change makes the loaded sets stale.
struct StateIdentity {
    std::string character_name;
    std::int64_t ascension_number = 0;
    std::int64_t days_this_run = 0;
    std::string session_id;
    bool operator==(const StateIdentity&) const = default;
};

// The in-memory sets, in this order; fight values live in the day set under "fight." names.
struct StateSets {
    StateSet request;
    StateSet session;
    StateSet character;
    StateSet ascension;
    StateSet day;
    bool operator==(const StateSets&) const = default;
};

// The session's loaded state: held whole in SessionDataType::loaded_state.
struct LoadedState {
    StateIdentity identity;
    StateSets sets;
};

// ---------------------------------------------------------------------------------------------
// Sets, identity and table names

// One API status and session id, taken once on the caller's side: the identity and every table name
// of one state operation come from it, so the loaded sets and the rows written belong to the same
// day, and no database action ever waits for a status load.
struct StateScope {
    ApiInfo info;
    std::optional<std::string> session_id;  // absent without a PHPSESSID cookie

    // An error without a session id.
    StateIdentity identity() const;
    // "ascension_<n>", "character", "day_<n>_<d>", "session_<n>_<d>_<session id>"; InternalError
    // "Invalid state table type: <set>" for any other set (also "request" and "fight").
    std::string table_name(const std::string& set) const;
};

// The session's API status (may wait for a pending load and raise its failure) and session id.
StateScope state_scope(const RefType& ref);
// The identity of the request: character, ascension and day of the session's API status and the
// session id of its cookie (an error without a PHPSESSID cookie). May wait for a pending status load.
StateIdentity getSessionId(const RefType& ref);
// The table of a set for the session's current API status (StateScope::table_name).
std::string stateTableName(const RefType& ref, const std::string& set);
// ("day", "fight." + name) for the set "fight", the pair unchanged otherwise.
std::pair<std::string, std::string> fightKey(const std::string& set, const std::string& name);

// The text form of a set is the display form show_from_list writes. Reads exactly one, followed by
// nothing or one line feed; nothing for any other text. A name given twice takes the later value.
std::optional<StateSet> readStateSet(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The state database

// The loaded sets of the request's session, loaded from the character's state database first when
// the identity changed (which also empties the session's Lua instance cache).
StateSets loadState(const RefType& ref);
// Replaces the character, ascension and day tables by the loaded sets in one transaction (rolled
// back on failure, so the tables keep their rows); returns when the database work is done.
void storeLoadedStateInDb(const RefType& ref);

// ---------------------------------------------------------------------------------------------
// Reading and writing values. All fail with InternalError "Invalid state while trying to read" unless
// the context's state is valid. Writes change memory at once and queue their statement without
// waiting; each is atomic against other writers of the same session.

std::optional<std::string> getState(const RefType& ref, const std::string& set, const std::string& name);
void setState(const RefType& ref, const std::string& set, const std::string& name, const std::string& value);
void unsetState(const RefType& ref, const std::string& set, const std::string& name);
// unsetState for the empty value, setState otherwise.
void setOrUnsetState(const RefType& ref, const std::string& set, const std::string& name, const std::string& value);
// Deletes every fight value.
void resetFightState(const RefType& ref);
// After a write of (set, name): the server copy for the sets it holds, then the turn of the change.
void writeStateRow(const RefType& ref, const std::string& set, const std::string& name);

// ---------------------------------------------------------------------------------------------
// The copy on the game server ("grumvale state" in the action-bar data)

// {"character":{"name","state"},"ascension":{"ascension","state"},"day":{"ascension-day","state"},
//  "timestamp":{"turnsplayed"}}, every value a string; fight values left out.
Json makeServerStateJson(const RefType& ref);
// Stores the copy unless the three sets equal what this process stored last.
void storeServerState(const RefType& ref, const std::string& reason);
// Takes over what the server copy allows and writes it to the database; gives the list of sets
// taken (["character",...]), or nothing when the action-bar data holds no copy.
std::optional<std::string> fetchServerState(const RefType& ref);
// Takes the sets over from a copy as far as its turn, name, ascension and day allow; gives the
// names taken, or ["Nothing"].
std::vector<std::string> loadServerState(const RefType& ref, const Json& copy);

// ---------------------------------------------------------------------------------------------
// Chat state files: one set per character in the state directory, read and written whole. A file
// name that would leave the directory fails with InternalError and touches no file (path_for_kind).

// The set in the file; the empty set (with a console line) when the file does not exist.
StateSet readStateFile(const std::string& file_name);
// Replaces the file by the text form of the set (through a temporary file).
void writeStateFile(const std::string& file_name, const StateSet& set);
// Reads, changes and writes back the file while no other change of the same file runs; gives the
// set written. This is how a single value is changed.
StateSet changeStateFile(const std::string& file_name, const std::function<void(StateSet&)>& change);

}  // namespace grumvale
