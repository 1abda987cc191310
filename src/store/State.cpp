#include "store/State.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "game/Api.h"
#include "base/Console.h"
#include "base/FileNames.h"
#include "base/Fd.h"
#include "base/Json.h"
#include "base/KeyedMutex.h"
#include "base/Show.h"
#include "base/Util.h"
#include "base/Log.h"
#include "base/NoDestructor.h"
#include "base/Platform.h"
#include "base/Session.h"
#include "store/Database.h"

namespace grumvale {


namespace {

// Never destroyed: script threads may still write state while the process ends.
const NoDestructor<std::string> kFightPrefixText("fight.");
const NoDestructor<std::string> kTurnsKeyText("turnsplayed last state change");
const std::string& kFightPrefix = *kFightPrefixText;
const std::string& kTurnsKey = *kTurnsKeyText;

std::string create_table_sql(const std::string& table) {
    return "CREATE TABLE IF NOT EXISTS " + table + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}

std::string insert_sql(const std::string& table) {
    return "INSERT OR REPLACE INTO " + table + "(name, value) VALUES(?, ?);";
}

bool is_fight_name(const std::string& name) { return name.compare(0, kFightPrefix.size(), kFightPrefix) == 0; }

GrumvaleException no_state_loaded() { return InternalError("No state loaded for this session"); }

// The in-memory map of a set name, tested in the order ascension, character, day, request, session.
template <typename Sets>
auto& select_set(Sets& sets, const std::string& set) {
    if (set == "ascension") return sets.ascension;
    if (set == "character") return sets.character;
    if (set == "day") return sets.day;
    if (set == "request") return sets.request;
    if (set == "session") return sets.session;
    throw InternalError("Invalid state table type: " + set);
}

void check_set_name(const std::string& set) {
    StateSets probe;
    select_set(probe, set);
}

StateSet without_fight_values(const StateSet& day) {
    StateSet out;
    for (const auto& [name, value] : day) {
        if (!is_fight_name(name)) out.emplace_hint(out.end(), name, value);
    }
    return out;
}

// The loaded state, or the error of a session whose state was never loaded.
std::shared_ptr<const LoadedState> current_state(const SessionDataType& session) {
    auto current = session.loaded_state();
    if (!current) throw no_state_loaded();
    return current;
}

// ---------------------------------------------------------------------------------------------
// Loading

StateSet load_set(const StateScope& scope, SqliteDb& db, const std::string& set) {
    std::string table = scope.table_name(set);
    db_exec(db, create_table_sql(table));
    StateSet values;
    for (const auto& row : db_query(db, "SELECT name, value FROM " + table + ";")) {
        if (row.size() != 2 || !row[0] || !row[1]) throw InternalError("Error loading state from database");
        values[*row[0]] = *row[1];
    }
    return values;
}

// Runs on the database worker: everything it names comes from the scope, so it never waits for a
// status load while other sessions of the character queue behind it.
StateSets load_sets(const StateScope& scope, SqliteDb& db) {
    const ApiInfo& info = scope.info;
    StateSets sets;
    sets.session = load_set(scope, db, "session");
    if (sets.session.find("character") == sets.session.end()) {
        // A session table without the character row was not made by a load of this login: its rows are
        // left in the table and the session starts from the API status.
        console_line("  DB: Retrieving session data...");
        console_line("  DB: retrieved name=" + info.character_name);
        sets.session = StateSet{{"character", info.character_name},
                                {"pwd", info.pwd_token},
                                {"ascension number", std::to_string(info.ascension_number)},
                                {"day", std::to_string(info.days_this_run)}};
    }
    sets.character = load_set(scope, db, "character");
    sets.ascension = load_set(scope, db, "ascension");
    sets.day = load_set(scope, db, "day");
    return sets;
}

// The character, ascension and day tables with the sets to put in them, in this order.
using TableContents = std::vector<std::pair<std::string, StateSet>>;

void replace_tables(SqliteDb& db, const TableContents& tables) {
    db_exec(db, "BEGIN");
    try {
        for (const auto& [table, values] : tables) {
            db_exec(db, create_table_sql(table));
            db_exec(db, "DELETE FROM " + table + ";");
            for (const auto& [name, value] : values) db_exec(db, insert_sql(table), {name, value});
        }
        db_exec(db, "COMMIT");
    } catch (...) {
        // Never leave the tables half replaced, nor the handle inside a transaction for the next action.
        if (sqlite3_get_autocommit(db.get()) == 0) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

// Changes one value (absent: deletes it) in memory and queues its statement, atomically against the
// session's other writers, so that memory and the queue see the writes in the same order.
void change_value(const RefType& ref, const std::string& set_name, const std::string& value_name,
                  const std::optional<std::string>& value) {
    SessionDataType& session = loaded_state_ref(ref);
    auto [set, name] = fightKey(set_name, value_name);
    check_set_name(set);  // an unknown set fails here, before anything changes

    // The table name may wait for a status load: find it before taking the lock. Its failure (always
    // for "request") is raised after the change in memory.
    std::string table;
    std::exception_ptr table_error;
    try {
        table = state_scope(ref).table_name(set);
    } catch (...) {
        table_error = std::current_exception();
    }

    {
        MutexLock lock(session.state_lock);
        auto next = std::make_shared<LoadedState>(*current_state(session));
        auto& values = select_set(next->sets, set);
        if (value) {
            values[name] = *value;
        } else {
            values.erase(name);
        }
        if (!table_error) {
            DbAction action;
            if (value) {
                action = [table, name = name, value = *value](SqliteDb& db) {
                    db_exec(db, create_table_sql(table));
                    db_exec(db, insert_sql(table), {name, value});
                };
            } else {
                action = [table, name = name](SqliteDb& db) {
                    db_exec(db, create_table_sql(table));
                    db_exec(db, "DELETE FROM " + table + " WHERE name = ?;", {name});
                };
            }
            // Queued before memory changes: when no worker takes it, memory stays as the database has it.
            ref_with_statedb(ref, std::move(action));
        }
        session.set_loaded_state(std::move(next));
    }
    if (table_error) std::rethrow_exception(table_error);
    writeStateRow(ref, set, name);
}

// ---------------------------------------------------------------------------------------------
// Server copy

// The three sets of the copy, fight values aside, in one text; equal exactly when they are equal.
std::string copy_summary(const StateSets& sets) {
    return show_from_list(sets.character) + "\n" + show_from_list(sets.ascension) + "\n" +
           show_from_list(without_fight_values(sets.day));
}

Json server_copy(const ApiInfo& info, const StateSets& sets) {
    Json copy = Json::object();
    copy["character"] = Json{{"name", info.character_name}, {"state", show_from_list(sets.character)}};
    copy["ascension"] =
        Json{{"ascension", std::to_string(info.ascension_number)}, {"state", show_from_list(sets.ascension)}};
    copy["day"] = Json{{"ascension-day", std::to_string(info.ascension_number) + "-" + std::to_string(info.days_this_run)},
                       {"state", show_from_list(without_fight_values(sets.day))}};
    copy["timestamp"] = Json{{"turnsplayed", std::to_string(info.turns_played)}};
    return copy;
}

std::string actionbar_fetch_path() {
    return "/actionbar.php?action=fetch&" + client_tag() + "&format=json";
}

// Stores of one session's copy run one at a time, so the copy stored last is never older than the
// summary recorded for it. Sessions live as long as the process, and so do their locks (never freed).
Mutex& server_copy_lock(const SessionDataType* session) {
    static NoDestructor<KeyedMutex<const SessionDataType*>> locks;
    return locks->of(session);
}

// A member of the copy that must be there, as a text.
const std::string& copy_text(const Json& copy, const char* object, const char* member) {
    auto o = copy.find(object);
    if (o == copy.end()) throw InternalError(std::string("Server state copy without \"") + object + "\"");
    auto m = o->find(member);
    if (m == o->end()) throw InternalError(std::string("Server state copy without \"") + object + "\"/\"" + member + "\"");
    return m->get_ref<const std::string&>();
}

StateSet copy_set(const Json& copy, const char* object) {
    auto set = readStateSet(copy_text(copy, object, "state"));
    if (!set) throw InternalError(std::string("Unreadable state text in the server copy's \"") + object + "\"");
    return *set;
}

// ---------------------------------------------------------------------------------------------
// Chat state files

// One lock per file, so that read, change and write of one file never interleave. Never freed.
Mutex& state_file_lock(const std::string& path) {
    static NoDestructor<KeyedMutex<std::string>> locks;
    return locks->of(path);
}

StateSet read_state_file_unlocked(const std::string& file_name, const std::string& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) {
            console_line("State file " + file_name + " does not already exist.");
            return {};
        }
        raise_errno("open " + path);
    }
    std::string text = read_all(file.fd(), "read " + path);
    auto set = readStateSet(text);
    if (!set) throw InternalError("Unreadable state file " + file_name);
    return *set;
}

void write_state_file_unlocked(const std::string& path, const StateSet& set) {
    write_file_via_temp(path, dir_for_kind("state"), show_from_list(set));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sets, identity and table names

StateIdentity StateScope::identity() const {
    if (!session_id) throw InternalError("No session id: the request carries no PHPSESSID cookie");
    return StateIdentity{info.character_name, info.ascension_number, info.days_this_run, *session_id};
}

std::string StateScope::table_name(const std::string& set) const {
    std::string ascension = std::to_string(info.ascension_number);
    std::string days = std::to_string(info.days_this_run);
    if (set == "ascension") return "ascension_" + ascension;
    if (set == "character") return "character";
    if (set == "day") return "day_" + ascension + "_" + days;
    if (set == "session") {
        if (!session_id) throw InternalError("No session id: the request carries no PHPSESSID cookie");
        return "session_" + ascension + "_" + days + "_" + *session_id;
    }
    throw InternalError("Invalid state table type: " + set);
}

StateScope state_scope(const RefType& ref) { return StateScope{get_api_info(ref), ref_session_id(ref)}; }

StateIdentity getSessionId(const RefType& ref) { return state_scope(ref).identity(); }

std::string stateTableName(const RefType& ref, const std::string& set) { return state_scope(ref).table_name(set); }

std::pair<std::string, std::string> fightKey(const std::string& set, const std::string& name) {
    if (set == "fight") return {"day", kFightPrefix + name};
    return {set, name};
}


std::optional<StateSet> readStateSet(std::string_view text) {
    // Nothing but one line feed may follow the closing bracket.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty() || text.back() != ']') return std::nullopt;
    return read_from_list(text);
}

// ---------------------------------------------------------------------------------------------
// The state database

StateSets loadState(const RefType& ref) {
    // The status is read here, before the lock and outside the worker.
    StateScope scope = state_scope(ref);
    StateIdentity identity = scope.identity();
    SessionDataType& session = *ref_sessiondata(ref);
    // Declared before the lock, so dropped Lua states are closed after it is released: closing runs
    // script finalisers, which may write state.
    std::shared_ptr<const LuaInstanceMap> dropped_instances;
    // Held through the load: a write from another thread waits and then lands in the new state.
    MutexLock lock(session.state_lock);
    if (auto current = session.loaded_state(); current && current->identity == identity) return current->sets;
    StateSets sets = trace_call(ref, "read state from db", [&] {
        console_line("INFO: Loading local state from database...");
        auto box = std::make_shared<OneSlot<Outcome<StateSets>>>();
        ref_with_statedb(ref, [scope, box](SqliteDb& db) {
            box->put(Outcome<StateSets>::capture([&] { return load_sets(scope, db); }));
        });
        auto outcome = box->take();
        if (!outcome.ok()) {
            console_line("DEBUG loadState exception: " + display_exception(outcome.error()));
            std::rethrow_exception(outcome.error());
        }
        return outcome.get();
    });
    session.lua_instances.modify([&](std::shared_ptr<const LuaInstanceMap> map) {
        dropped_instances = std::move(map);
        return std::make_shared<const LuaInstanceMap>();
    });
    session.set_loaded_state(std::make_shared<const LoadedState>(LoadedState{identity, sets}));
    return sets;
}

void storeLoadedStateInDb(const RefType& ref) {
    SessionDataType& session = loaded_state_ref(ref);
    StateScope scope = state_scope(ref);
    auto box = std::make_shared<OneSlot<Outcome<bool>>>();
    {
        // Taken and queued under the lock: a write after this snapshot is queued after the replace.
        MutexLock lock(session.state_lock);
        const StateSets& sets = current_state(session)->sets;
        TableContents tables{{scope.table_name("character"), sets.character},
                             {scope.table_name("ascension"), sets.ascension},
                             {scope.table_name("day"), sets.day}};
        ref_with_statedb(ref, [box, tables = std::move(tables)](SqliteDb& db) {
            box->put(Outcome<bool>::capture([&] {
                replace_tables(db, tables);
                console_line("INFO: stored loaded settings in database.");
                return true;
            }));
        });
    }
    box->take().get();
}

// ---------------------------------------------------------------------------------------------
// Reading and writing values

std::optional<std::string> getState(const RefType& ref, const std::string& set_name, const std::string& value_name) {
    SessionDataType& session = loaded_state_ref(ref);
    auto [set, name] = fightKey(set_name, value_name);
    auto current = current_state(session);
    const StateSet& values = select_set(current->sets, set);
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

void setState(const RefType& ref, const std::string& set, const std::string& name, const std::string& value) {
    change_value(ref, set, name, value);
}

void unsetState(const RefType& ref, const std::string& set, const std::string& name) {
    change_value(ref, set, name, std::nullopt);
}

void setOrUnsetState(const RefType& ref, const std::string& set, const std::string& name, const std::string& value) {
    if (value.empty()) {
        unsetState(ref, set, name);
    } else {
        setState(ref, set, name, value);
    }
}

void resetFightState(const RefType& ref) {
    SessionDataType& session = loaded_state_ref(ref);
    {
        auto snapshot = current_state(session);
        auto first = snapshot->sets.day.lower_bound(kFightPrefix);
        if (first == snapshot->sets.day.end() || !is_fight_name(first->first)) return;
    }
    std::string table = state_scope(ref).table_name("day");
    std::vector<std::string> removed;
    {
        // Every fight value goes in one step; a value written meanwhile by another thread stays.
        MutexLock lock(session.state_lock);
        auto next = std::make_shared<LoadedState>(*current_state(session));
        for (auto it = next->sets.day.lower_bound(kFightPrefix); it != next->sets.day.end() && is_fight_name(it->first);)
        {
            removed.push_back(it->first);
            it = next->sets.day.erase(it);
        }
        if (removed.empty()) return;
        ref_with_statedb(ref, [table, removed](SqliteDb& db) {
            db_exec(db, create_table_sql(table));
            for (const auto& name : removed) db_exec(db, "DELETE FROM " + table + " WHERE name = ?;", {name});
        });
        session.set_loaded_state(std::move(next));
    }
    for (const auto& name : removed) writeStateRow(ref, "day", name);
}

void writeStateRow(const RefType& ref, const std::string& set, const std::string& name) {
    if (set == "character" || set == "ascension" || set == "day") storeServerState(ref, "wrote " + set + "/" + name);
    StateScope scope = state_scope(ref);
    std::string table = scope.table_name("character");
    // Only the database learns the turn; the character set in memory keeps the value it was loaded with.
    ref_with_statedb(ref, [table, turns = std::to_string(scope.info.turns_played)](SqliteDb& db) {
        db_exec(db, create_table_sql(table));
        db_exec(db, insert_sql(table), {kTurnsKey, turns});
    });
}

// ---------------------------------------------------------------------------------------------
// Server copy

Json makeServerStateJson(const RefType& ref) {
    SessionDataType& session = loaded_state_ref(ref);
    ApiInfo info = get_api_info(ref);
    return server_copy(info, current_state(session)->sets);
}

void storeServerState(const RefType& ref, const std::string& reason) {
    SessionDataType& session = loaded_state_ref(ref);
    MutexLock copy_lock(server_copy_lock(&session));
    // One snapshot serves the comparison, the copy and the summary recorded after the store.
    StateSets sets = current_state(session)->sets;
    std::string summary = copy_summary(sets);
    if (session.stored_state.get() == summary) return;

    ApiInfo info = get_api_info(ref);
    std::string fetched = raw_get_text(actionbar_fetch_path(), ref);
    Json actionbar;
    try {
        actionbar = parse_json(fetched);
    } catch (const JsonParseError& e) {
        throw InternalError(std::string("Invalid actionbar data: ") + e.what());
    }
    if (!actionbar.is_object()) throw InternalError("Invalid actionbar data: not a JSON object");

    Json updated = Json::object();
    for (auto it = actionbar.begin(); it != actionbar.end(); ++it) {
        if (it.key() != "grumvale state") updated[it.key()] = it.value();
    }
    updated["grumvale state"] = server_copy(info, sets);
    std::string text = json_text(updated);

    raw_get("/actionbar.php",
                   Params{{"action", "set"},
                          {"for", "grumvale " + grumvale_version() + " by Quarnel"},
                          {"format", "json"},
                          {"bar", text},
                          {"pwd", info.pwd_token}},
                   ref);
    console_line("INFO: stored settings on server (" + std::to_string(text.size()) + " bytes.) because: " + reason);
    session.stored_state.set(summary);
}

std::optional<std::string> fetchServerState(const RefType& ref) {
    std::string fetched = raw_get_text(actionbar_fetch_path(), ref);
    Json actionbar;
    std::string error;
    try {
        actionbar = parse_json(fetched);
        if (!actionbar.is_object()) error = "not a JSON object: " + json_text(actionbar);
    } catch (const JsonParseError& e) {
        error = e.what();
    }
    if (!error.empty()) {
        console_line("ERROR: Invalid actionbar data: " + error);
        console_line("  Your server data has most likely gotten corrupted by a buggy GreaseMonkey script.");
        console_line("  To reset it, first turn on the combat bar by going to Brask options -> Combat -> Enable Combat Bar.");
        console_line("  Then, fight a monster, drag some skills onto the combat bar, win the fight, and log out. That should fix it.");
        write_file_via_temp(kInvalidActionbarDataFile, ".", fetched);
        throw StateException();
    }
    auto copy = actionbar.find("grumvale state");
    if (copy == actionbar.end()) return std::nullopt;
    std::vector<std::string> taken = loadServerState(ref, *copy);
    storeLoadedStateInDb(ref);
    return show_list(taken, [](const std::string& s) { return show_string(s); });
}

std::vector<std::string> loadServerState(const RefType& ref, const Json& copy) {
    std::optional<std::string> local = getState(ref, "character", kTurnsKey);
    ApiInfo info = get_api_info(ref);
    SessionDataType& session = loaded_state_ref(ref);
    current_state(session);

    bool well_formed = copy.is_object();
    for (auto it = copy.begin(); well_formed && it != copy.end(); ++it) {
        well_formed = it->is_object();
        for (auto m = it->begin(); well_formed && m != it->end(); ++m) well_formed = m->is_string();
    }
    if (!well_formed) throw InternalError("Invalid server state copy: not an object of objects of strings");

    if (!copy.contains("timestamp")) {
        console_line("INFO: no turnsplayed timestamp for server settings");
        return {"Nothing"};
    }
    const std::string& server_turns = copy_text(copy, "timestamp", "turnsplayed");
    std::optional<std::int64_t> local_turn = local ? read_maybe_integer(*local) : std::nullopt;
    bool recent = true;
    if (local_turn) {
        auto server_turn = read_maybe_integer(server_turns);
        if (!server_turn) throw InternalError("Invalid turnsplayed in the server state copy: " + show_string(server_turns));
        recent = *server_turn <= *local_turn;
    }
    auto quoted = [](const std::string& text) { return show_string(text); };
    std::string pair_text = "(" + show_string(server_turns) + "," + show_maybe(local, quoted) + ")";
    if (!recent) {
        console_line("WARNING: server settings are old " + pair_text);
        return {"Nothing"};
    }
    console_line("INFO: server settings are recent " + pair_text);

    std::optional<StateSet> character, ascension, day;
    std::vector<std::string> taken;
    console_line("  loading character state");
    if (copy_text(copy, "character", "name") == info.character_name) {
        character = copy_set(copy, "character");
        taken.push_back("character");
        console_line("  loading ascension state");
        auto copy_ascension = read_maybe_integer(copy_text(copy, "ascension", "ascension"));
        if (copy_ascension && *copy_ascension == info.ascension_number) {
            ascension = copy_set(copy, "ascension");
            taken.push_back("ascension");
            console_line("  loading day state");
            std::string day_key = std::to_string(info.ascension_number) + "-" + std::to_string(info.days_this_run);
            if (copy_text(copy, "day", "ascension-day") == day_key) {
                day = copy_set(copy, "day");
                taken.push_back("day");
            }
        }
    }
    if (taken.empty()) taken.push_back("Nothing");

    MutexLock lock(session.state_lock);
    auto next = std::make_shared<LoadedState>(*current_state(session));
    if (character) next->sets.character = std::move(*character);
    if (ascension) next->sets.ascension = std::move(*ascension);
    if (day) next->sets.day = std::move(*day);
    session.set_loaded_state(std::move(next));
    return taken;
}

// ---------------------------------------------------------------------------------------------
// Chat state files

StateSet readStateFile(const std::string& file_name) {
    std::string path = path_for_kind("state", file_name);
    MutexLock lock(state_file_lock(path));
    return read_state_file_unlocked(file_name, path);
}

void writeStateFile(const std::string& file_name, const StateSet& set) {
    std::string path = path_for_kind("state", file_name);
    MutexLock lock(state_file_lock(path));
    write_state_file_unlocked(path, set);
}

StateSet changeStateFile(const std::string& file_name, const std::function<void(StateSet&)>& change) {
    std::string path = path_for_kind("state", file_name);
    MutexLock lock(state_file_lock(path));
    StateSet set = read_state_file_unlocked(file_name, path);
    change(set);
    write_state_file_unlocked(path, set);
    return set;
}

}  // namespace grumvale
