#pragma once
// The request context that every handler, script runner, game request and logger receives, and the
// script kinds.
//
// Contexts are plain values copied freely; their mutable parts are cells behind shared pointers, so
// every copy of a context shares them. Types whose behaviour belongs to a later module are only
// declared here.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Cell.h"
#include "base/Channel.h"
#include "base/OneSlot.h"
#include "base/OrderedTurns.h"
#include "base/Outcome.h"
#include "base/Queued.h"
#include "base/Error.h"
#include "base/ThreadAnnotations.h"
#include "base/Types.h"
#include "base/Uri.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Script kinds, in declaration order (the order serves as a map key order).

enum class ScriptKind { WHENEVER, PROCESS, PRINTER, AUTOMATE, INTERCEPT };

// "WHENEVER", "PROCESS", "PRINTER", "AUTOMATE", "INTERCEPT".
const char* script_kind_name(ScriptKind kind);

class SqliteDb;  // an open database handle (store/Database)
// An action on a database handle, run by the queue that owns the handle.
using DbAction = std::function<void(SqliteDb&)>;
// A queued log line: write it to its text log.
using LogAction = std::function<void()>;
using LogChan = std::shared_ptr<Channel<LogAction>>;

// What a game request yields: body bytes, the URI of the response after redirects, headers in order.
struct PageTriple {
    std::string body;
    Uri uri;
    HeaderList headers;
};

// A page function's outcome: a page, or a complete failure page to show unchanged.
struct PageResult {
    bool failure = false;
    PageTriple page;
};

// One API status load's outcome: a failure or the decoded status object.
using StatusOutcome = Outcome<Json>;
using StatusSlot = std::shared_ptr<OneSlot<StatusOutcome>>;

// getpage's result: the page and the status slot that belongs to it (with the reload flag, the slot
// of the status reload behind it).
struct FetchedPage {
    PageTriple page;
    StatusSlot slot;
};

// A page request queued on its session's channel (processpage or raw_page, and getpage); finishing it
// gives the page.
using QueuedPage = std::unique_ptr<Queued<PageResult>>;
using QueuedFetch = std::unique_ptr<Queued<FetchedPage>>;

// An upstream request channel: the turns in which a session's exchanges go one after the other, in the
// order their requests were queued (an idle session holds no thread).
using ConnChan = std::shared_ptr<OrderedTurns>;

class TextLog;     // an open text log (base/Log)
struct LoadedState;  // identity and state sets of a loaded state (State)
namespace lua {
class LuaInstance;  // a prepared Lua state (script host)
}

struct RefType;

// Cached Lua instances by (script path, kind); each held in a one-slot box while cached.
using LuaInstanceBox = std::shared_ptr<OneSlot<std::shared_ptr<lua::LuaInstance>>>;
using LuaInstanceMap = std::map<std::pair<std::string, ScriptKind>, LuaInstanceBox>;

// ---------------------------------------------------------------------------------------------
// Context records

struct LogRefStuff {
    LogChan logchan;      // timing, script and download lines (the discarding channel for chat)
    LogChan httplogchan;  // http-log lines: always the real log channel
};

// The page functions of a request context. Each queues its request on the session's channel in the
// caller's thread, so that requests keep the order in which they were made; the caller then finishes
// it, in its own thread or, for a load nobody waits for, on a thread started for it.
class PageSource {
public:
    virtual ~PageSource() = default;
    // The page function: processpage (fetch, process-page script, page-load row), or raw_page (the
    // fetch alone) in a chat request's context.
    virtual QueuedPage queue_page(const RefType& ref, const Uri& uri, const MaybeParams& form) const = 0;
    // The game request itself (getpage), with or without the status reload behind it.
    virtual QueuedFetch queue_fetch(const RefType& ref, const Uri& uri, const MaybeParams& form, bool reload) const = 0;
    // The status function: the slot of the session's status load current at the call.
    virtual StatusSlot status_slot(const RefType& ref) const = 0;
};

struct ProcessingRefStuff {
    std::shared_ptr<const PageSource> source;
};

struct ConnectionType {
    std::optional<std::string> cookie;  // the browser's Cookie header
    std::string useragent;              // sent to the game server
    Uri baseuri;                 // the game server's base URI
    std::shared_ptr<Cell<TimePoint>> lastdone;  // end of the last request on this channel
    std::string connkind;               // "s" page, "w" chat or favicon, "b" bot mode
    ConnChan connchan;           // the upstream request channel this request uses
};

struct SessionDataType {
    Cell<StatusSlot> apistatus_mv;                      // slot of the current status load
    Cell<std::optional<StatusOutcome>> apistatus_last;  // outcome of the last finished load
    Cell<std::optional<Json>> apistatus_good;           // status of the last successful load
    // Queues for the worker of the page-load database of the character and ascension the status names.
    std::function<void(const Json& status, DbAction)> with_logdb;
    std::function<void(const RefType&, DbAction)> with_statedb;  // queue for the state db worker
    // Serialises every read-modify-write of the session's loaded state: scripts on other threads
    // write state too. No database action takes it (one worker serves every session of a character,
    // so a worker that waited for one session's lock would stall them all).
    Mutex state_lock;
    Cell<std::shared_ptr<const LuaInstanceMap>> lua_instances{std::make_shared<const LuaInstanceMap>()};
    Cell<std::optional<std::string>> stored_state;  // summary of the last server copy stored

    // True for one caller only, and only while no status load has finished: that caller loads the
    // session's first status into the current slot (two first loads would both fill the one slot).
    bool claim_first_status_load() {
        if (apistatus_last.get()) return false;
        return !first_status_claimed_.exchange(true);
    }

    // The loaded state, empty until loaded: read whole at any time; replaced only under state_lock,
    // as the last step of a read-modify-write.
    std::shared_ptr<const LoadedState> loaded_state() const { return loaded_state_.get(); }
    void set_loaded_state(std::shared_ptr<const LoadedState> state) REQUIRES(state_lock) {
        loaded_state_.set(std::move(state));
    }

private:
    Cell<std::shared_ptr<const LoadedState>> loaded_state_;
    std::atomic<bool> first_status_claimed_{false};
};
using SessionData = std::shared_ptr<SessionDataType>;

struct OtherRefStuff {
    ConnectionType connection;
    SessionData sessiondata;
};

struct GlobalRefStuff {
    std::atomic<int> trace_level{0};
    std::atomic<bool> lua_blocked{false};
    std::shared_ptr<TextLog> files_log;
    std::shared_ptr<TextLog> timing_log;
    std::shared_ptr<TextLog> lua_log;
    std::shared_ptr<TextLog> http_log;
    std::string shutdown_key;
    std::atomic<bool> shutdown_flag{false};
    std::function<void(DbAction)> chatlog_enqueue;
    // Whether a page-load database file (by file name) is open in this process; set by the server.
    std::function<bool(const std::string&)> logdb_is_open;
};
using GlobalRef = std::shared_ptr<GlobalRefStuff>;

struct ServerSessionType {
    ConnChan when_connchan;  // chat and favicon requests
    ConnChan seq_connchan;   // page requests and bot mode
    std::shared_ptr<Cell<TimePoint>> when_lastdone;
    std::shared_ptr<Cell<TimePoint>> seq_lastdone;
    SessionData sessdata;
};

// The request context. processingstuff and otherstuff are unset in the server's base context;
// reading them while unset is a programming error (InternalError).
struct RefType {
    LogRefStuff logstuff;
    std::optional<ProcessingRefStuff> processingstuff;
    std::optional<OtherRefStuff> otherstuff;
    bool state_ok = false;
    GlobalRef globalstuff;
    bool skip_printer = false;

    const ProcessingRefStuff& processing() const;
    const OtherRefStuff& other() const;
};

// ---------------------------------------------------------------------------------------------
// Accessors

inline const LogChan& ref_logchan(const RefType& ref) { return ref.logstuff.logchan; }
inline std::atomic<int>& ref_trace_level(const RefType& ref) { return ref.globalstuff->trace_level; }
inline std::atomic<bool>& ref_lua_blocked(const RefType& ref) { return ref.globalstuff->lua_blocked; }
void ref_chatlog_enqueue(const RefType& ref, DbAction action);
inline const ConnectionType& ref_connection(const RefType& ref) { return ref.other().connection; }
inline const SessionData& ref_sessiondata(const RefType& ref) { return ref.other().sessiondata; }
void ref_with_logdb(const RefType& ref, const Json& status, DbAction action);
void ref_with_statedb(const RefType& ref, DbAction action);
// The context's page function, queued and finished in this thread.
PageResult ref_processpage(const RefType& ref, const Uri& uri, const MaybeParams& form);
// The same, only queued: the caller finishes it.
QueuedPage ref_queue_page(const RefType& ref, const Uri& uri, const MaybeParams& form);
// The context's game request (getpage), queued and finished in this thread.
FetchedPage ref_fetchpage(const RefType& ref, const Uri& uri, const MaybeParams& form, bool reload);
QueuedFetch ref_queue_fetch(const RefType& ref, const Uri& uri, const MaybeParams& form, bool reload);
// The slot of the session's current status load, taken now.
StatusSlot ref_statusfunc(const RefType& ref);
// The session whose loaded state the context may use; InternalError "Invalid state while trying to
// read" unless state_ok.
SessionDataType& loaded_state_ref(const RefType& ref);
inline bool state_valid(const RefType& ref) { return ref.state_ok; }

}  // namespace grumvale
